// Block checksums: a CRC32C of every kBlockSize bytes of a chunk, computed
// while the chunk is written and kept beside it in blocksums/<id>.crc32c, so
// that every read can check the blocks it sends without reading the rest.
//
// The block is 4 KiB, a page: a 4 KiB range at any offset touches at most
// two blocks, so it checks at most 8 KiB, and the checksums take 4 bytes in
// 4096 (0.1 % of the chunk).
//
// The file is bound to the chunk it was made for: it holds the chunk's size
// and SHA-256 and ends with a CRC32C of everything before it. A file that is
// torn, of another chunk (an earlier one of the same identifier) or of
// another version is refused whole, never taken for the chunk's: the chunk
// is then read unchecked, as one written before block checksums existed,
// until the integrity pass has verified it against its SHA-256 and written
// its checksums anew.
//
// File layout, little-endian:
//   "BXBS" | u32 version (1) | u32 block size | u64 chunk size |
//   64 bytes: the chunk's SHA-256 as lowercase hex | u32 CRC32C per block |
//   u32 CRC32C of all the bytes before it
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/checksum.h"

namespace bx::storage {

inline constexpr int64_t kBlockSize = 4096;

// The standard CRC32C (Castagnoli) of `n` bytes.
uint32_t Crc32c(const void* data, size_t n);

// Blocks in a chunk of `size` bytes (the last may be short).
int64_t BlockCount(int64_t size);

// The blocks that hold bytes [offset, offset + length) of a chunk of `size`
// bytes, clipped to the chunk; an empty span when nothing of it lies inside.
struct BlockSpan {
  int64_t First = 0;
  int64_t Count = 0;
};
BlockSpan BlocksCovering(int64_t offset, int64_t length, int64_t size);

// Computes the checksums of a stream fed in pieces of any size.
class BlockSummer {
 public:
  void Update(const void* data, size_t n);
  // The checksums of everything fed; the summer is spent afterwards.
  std::vector<uint32_t> Finish();

 private:
  std::vector<uint32_t> sums_;
  uint32_t partial_ = 0;  // the running CRC of the block being filled, raw
  int64_t filled_ = 0;    // bytes in that block
};

// A hasher that also computes the block checksums of what it is fed, in the
// same pass over the bytes.
class BlockSummingHasher final : public Hasher {
 public:
  explicit BlockSummingHasher(std::unique_ptr<Hasher> inner) : inner_(std::move(inner)) {}
  std::string HexDigest() const override { return inner_->HexDigest(); }
  // The block checksums of everything fed; call once, after the last byte.
  std::vector<uint32_t> TakeSums() { return summer_.Finish(); }

 protected:
  void Write(const void* data, size_t size) override {
    inner_->Update(data, size);
    summer_.Update(data, size);
  }

 private:
  std::unique_ptr<Hasher> inner_;
  BlockSummer summer_;
};

// The block-checksum file of a chunk of `chunkSize` bytes whose SHA-256 is
// `sha256Hex`.
std::string EncodeBlockSums(int64_t chunkSize, std::string_view sha256Hex,
                            const std::vector<uint32_t>& sums);
// The checksums in `file` when it is a whole file for that chunk; nullopt
// for anything else.
std::optional<std::vector<uint32_t>> DecodeBlockSums(std::string_view file, int64_t chunkSize,
                                                     std::string_view sha256Hex);
// The size of the file for a chunk of `chunkSize` bytes.
size_t BlockSumsFileSize(int64_t chunkSize);

// The first block among those covering [offset, offset + length) whose bytes
// in `chunk` (the whole chunk, `size` bytes) do not match `sums`; -1 when
// all match.
int64_t FirstBadBlock(const char* chunk, int64_t size, const std::vector<uint32_t>& sums,
                      int64_t offset, int64_t length);
// The same over `n` bytes holding whole blocks from block `first` on (the
// last one may be the chunk's short last block).
int64_t FirstBadBlockIn(const char* blocks, size_t n, int64_t first,
                        const std::vector<uint32_t>& sums);

}  // namespace bx::storage
