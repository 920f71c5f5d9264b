// Content digests: MD5, CRC-32 (IEEE) and SHA-256, written as lowercase
// hexadecimal text, two digits per byte, most significant first.
//
//   auto h = GetHasher("sha256");
//   h->Update(block);            // as often as needed
//   std::string hex = h->HexDigest();
//
//   Result<ChecksumInfo> info = CalculateChecksum(path, "crc32");
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "common/json.h"

namespace bx {

// An algorithm name. Names are compared exactly, with case: any name other
// than "md5" and "crc32" (the empty one, "SHA256" and "MD5" included)
// selects SHA-256.
using ChecksumType = std::string;

inline constexpr std::string_view kChecksumMD5 = "md5";
inline constexpr std::string_view kChecksumCRC32 = "crc32";
inline constexpr std::string_view kChecksumSHA256 = "sha256";

// The checksum of a whole file.
struct ChecksumInfo {
  ChecksumType Type;  // the name exactly as the caller gave it
  std::string Value;  // the digest as lowercase hexadecimal text
  int64_t Size = 0;   // the number of bytes hashed

  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &ChecksumInfo::Type),
                                                      json::Field("value", &ChecksumInfo::Value),
                                                      json::Field("size", &ChecksumInfo::Size));
};

// An incremental digest. Not safe for concurrent use; each caller gets its
// own from GetHasher.
class Hasher {
 public:
  virtual ~Hasher() = default;

  // Feeds bytes; never allocates.
  void Update(const void* data, size_t size) { Write(data, size); }
  void Update(std::string_view data) { Write(data.data(), data.size()); }

  // The digest of everything fed so far. Feeding may go on afterwards.
  virtual std::string HexDigest() const = 0;

 protected:
  virtual void Write(const void* data, size_t size) = 0;
};

// A new, empty hasher for the named algorithm.
std::unique_ptr<Hasher> GetHasher(std::string_view ctype);

// Streams the file through the named algorithm in fixed-size blocks. Errors:
// "打开文件失败: <cause>" and "计算校验和失败: <cause>".
// `onBlock`, when given, is called with each block's size after the block
// is hashed; returning false ends the calculation with "计算校验和已中止".
Result<ChecksumInfo> CalculateChecksum(const std::string& filePath, std::string_view ctype,
                                       const std::function<bool(size_t)>& onBlock = {});
// The same over a file the caller has opened, read from its current
// position, through the caller's hasher; `filePath` only names it in errors.
// The result's Type is left empty.
Result<ChecksumInfo> CalculateChecksumOf(int fd, const std::string& filePath, Hasher& hasher,
                                         const std::function<bool(size_t)>& onBlock = {});

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace bx
