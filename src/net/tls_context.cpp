/*
 * Builds a server-side SSL_CTX from PEM files and hands it out behind shared pointers.
 * TlsContext::Load creates the context, then LoadInto applies the protocol settings, the
 * certificate, the key and the optional client CA in that order, stopping at the first step
 * reported as failed. TlsCredentials keeps the file paths and the current context; Reload builds a
 * complete new context before swapping it in, so a failed reload changes nothing. Error texts come
 * from OpenSSL's per-thread queue, so it is emptied before loading and read right after a failing
 * call.
 */
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "common/fileutil.h"
#include "common/format.h"
#include "net/ssl_error.h"

namespace bx::net {

namespace {

// Forward-secret AEAD suites for TLS 1.2; TLS 1.3 offers only such suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// Ties resumed sessions to this server: required once clients are verified.
constexpr unsigned char kSessionContext[] = "brindlebox-storage";

// OpenSSL's reason for the failure just seen; the queue is emptied.
std::string TakeSslError(std::string_view fallback) {
  return SslReason(TakeNewestSslError(), fallback);
}

// The file must be readable as a regular file before OpenSSL parses it, so
// that a missing or unreadable one is reported by its own cause.
Error CheckReadable(std::string_view key, const std::string& path) {
  if (path.empty()) return Errorf("%s 未配置", key);
  // The contents are dropped, since only the outcome of the read matters here; OpenSSL opens the
  // path again itself.
  if (Result<std::string> data = ReadFile(path); !data) {
    return Errorf("读取 %s \"%s\" 失败: %w", key, path, data.error());
  }
  return {};
}

std::string TimeText(const ASN1_TIME* t) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "?";
  ASN1_TIME_print(bio, t);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free. A length
  // of zero or less gives an empty string instead of wrapping to a huge size_t.
  std::string out(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

Error LoadInto(SSL_CTX* ctx, const TlsFiles& files) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Ignoring an unexpected EOF makes a peer that closes without a close notice look like a normal
  // end of stream, which TlsStream::Failed reports as eof.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections give their record buffers back; writes may end after
  // whole records and be retried from another buffer holding the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes whatever records have arrived, not a header first,
  // and up to four full records of an upload at once.
  SSL_CTX_set_read_ahead(ctx, 1);
  // This comes to 4 * (16384 + 512) = 67584 bytes.
  SSL_CTX_set_default_read_buffer_len(ctx, 4 * (SSL3_RT_MAX_PLAIN_LENGTH + 512));
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return Errorf("设置 TLS 密码套件失败: %s", TakeSslError("no cipher"));
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // sizeof counts the terminating NUL, so one is taken off and the context is just the 18
  // characters.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);

  if (Error err = CheckReadable("security.cert_file", files.CertFile); err.Failed()) return err;
  if (Error err = CheckReadable("security.key_file", files.KeyFile); err.Failed()) return err;
  if (SSL_CTX_use_certificate_chain_file(ctx, files.CertFile.c_str()) != 1) {
    return Errorf("security.cert_file \"%s\" 不是有效的 PEM 证书: %s", files.CertFile,
                  TakeSslError("no certificate"));
  }
  // Borrowed from `ctx`, so it must not be freed here.
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr) {
    return Errorf("security.cert_file \"%s\" 中没有证书", files.CertFile);
  }
  // The comparison returns 0 for a time it cannot parse. Both this check and the next include 0,
  // so a certificate with an unreadable date is refused too.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
    return Errorf("security.cert_file \"%s\" 中的证书已过期 (有效期至 %s)", files.CertFile,
                  TimeText(X509_get0_notAfter(cert)));
  }
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) {
    return Errorf("security.cert_file \"%s\" 中的证书尚未生效 (生效于 %s)", files.CertFile,
                  TimeText(X509_get0_notBefore(cert)));
  }
  // Shared by two paths, because a mismatch can surface while the key is being loaded or only in
  // the explicit check after it.
  auto mismatch = [&](unsigned long e) {
    return Errorf("security.key_file \"%s\" 与 security.cert_file \"%s\" 中的证书不匹配: %s",
                  files.KeyFile, files.CertFile, SslReason(e, "key values mismatch"));
  };
  if (SSL_CTX_use_PrivateKey_file(ctx, files.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Taking the code empties the queue, so it is taken once and used for both the decision and
    // the message.
    const unsigned long e = TakeNewestSslError();
    if (ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) return mismatch(e);
    return Errorf("security.key_file \"%s\" 不是有效的 PEM 私钥: %s", files.KeyFile,
                  SslReason(e, "no key"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return mismatch(TakeNewestSslError());

  if (!files.ClientCAFile.empty()) {
    const std::string& ca = files.ClientCAFile;
    if (Error err = CheckReadable("security.client_ca_file", ca); err.Failed()) return err;
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
      return Errorf("security.client_ca_file \"%s\" 不是有效的 PEM 证书: %s", ca,
                    TakeSslError("no certificate"));
    }
    // The call above sets which CAs are trusted; this second read collects their names, which the
    // handshake sends to clients as a hint for choosing a certificate.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
    if (names == nullptr || sk_X509_NAME_num(names) == 0) {
      if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Errorf("security.client_ca_file \"%s\" 中没有证书", ca);
    }
    // The context takes ownership of `names`, so only the failure path above frees it.
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const TlsContext>> TlsContext::Load(const TlsFiles& files) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail(Errorf("创建 TLS 上下文失败: %s", TakeSslError("?")));
  // Ownership passes to `out` before anything else can fail, so an early return frees the context
  // through the destructor.
  std::shared_ptr<const TlsContext> out(new TlsContext(ctx));
  if (Error err = LoadInto(ctx, files); err.Failed()) {
    ERR_clear_error();
    return Fail(err);
  }
  return out;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Load(TlsFiles files) {
  // The paths must be read before `files` is moved into the new object below.
  Result<std::shared_ptr<const TlsContext>> ctx = TlsContext::Load(files);
  if (!ctx) return Fail(ctx.error());
  return std::shared_ptr<TlsCredentials>(new TlsCredentials(std::move(files), std::move(*ctx)));
}

std::shared_ptr<const TlsContext> TlsCredentials::Current() const {
  // The caller gets its own reference, so a later Reload cannot free a context that a connection
  // still uses.
  MutexLock lock(mu_);
  return current_;
}

Error TlsCredentials::Reload() {
  // The files are read and parsed without the lock, so Current() waits only for the pointer swap.
  Result<std::shared_ptr<const TlsContext>> ctx = TlsContext::Load(files_);
  if (!ctx) return ctx.error();
  MutexLock lock(mu_);
  current_ = std::move(*ctx);
  return {};
}

}  // namespace bx::net
