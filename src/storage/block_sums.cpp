/*
 * Cuts chunk data into blocks of kBlockSize bytes, computes one CRC32C per block, packs the sums
 * into a small file and later compares data with them. When writing, BlockSummer turns a stream
 * into sums and EncodeBlockSums serialises them; when reading, DecodeBlockSums accepts or refuses
 * the file and FirstBadBlock checks the blocks under a byte range. The CRCs go through CrcRaw,
 * which handles the raw running value, so its callers supply the start value and the final
 * inversion. Only BlockSummer keeps state between calls.
 */
#include "storage/block_sums.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace bx::storage {

namespace {

constexpr std::string_view kMagic = "BXBS";
constexpr uint32_t kVersion = 1;
constexpr size_t kShaHexSize = 64;
// 4 + 4 + 4 + 8 + 64 = 84 bytes. DecodeBlockSums reads the fields at the literal offsets 4, 8, 12
// and 20, so a change of layout has to be made there too.
constexpr size_t kHeaderSize = kMagic.size() + 4 + 4 + 8 + kShaHexSize;

// ISA-L's CRC runs without the standard final inversion, so that a running
// value can be passed on from one piece to the next.
uint32_t CrcRaw(uint32_t running, const void* data, size_t n) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (n > 0) {
    // The library takes the length as an int, so longer input goes in pieces with the running
    // value carried over.
    const int piece = static_cast<int>(std::min<size_t>(n, INT_MAX));
    running = crc32_iscsi(p, piece, running);
    p += piece;
    n -= static_cast<size_t>(piece);
  }
  return running;
}
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t GetLE(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    // Without the unsigned cast a byte of 0x80 or more would be sign-extended and overwrite the
    // higher bytes. The caller ensures that the bytes exist.
    v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  }
  return v;
}

}  // namespace

uint32_t Crc32c(const void* data, size_t n) {
  return CrcRaw(kCrcStart, data, n) ^ 0xFFFFFFFFu;
}

int64_t BlockCount(int64_t size) {
  // Rounds up without adding to `size`, which could overflow: 4096 gives 1, 4097 gives 2.
  return size <= 0 ? 0 : (size - 1) / kBlockSize + 1;
}

BlockSpan BlocksCovering(int64_t offset, int64_t length, int64_t size) {
  if (length <= 0 || size <= 0 || offset >= size) return {};
  const int64_t begin = std::max<int64_t>(offset, 0);
  // Past the chunk's end (or an overflowing sum) is clipped to the end.
  const int64_t end = length >= size - begin ? size : begin + length;
  if (end <= begin) return {};
  // Offset 4000 and length 200 in a chunk of 10000 bytes end at 4200: first is 0, the last byte
  // 4199 lies in block 1, so Count is 2.
  const int64_t first = begin / kBlockSize;
  return BlockSpan{first, (end - 1) / kBlockSize - first + 1};
}

void BlockSummer::Update(const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // The CRC restarts at a block's first byte, not at the end of the one before, so a stream that
    // ends on a block boundary leaves filled_ at 0 and Finish adds no sum for an empty block.
    if (filled_ == 0) partial_ = kCrcStart;
    const size_t take = std::min<size_t>(n, static_cast<size_t>(kBlockSize - filled_));
    partial_ = CrcRaw(partial_, p, take);
    filled_ += static_cast<int64_t>(take);
    p += take;
    n -= take;
    if (filled_ == kBlockSize) {
      sums_.push_back(partial_ ^ 0xFFFFFFFFu);
      filled_ = 0;
    }
  }
}

std::vector<uint32_t> BlockSummer::Finish() {
  if (filled_ > 0) sums_.push_back(partial_ ^ 0xFFFFFFFFu);
  filled_ = 0;
  return std::move(sums_);
}

size_t BlockSumsFileSize(int64_t chunkSize) {
  // A chunk of 10000 bytes has 3 blocks: 84 + 12 + 4 = 100 bytes.
  return kHeaderSize + 4 * static_cast<size_t>(BlockCount(chunkSize)) + 4;
}

std::string EncodeBlockSums(int64_t chunkSize, std::string_view sha256Hex,
                            const std::vector<uint32_t>& sums) {
  std::string out;
  out.reserve(kHeaderSize + 4 * sums.size() + 4);
  out += kMagic;
  PutU32(out, kVersion);
  PutU32(out, static_cast<uint32_t>(kBlockSize));
  PutU64(out, static_cast<uint64_t>(chunkSize));
  // Cut or padded to exactly 64 bytes, since the sums after it are found by offset.
  std::string sha(sha256Hex.substr(0, kShaHexSize));
  sha.resize(kShaHexSize, '\0');  // an empty checksum binds to nothing real
  out += sha;
  for (uint32_t s : sums) PutU32(out, s);
  PutU32(out, Crc32c(out.data(), out.size()));
  return out;
}

std::optional<std::vector<uint32_t>> DecodeBlockSums(std::string_view file, int64_t chunkSize,
                                                     std::string_view sha256Hex) {
  const int64_t blocks = BlockCount(chunkSize);
  // The exact size is checked first: it guarantees at least 88 bytes and room for every sum, so
  // the reads below need no bounds checks.
  if (chunkSize < 0 || sha256Hex.size() != kShaHexSize ||
      file.size() != BlockSumsFileSize(chunkSize)) {
    return std::nullopt;
  }
  const size_t body = file.size() - 4;
  if (GetLE(file, body, 4) != Crc32c(file.data(), body)) return std::nullopt;
  if (file.substr(0, kMagic.size()) != kMagic || GetLE(file, 4, 4) != kVersion ||
      GetLE(file, 8, 4) != static_cast<uint64_t>(kBlockSize) ||
      GetLE(file, 12, 8) != static_cast<uint64_t>(chunkSize) ||
      file.substr(20, kShaHexSize) != sha256Hex) {
    return std::nullopt;
  }
  std::vector<uint32_t> sums(static_cast<size_t>(blocks));
  for (size_t i = 0; i < sums.size(); ++i) {
    sums[i] = static_cast<uint32_t>(GetLE(file, kHeaderSize + 4 * i, 4));
  }
  return sums;
}

int64_t FirstBadBlock(const char* chunk, int64_t size, const std::vector<uint32_t>& sums,
                      int64_t offset, int64_t length) {
  const BlockSpan span = BlocksCovering(offset, length, size);
  if (span.Count == 0) return -1;
  const int64_t at = span.First * kBlockSize;
  // Whole blocks are checked, even for a few bytes: offset 5000, length 10 and size 6000 give
  // block 1, bytes 4096 to 6000.
  const int64_t end = std::min(size, (span.First + span.Count) * kBlockSize);
  return FirstBadBlockIn(chunk + at, static_cast<size_t>(end - at), span.First, sums);
}

int64_t FirstBadBlockIn(const char* blocks, size_t n, int64_t first,
                        const std::vector<uint32_t>& sums) {
  for (size_t at = 0; at < n; at += static_cast<size_t>(kBlockSize)) {
    const int64_t b = first + static_cast<int64_t>(at / static_cast<size_t>(kBlockSize));
    const size_t len = std::min(static_cast<size_t>(kBlockSize), n - at);
    // A block without a stored sum counts as bad, which also keeps the index within `sums`. The
    // number returned counts from the chunk's start, not from `blocks`.
    if (static_cast<size_t>(b) >= sums.size() ||
        Crc32c(blocks + at, len) != sums[static_cast<size_t>(b)]) {
      return b;
    }
  }
  return -1;
}

}  // namespace bx::storage
