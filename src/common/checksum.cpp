/*
 * Turns bytes into hexadecimal digests, either from memory in one call or from a descriptor block
 * by block. CalculateChecksum opens the file, picks a hasher by name and hands both to
 * CalculateChecksumOf, which runs the read loop; the hasher carries the running state between
 * blocks and gives the text at the end. Failures to open or read come back as error values, while
 * a failure to set up or finish an OpenSSL digest aborts the process.
 */
#include "common/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/fileutil.h"
#include "common/format.h"

namespace bx {

namespace {

constexpr size_t kBlockSize = 256 * 1024;

// Each byte becomes two digits, high half first: 0x3f gives '3' from the shift and 'f' from the
// mask. The string gets its full size up front, so the loop only fills places.
std::string HexText(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return out;
}

// MD5 and SHA-256 through OpenSSL's EVP interface.
class EvpHasher final : public Hasher {
 public:
  explicit EvpHasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    // Only allocation can fail here, and the process cannot go on without
    // memory anyway.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) std::abort();
  }
  ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }
  // The context is an owned raw pointer, so a copied hasher would free it a second time.
  EvpHasher(const EvpHasher&) = delete;
  EvpHasher& operator=(const EvpHasher&) = delete;

  std::string HexDigest() const override {
    // Finish a copy so that this hasher can still be fed.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 ||
        EVP_DigestFinal_ex(copy, digest, &size) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(copy);
    return HexText(digest, size);
  }

 protected:
  void Write(const void* data, size_t size) override { EVP_DigestUpdate(ctx_, data, size); }

 private:
  EVP_MD_CTX* ctx_;
};

// CRC-32 with the IEEE polynomial, as zlib computes it.
class Crc32Hasher final : public Hasher {
 public:
  std::string HexDigest() const override {
    // The shifts put the most significant byte first whatever the machine's byte order, and
    // leading zeros stay: a CRC of 0x2a reads 0000002a.
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
        static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
    return HexText(bytes, sizeof bytes);
  }

 protected:
  void Write(const void* data, size_t size) override {
    crc_ = crc32_z(crc_, static_cast<const Bytef*>(data), size);
  }

 private:
  // With a null buffer zlib returns its starting value, so a hasher that was fed nothing yields
  // 00000000.
  uLong crc_ = crc32_z(0L, Z_NULL, 0);
};

}  // namespace

std::unique_ptr<Hasher> GetHasher(std::string_view ctype) {
  if (ctype == kChecksumMD5) return std::make_unique<EvpHasher>(EVP_md5());
  if (ctype == kChecksumCRC32) return std::make_unique<Crc32Hasher>();
  // This fallback also serves kChecksumSHA256, which has no test of its own.
  return std::make_unique<EvpHasher>(EVP_sha256());
}

Result<ChecksumInfo> CalculateChecksum(const std::string& filePath, std::string_view ctype,
                                       const std::function<bool(size_t)>& onBlock) {
  UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Errorf("打开文件失败: %w", SysError("open", filePath, errno)));
  std::unique_ptr<Hasher> hasher = GetHasher(ctype);
  Result<ChecksumInfo> info = CalculateChecksumOf(fd.get(), filePath, *hasher, onBlock);
  // The read loop sees only a hasher, not its name, so the name is filled in here.
  if (info) info->Type = ChecksumType(ctype);
  return info;
}

Result<ChecksumInfo> CalculateChecksumOf(int fd, const std::string& filePath, Hasher& hasher,
                                         const std::function<bool(size_t)>& onBlock) {
  std::vector<char> block(kBlockSize);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered any bytes, so nothing is lost by reading
      // again.
      if (errno == EINTR) continue;
      return Fail(Errorf("计算校验和失败: %w", SysError("read", filePath, errno)));
    }
    if (n == 0) break;
    // A read may return less than a full block; the rest of the buffer then holds older data and
    // must not be hashed.
    hasher.Update(block.data(), static_cast<size_t>(n));
    total += n;
    // The block is already in the hasher when the callback refuses, so a caller's own hasher keeps
    // the partial state.
    if (onBlock && !onBlock(static_cast<size_t>(n))) return Fail(NewError("计算校验和已中止"));
  }
  return ChecksumInfo{ChecksumType(), hasher.HexDigest(), total};
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return HexText(digest, size);
}

}  // namespace bx
