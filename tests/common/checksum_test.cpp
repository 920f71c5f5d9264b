/*
 * Checks MD5, SHA-256 and CRC-32 digests, both from a hasher fed in memory and from files read by
 * CalculateChecksum. One table of known digests drives both paths, so a difference between them
 * points to the file reading and not to the algorithm. The remaining tests fix the fallback for
 * unknown names and the texts of open and read errors.
 */
#include "common/checksum.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_util.h"

namespace bx {
namespace {

// Bytes that span several read blocks and end in a partial one.
std::string LargeContent() {
  // 614401 bytes, the size expected again in the JSON below.
  std::string data(600 * 1024 + 1, '\0');
  // Starts 3, 10, 17 and wraps after 255 at index 36 to 6 at index 37. As 7 is odd, every run of
  // 256 bytes holds each byte value once, zero included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + 3) % 256);
  return data;
}

// `input` is a std::string because the large content has zero bytes, which would cut a C string
// short.
struct Vector {
  const char* type;
  std::string input;
  const char* hex;
};

const Vector kVectors[] = {
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"crc32", "", "00000000"},
    {"crc32", "abc", "352441c2"},
    {"crc32", "123456789", "cbf43926"},
    {"crc32", "x31", "001685f0"},  // leading zero bytes are kept
    {"sha256", LargeContent(), "7278d390dec92251b350660a2a9a8af416a144b90a0928b98b1742e3cdb6a8ad"},
    {"md5", LargeContent(), "b4e7c82ce0db92039cdbafa99a73229e"},
    {"crc32", LargeContent(), "d4fe25fd"},
};

TEST(ChecksumTest, HasherMatchesPublishedDigests) {
  for (const Vector& v : kVectors) {
    auto whole = GetHasher(v.type);
    whole->Update(v.input);
    EXPECT_EQ(whole->HexDigest(), v.hex) << v.type << " of " << v.input.size() << " bytes";

    // Fed in uneven pieces, with a look at the digest half-way.
    auto pieces = GetHasher(v.type);
    size_t half = v.input.size() / 2;
    pieces->Update(v.input.data(), half);
    (void)pieces->HexDigest();
    // Reading the digest half-way must not close the hasher, since the rest is added here. "abc"
    // is split into "a" and "bc"; an empty input skips the loop. The size 4099 keeps the pieces
    // out of step with power-of-two blocks, and substr shortens the last one.
    for (size_t i = half; i < v.input.size(); i += 4099) {
      pieces->Update(std::string_view(v.input).substr(i, 4099));
    }
    EXPECT_EQ(pieces->HexDigest(), v.hex) << v.type << " in pieces";
  }
}

// Names match by exact lower-case spelling: "MD5" does not select MD5 but falls back to SHA-256,
// as the empty name does.
TEST(ChecksumTest, UnknownNamesSelectSha256) {
  const char* kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const char* name : {"", "SHA256", "MD5", "CRC32", "sha-256", "sha1"}) {
    auto h = GetHasher(name);
    h->Update("abc");
    EXPECT_EQ(h->HexDigest(), kAbcSha256) << name;
  }
  EXPECT_EQ(Sha256Hex("abc"), kAbcSha256);
}

TEST(ChecksumTest, CalculateChecksumOfFiles) {
  testing::TempDir dir;
  for (const Vector& v : kVectors) {
    std::string path = dir.Join("data");
    testing::WriteAll(path, v.input);
    Result<ChecksumInfo> info = CalculateChecksum(path, v.type);
    // Fatal, because the lines below read the value inside the result.
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(info->Type, v.type);
    EXPECT_EQ(info->Value, v.hex);
    EXPECT_EQ(info->Size, static_cast<int64_t>(v.input.size()));
  }

  // A capitalised name hashes with SHA-256 but is reported as given.
  std::string path = dir.Join("upper");
  std::string content = LargeContent();
  testing::WriteAll(path, content);
  Result<ChecksumInfo> info = CalculateChecksum(path, "SHA256");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Type, "SHA256");
  EXPECT_EQ(info->Value, Sha256Hex(content));
  EXPECT_EQ(json::Marshal(*info),
            R"({"type":"SHA256","value":")" + Sha256Hex(content) + R"(","size":614401})");
}

TEST(ChecksumTest, CalculateChecksumErrors) {
  testing::TempDir dir;
  std::string missing = dir.Join("missing/file.dat");
  Result<ChecksumInfo> info = CalculateChecksum(missing, "sha256");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "打开文件失败: open " + missing + ": no such file or directory");
  // The cause stays detectable beneath the added message, so callers need not search the text.
  EXPECT_TRUE(IsNotExist(info.error()));

  // A directory opens but cannot be read.
  info = CalculateChecksum(dir.path(), "md5");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(), "计算校验和失败: read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace bx
