// The chunk store's in-memory index in a compact form: one small block per
// record (the SHA-256 digest as 32 bytes, the identifier and the file
// identifier as bytes right behind the fixed fields, the usual checksum type
// "sha256" and an empty stored_at as flags), found through an open-addressing
// table of tagged pointers. A million records take about 110 MB instead of
// the 380 of a hash map of shared StoredChunkMeta records.
//
// A record that does not fit the compact form (a checksum that is not 64
// lowercase hex digits, another checksum type, a stored_at text) keeps those
// texts verbatim behind the identifiers, so a record always comes back out
// exactly as it went in (ToMeta).
//
// Not thread-safe: the chunk store guards it with its lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/chunk_meta.h"
#include "storage/index_cursor.h"

namespace bx::storage {

// A 64-bit finaliser: spreads every input bit over the whole word, so that
// top bits are as mixed as low ones.
inline uint64_t MixBits(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

class ChunkIndex {
 public:
  // One record. Its identity (`stamp`, which only grows) changes whenever
  // the identifier's record is replaced or removed and written anew.
  class Rec {
   public:
    int64_t size() const { return size_; }
    int64_t index() const { return index_; }
    uint64_t stamp() const { return stampFlags_ >> 8; }
    std::string_view id() const { return {text(), idLen_}; }
    std::string_view fileID() const { return {text() + idLen_, fileLen_}; }
    // The checksum as recorded (64 lowercase hex digits for the node's own).
    std::string checksum() const;
    std::string checksumType() const;
    std::string storedAt() const;
    // The whole record as the store hands it out.
    std::shared_ptr<const StoredChunkMeta> ToMeta() const;

   private:
    friend class ChunkIndex;
    static constexpr uint8_t kHexDigest = 1;   // digest_ holds the checksum
    static constexpr uint8_t kSha256 = 2;      // the checksum type is "sha256"
    static constexpr uint8_t kNoStoredAt = 4;  // stored_at is empty
    static constexpr uint8_t kKnownFlags = 7;
    static constexpr uint8_t kInBlock = 8;  // lives in a block, not on its own
    const char* text() const { return reinterpret_cast<const char*>(this) + sizeof(Rec); }
    char* text() { return reinterpret_cast<char*>(this) + sizeof(Rec); }
    // The extra texts, each as a 4-byte length and its bytes, in the order
    // checksum, checksum type, stored_at (only those not covered by flags).
    std::string_view extra(int which) const;

    uint8_t flags() const { return static_cast<uint8_t>(stampFlags_); }

    int64_t size_;
    int64_t index_;
    uint64_t stampFlags_;  // the stamp (56 bits: never wraps) above the flags
    uint32_t idLen_;
    uint32_t fileLen_;
    uint8_t digest_[32];
  };

  ChunkIndex() = default;
  ~ChunkIndex();
  ChunkIndex(const ChunkIndex&) = delete;
  ChunkIndex& operator=(const ChunkIndex&) = delete;

  size_t size() const { return count_; }
  void swap(ChunkIndex& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(slotCount_, other.slotCount_);
    std::swap(block_, other.block_);
    std::swap(shift_, other.shift_);
    std::swap(count_, other.count_);
    std::swap(recBytes_, other.recBytes_);
    std::swap(nextStamp_, other.nextStamp_);
  }
  // Makes room for `n` records without growing the table again.
  void reserve(size_t n);
  // The record of `id`, or nullptr.
  const Rec* find(std::string_view id) const;
  // Starts bringing `id`'s slot into the cache: a bulk insert that calls
  // this a few records ahead waits far less on memory.
  void prefetch(std::string_view id) const {
    if (slotCount_ != 0) __builtin_prefetch(&slots_[homeOf(hashOf(id))]);
  }
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // Inserts `meta`, replacing a record of the same identifier. Returns the
  // replaced record's size in `*replacedSize` (untouched when none).
  const Rec* put(const StoredChunkMeta& meta, int64_t* replacedSize = nullptr);
  // Removes `id`'s record; false when there is none. `*removedSize` gets
  // its size.
  bool erase(std::string_view id, int64_t* removedSize = nullptr);
  // Calls fn(const Rec&) for every record, in table order.
  template <typename F>
  void forEach(F&& fn) const {
    for (size_t i = 0; i < slotCount_; ++i) {
      if (slots_[i] != 0) fn(*recOf(slots_[i]));
    }
  }

  // A walk in batches that holds no lock between them: `cursor` starts at 0
  // and is advanced past the records handed out; `done` is set once the
  // whole table has been walked. Records are visited in the order of their
  // identifiers' hash, so the table may grow (or records come and go)
  // between two batches: each record present throughout the walk is
  // visited exactly once, one removed before its turn not at all, and one
  // added after the walk began not at all (as if the walk went over a
  // snapshot taken at its start).
  using Cursor = IndexCursor;
  // Calls fn(const Rec&) for the next records of the walk: at least `max`
  // of them unless the walk ends, at most `max` plus those sharing the last
  // home slot.
  template <typename F>
  void walk(Cursor& cursor, size_t max, F&& fn) const {
    if (cursor.done) return;
    if (!cursor.started) {
      cursor.started = true;
      cursor.firstNewStamp = nextStamp_;
    }
    if (slotCount_ == 0) {
      cursor.done = true;
      return;
    }
    const size_t n = slotCount_;
    size_t home = static_cast<size_t>(cursor.next >> shift_);
    size_t seen = 0;
    for (; home < n && seen < max; ++home) {
      for (size_t p = home;; p = (p + 1) & (n - 1)) {
        const uint64_t slot = slots_[p];
        if (slot == 0) break;
        const Rec* rec = recOf(slot);
        if (rec->stamp() < cursor.firstNewStamp && homeOf(hashOf(rec->id())) == home) {
          fn(*rec);
          ++seen;
        }
      }
    }
    if (home >= n) {
      cursor.done = true;
    } else {
      cursor.next = static_cast<uint64_t>(home) << shift_;
    }
  }

  // Every record in a compact binary form (varint lengths and numbers, the
  // digest as bytes), for the clean-stop index file; and back. Decode adds
  // exactly `count` records from `data` and fails (false, the index then
  // holding an unspecified part of them) on anything malformed.
  void encode(std::string& out) const;
  bool decode(std::string_view data, size_t count, int64_t* usedSpace);
  // One record in the same form, and the insertion of one so encoded (the
  // full load hands records from its reading threads this way). Returns
  // the record, or nullptr when `data` is malformed.
  static void EncodeMeta(const StoredChunkMeta& meta, std::string& out);
  const Rec* putEncoded(std::string_view data, int64_t* replacedSize, bool* replaced);
  // The identifier of an encoded record ("" when malformed).
  static std::string_view EncodedID(std::string_view data);

  // Bytes the index holds (table and records), for the benchmark notes.
  size_t memoryBytes() const { return slotCount_ * sizeof(uint64_t) + recBytes_; }

  // Whether `checksum` has the compact form (64 lowercase hex digits).
  static bool IsHexDigest(std::string_view checksum);

 private:
  static constexpr int kTagShift = 48;
  static constexpr uint64_t kPtrMask = (uint64_t{1} << kTagShift) - 1;
  static uint64_t hashOf(std::string_view id);
  static const Rec* recOf(uint64_t slot) { return reinterpret_cast<const Rec*>(slot & kPtrMask); }
  static Rec* mutRecOf(uint64_t slot) { return reinterpret_cast<Rec*>(slot & kPtrMask); }
  static uint64_t tagOf(uint64_t hash) { return (hash & 0xFFFF) << kTagShift; }
  size_t homeOf(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
  // The slot holding `id`, or the empty slot where it would go.
  size_t probe(std::string_view id, uint64_t hash) const;
  void grow(size_t minSlots);
  struct Parts {
    std::string_view id, fileID, checksum, checksumType, storedAt;
    int64_t index = 0, size = 0;
    uint8_t flags = 0;
    const uint8_t* digest = nullptr;  // with kHexDigest
  };
  // `bulk`: part of a whole load, placed in a shared block rather than an
  // allocation of its own.
  Rec* newRec(const Parts& parts, bool bulk);
  const Rec* putParts(const Parts& parts, int64_t* replacedSize, bool bulk = false);
  static void encodeParts(const Parts& parts, std::string& out);
  struct Input;
  static bool decodeOne(Input& in, Parts& parts);
  static Parts partsOf(const StoredChunkMeta& meta, uint8_t (&digest)[32]);
  void freeRec(Rec* rec);

  uint64_t* slots_ = nullptr;  // 0: empty; else a Rec* with a 16-bit hash tag above
  size_t slotCount_ = 0;
  char* block_ = nullptr;  // the block bulk records are being placed in
  int shift_ = 64;         // 64 - log2(slots_.size())
  size_t count_ = 0;
  size_t recBytes_ = 0;
  uint64_t nextStamp_ = 1;
};

}  // namespace bx::storage
