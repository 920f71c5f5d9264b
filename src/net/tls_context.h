// The server side of TLS: a certificate and its key loaded from PEM files,
// with the settings every connection shares, and a holder that swaps them
// for newly read files without disturbing connections already open.
//
//   Result<std::shared_ptr<TlsCredentials>> creds =
//       TlsCredentials::Load({.CertFile = "node.pem", .KeyFile = "node.key"});
//   ServerOptions opts{.Tls = *creds};     // the listener speaks HTTPS only
//   ...
//   if (Error err = (*creds)->Reload(); err.Failed()) log::Error("%v", err);
//
// Only TLS 1.2 and 1.3 are offered, with forward-secret AEAD suites only;
// sessions resume by ticket or by the server's session cache.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace bx::net {

struct TlsFiles {
  std::string CertFile = {};  // the certificate chain, the server's own first
  std::string KeyFile = {};   // its private key
  // When set, clients must present a certificate this CA bundle signed; a
  // connection without one fails its handshake before any request is read.
  std::string ClientCAFile = {};
};

// One loaded set of files; immutable, shared by the connections it served.
class TlsContext {
 public:
  // Reads and checks the files: each must be readable PEM, the certificate
  // valid now and matching the key. Errors name the file and the cause.
  static Result<std::shared_ptr<const TlsContext>> Load(const TlsFiles& files);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// The context new connections take; safe to use from any thread.
class TlsCredentials {
 public:
  static Result<std::shared_ptr<TlsCredentials>> Load(TlsFiles files);

  std::shared_ptr<const TlsContext> Current() const;
  // Reads the same files again. On success new connections use them; on
  // failure the loaded ones stay and the error names the file.
  Error Reload();

 private:
  TlsCredentials(TlsFiles files, std::shared_ptr<const TlsContext> ctx)
      : files_(std::move(files)), current_(std::move(ctx)) {}

  const TlsFiles files_;
  mutable Mutex mu_;
  std::shared_ptr<const TlsContext> current_ GUARDED_BY(mu_);
};

}  // namespace bx::net
