/*
 * Keeps chunk records in an open-addressed hash table keyed by chunk identifier, and converts them
 * to and from a compact byte form. A slot is one 64-bit word holding a record's address and, in
 * the spare bits, a tag from its hash; 0 means empty. Each record is one packed piece of memory,
 * from malloc or from a shared 2 MiB block when loaded in bulk. Parts is the common form between
 * the two: putParts builds a record from it, encodeParts writes it and decodeOne reads it.
 * Insertion grows the table before it probes, since probing ends only at a match or an empty slot.
 */
#include "storage/chunk_index.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include <sys/mman.h>

namespace bx::storage {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lowercase hex digits' values, -1 for every other byte: a load decodes a
// million digests, and digits and letters in random order defeat a branch.
constexpr auto kHexValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 16; ++i) t[static_cast<unsigned char>(kHex[i])] = static_cast<int8_t>(i);
  return t;
}();

int HexValue(char c) {
  return kHexValues[static_cast<unsigned char>(c)];
}

// At most this share of the slots is used (linear probing stays short).
constexpr size_t kLoadNum = 3, kLoadDen = 4;

// Large zeroed memory in transparent huge pages where the system offers
// them: a million records or slots then cost a few hundred page faults
// instead of tens of thousands, which on a virtual machine is most of the
// time a load takes. Aligned to kHuge.
constexpr size_t kHuge = size_t{2} << 20;

// Maps kHuge bytes more than asked, so that an aligned start must lie inside, then cuts off both
// ends. With a mapping at 3 MiB for 2 MiB, the range is 3 to 7 MiB; 4 to 6 is kept. The huge page
// advice is only a hint, so its result is ignored.
void* HugeAlloc(size_t bytes) {
  void* raw =
      ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = start + bytes + kHuge - (aligned + bytes);
  // munmap needs a page-aligned address. The sizes used here are kHuge or a power of two of at
  // least 256 KiB, so the end of the kept range is one.
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void HugeFree(void* p, size_t bytes) {
  if (p != nullptr) ::munmap(p, bytes);
}

// Tables below this size come from the ordinary allocator.
constexpr size_t kSmallTableBytes = 256 * 1024;

// The memory must be zeroed, as 0 marks an empty slot; calloc and anonymous mappings both ensure
// it. 16384 slots take 128 KiB and come from calloc, 32768 take 256 KiB and are mapped.
uint64_t* AllocSlots(size_t count) {
  const size_t bytes = count * sizeof(uint64_t);
  if (bytes < kSmallTableBytes) {
    auto* p = static_cast<uint64_t*>(std::calloc(count, sizeof(uint64_t)));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  return static_cast<uint64_t*>(HugeAlloc(bytes));
}

void FreeSlots(uint64_t* slots, size_t count) {
  // The count alone tells which allocator the table came from, so it must be the one given to
  // AllocSlots.
  const size_t bytes = count * sizeof(uint64_t);
  if (bytes < kSmallTableBytes) {
    std::free(slots);
  } else {
    HugeFree(slots, bytes);
  }
}

// A block of bulk-loaded records: kHuge bytes, aligned to its size, with
// this header at its start. It is given back once its last record goes.
struct BlockHeader {
  uint32_t live = 0;  // records in it
  uint32_t used = 0;  // bytes handed out, header included
};

// Clears the low 21 bits of the address. Valid only for block_ and for records marked kInBlock; a
// malloc'd record has no header there.
BlockHeader* BlockOf(const void* rec) {
  return reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(rec) & ~(kHuge - 1));
}

}  // namespace

// Accepts lowercase only. An uppercase digest would come back from checksum() in lowercase, so it
// is kept as text instead.
bool ChunkIndex::IsHexDigest(std::string_view checksum) {
  if (checksum.size() != 64) return false;
  int bad = 0;  // any -1 sets every bit
  for (char c : checksum) bad |= HexValue(c);
  return bad >= 0;
}

// After the two names come up to three texts, each a 4-byte length and its bytes, in the order
// checksum, type, stored time. A set flag means that the text is absent and takes no room, so the
// ones before `which` must be walked. The view points into the record and ends with it.
std::string_view ChunkIndex::Rec::extra(int which) const {
  const char* p = text() + idLen_ + fileLen_;
  const bool present[3] = {(flags() & kHexDigest) == 0, (flags() & kSha256) == 0,
                           (flags() & kNoStoredAt) == 0};
  for (int i = 0; i < 3; ++i) {
    if (!present[i]) {
      if (i == which) return {};
      continue;
    }
    uint32_t len;
    // Copied out because names of any length come before it, so the length may be unaligned.
    std::memcpy(&len, p, sizeof len);
    if (i == which) return {p + sizeof len, len};
    p += sizeof len + len;
  }
  return {};
}

std::string ChunkIndex::Rec::checksum() const {
  if ((flags() & kHexDigest) == 0) return std::string(extra(0));
  std::string out(64, '\0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest_[i] >> 4];
    out[2 * i + 1] = kHex[digest_[i] & 0xF];
  }
  return out;
}

std::string ChunkIndex::Rec::checksumType() const {
  if ((flags() & kSha256) != 0) return "sha256";
  return std::string(extra(1));
}

std::string ChunkIndex::Rec::storedAt() const {
  if ((flags() & kNoStoredAt) != 0) return {};
  return std::string(extra(2));
}

std::shared_ptr<const StoredChunkMeta> ChunkIndex::Rec::ToMeta() const {
  auto meta = std::make_shared<StoredChunkMeta>();
  meta->ChunkID = id();
  meta->FileID = fileID();
  meta->Index = index_;
  meta->Size = size_;
  meta->Checksum = checksum();
  meta->ChecksumType = checksumType();
  meta->StoredAt = storedAt();
  return meta;
}

ChunkIndex::~ChunkIndex() {
  for (size_t i = 0; i < slotCount_; ++i) {
    if (slots_[i] != 0) freeRec(mutRecOf(slots_[i]));
  }
  // freeRec keeps the block being filled even when it is empty, so it is released here, after the
  // loop has removed its records.
  if (block_ != nullptr && BlockOf(block_)->live == 0) HugeFree(block_, kHuge);
  FreeSlots(slots_, slotCount_);
}

uint64_t ChunkIndex::hashOf(std::string_view id) {
  // The standard hash, then the finaliser: the top bits pick the home slot.
  return MixBits(std::hash<std::string_view>{}(id));
}

// Returns the slot holding `id`, or the empty slot where it would go. The table must exist and
// have an empty slot, or the loop would not end; the mask works because slot counts are powers of
// two.
size_t ChunkIndex::probe(std::string_view id, uint64_t hash) const {
  const size_t mask = slotCount_ - 1;
  const uint64_t tag = tagOf(hash);
  for (size_t p = homeOf(hash);; p = (p + 1) & mask) {
    const uint64_t slot = slots_[p];
    if (slot == 0) return p;
    // The tag is compared first, so that most other records in the cluster are passed over without
    // reading their memory. Equal tags prove nothing; the identifier decides.
    if ((slot & ~kPtrMask) == tag && recOf(slot)->id() == id) return p;
  }
}

const ChunkIndex::Rec* ChunkIndex::find(std::string_view id) const {
  // Also covers a table not yet allocated, on which probe cannot run.
  if (count_ == 0) return nullptr;
  const uint64_t slot = slots_[probe(id, hashOf(id))];
  return slot == 0 ? nullptr : recOf(slot);
}

void ChunkIndex::reserve(size_t n) {
  // 16 slots hold 12 records at the three-quarters limit, so n = 13 gives 32. The table is never
  // shrunk.
  size_t want = 16;
  while (want * kLoadNum / kLoadDen < n) want *= 2;
  if (want > slotCount_) grow(want);
}

// Moves slots, not records, so pointers to records stay valid. The identifiers are already
// distinct, so each slot goes to the first empty place from its home without comparing. `slots`
// must be a power of two.
void ChunkIndex::grow(size_t slots) {
  uint64_t* old = slots_;
  const size_t oldCount = slotCount_;
  // If this throws, the old table is still in place and unchanged.
  slots_ = AllocSlots(slots);
  slotCount_ = slots;
  // For 16 slots the shift is 60, leaving the top 4 bits of the hash. It has to be set before the
  // homes are computed below.
  shift_ = 64 - std::countr_zero(slots);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < oldCount; ++i) {
    const uint64_t slot = old[i];
    if (slot == 0) continue;
    const uint64_t hash = hashOf(recOf(slot)->id());
    size_t p = homeOf(hash);
    while (slots_[p] != 0) p = (p + 1) & mask;
    slots_[p] = slot;
  }
  FreeSlots(old, oldCount);
}

ChunkIndex::Rec* ChunkIndex::newRec(const Parts& parts, bool bulk) {
  // Bits about where a record lives are not taken from the input; kInBlock is set below according
  // to the placement made here.
  uint8_t flags = parts.flags & Rec::kKnownFlags;
  size_t extra = 0;
  if ((flags & Rec::kHexDigest) == 0) extra += sizeof(uint32_t) + parts.checksum.size();
  if ((flags & Rec::kSha256) == 0) extra += sizeof(uint32_t) + parts.checksumType.size();
  if ((flags & Rec::kNoStoredAt) == 0) extra += sizeof(uint32_t) + parts.storedAt.size();
  const size_t bytes = sizeof(Rec) + parts.id.size() + parts.fileID.size() + extra;
  void* mem = nullptr;
  // Rounded up to 8 so that the next record in the block is aligned: 61 bytes take 64.
  const size_t placed = (bytes + 7) & ~size_t{7};
  // Records above 128 KiB go to malloc. This bounds what is left unused at a block's end when the
  // next record does not fit.
  if (bulk && placed <= kHuge / 16) {
    if (block_ == nullptr || BlockOf(block_)->used + placed > kHuge) {
      // The full block is given back by its last record's removal.
      if (block_ != nullptr && BlockOf(block_)->live == 0) HugeFree(block_, kHuge);
      block_ = static_cast<char*>(HugeAlloc(kHuge));
      new (block_) BlockHeader{0, static_cast<uint32_t>(sizeof(BlockHeader) + 8)};
    }
    BlockHeader* header = BlockOf(block_);
    mem = block_ + header->used;
    header->used += static_cast<uint32_t>(placed);
    ++header->live;
    flags |= Rec::kInBlock;
  } else {
    mem = std::malloc(bytes);
    if (mem == nullptr) throw std::bad_alloc();
  }
  // The slot shares its word with the tag, so an address using bits outside kPtrMask could not be
  // recovered from it.
  if ((reinterpret_cast<uintptr_t>(mem) & ~kPtrMask) != 0) throw std::bad_alloc();
  Rec* rec = static_cast<Rec*>(mem);
  rec->size_ = parts.size;
  rec->index_ = parts.index;
  // Every record gets a new stamp, also when it replaces one of the same identifier, so a caller
  // that kept a stamp can tell that the record has changed since.
  const uint64_t stamp = nextStamp_++;
  rec->idLen_ = static_cast<uint32_t>(parts.id.size());
  rec->fileLen_ = static_cast<uint32_t>(parts.fileID.size());
  // The flags take the low 8 bits: stamp 5 with flags 3 is stored as 0x503.
  rec->stampFlags_ = stamp << 8 | flags;
  if ((flags & Rec::kHexDigest) != 0) {
    std::memcpy(rec->digest_, parts.digest, sizeof rec->digest_);
  } else {
    std::memset(rec->digest_, 0, sizeof rec->digest_);
  }
  char* p = rec->text();
  std::memcpy(p, parts.id.data(), parts.id.size());
  p += parts.id.size();
  std::memcpy(p, parts.fileID.data(), parts.fileID.size());
  p += parts.fileID.size();
  // Writes the format that extra() walks; the order of the three calls below must match it.
  auto putText = [&](std::string_view s) {
    const auto len = static_cast<uint32_t>(s.size());
    std::memcpy(p, &len, sizeof len);
    p += sizeof len;
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  if ((flags & Rec::kHexDigest) == 0) putText(parts.checksum);
  if ((flags & Rec::kSha256) == 0) putText(parts.checksumType);
  if ((flags & Rec::kNoStoredAt) == 0) putText(parts.storedAt);
  recBytes_ += bytes;
  return rec;
}

void ChunkIndex::freeRec(Rec* rec) {
  // The size is worked out again from the record, as it was in newRec, to keep recBytes_ exact.
  // This must come before the memory is released. The caller clears or overwrites the slot.
  size_t bytes = sizeof(Rec) + rec->idLen_ + rec->fileLen_;
  for (int i = 0; i < 3; ++i) {
    const bool present = i == 0   ? (rec->flags() & Rec::kHexDigest) == 0
                         : i == 1 ? (rec->flags() & Rec::kSha256) == 0
                                  : (rec->flags() & Rec::kNoStoredAt) == 0;
    if (present) bytes += sizeof(uint32_t) + rec->extra(i).size();
  }
  recBytes_ -= bytes;
  if ((rec->flags() & Rec::kInBlock) == 0) {
    std::free(rec);
    return;
  }
  BlockHeader* header = BlockOf(rec);
  // The block being filled stays until it is full.
  if (--header->live == 0 && reinterpret_cast<char*>(header) != block_) HugeFree(header, kHuge);
}

// The result only holds views into `meta` and a pointer to `digest`, so both must outlive it; that
// is why the caller provides the buffer.
ChunkIndex::Parts ChunkIndex::partsOf(const StoredChunkMeta& meta, uint8_t (&digest)[32]) {
  Parts parts;
  parts.id = meta.ChunkID;
  parts.fileID = meta.FileID;
  parts.index = meta.Index;
  parts.size = meta.Size;
  parts.checksum = meta.Checksum;
  parts.checksumType = meta.ChecksumType;
  parts.storedAt = meta.StoredAt;
  if (IsHexDigest(meta.Checksum)) {
    parts.flags |= Rec::kHexDigest;
    for (size_t i = 0; i < 32; ++i) {
      // Two digits make a byte: "a7" gives 10 << 4 | 7 = 0xA7. No value is -1 here, since
      // IsHexDigest has passed.
      digest[i] = static_cast<uint8_t>(HexValue(meta.Checksum[2 * i]) << 4 |
                                       HexValue(meta.Checksum[2 * i + 1]));
    }
    parts.digest = digest;
  }
  if (meta.ChecksumType == "sha256") parts.flags |= Rec::kSha256;
  if (meta.StoredAt.empty()) parts.flags |= Rec::kNoStoredAt;
  return parts;
}

const ChunkIndex::Rec* ChunkIndex::put(const StoredChunkMeta& meta, int64_t* replacedSize) {
  uint8_t digest[32];
  return putParts(partsOf(meta, digest), replacedSize);
}

const ChunkIndex::Rec* ChunkIndex::putParts(const Parts& parts, int64_t* replacedSize, bool bulk) {
  // Checked before probing and as if the identifier were new, so a replacement can grow the table
  // too. With 16 slots and 12 records, 13 * 4 > 16 * 3 doubles it.
  if ((count_ + 1) * kLoadDen > slotCount_ * kLoadNum) {
    grow(slotCount_ == 0 ? 16 : slotCount_ * 2);
  }
  // Built before the old record goes, so a failed allocation leaves the old one in the table.
  Rec* rec = newRec(parts, bulk);
  const uint64_t hash = hashOf(parts.id);
  const size_t p = probe(parts.id, hash);
  if (slots_[p] != 0) {
    Rec* old = mutRecOf(slots_[p]);
    // Written only when a record is replaced; the caller sets the value for the other case.
    // Pointers to the old record end here.
    if (replacedSize != nullptr) *replacedSize = old->size_;
    freeRec(old);
  } else {
    ++count_;
  }
  slots_[p] = tagOf(hash) | reinterpret_cast<uintptr_t>(rec);
  return rec;
}

namespace {

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Interleaves the signs so that small negative numbers stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
// The shift by 63 gives all ones for a negative value.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

int64_t UnZigZag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

}  // namespace

// A cursor over encoded bytes. Once a read fails, `ok` stays false and the failed read gives 0 or
// an empty view, so a caller can read several fields and check once.
struct ChunkIndex::Input {
  const char* p;
  const char* end;
  bool ok = true;
  uint64_t varint() {
    uint64_t v = 0;
    // At most ten bytes are read; a number still unfinished then, or cut off by the end of input,
    // fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) break;
      const auto b = static_cast<uint8_t>(*p++);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  std::string_view bytes(uint64_t n) {
    // Compared with what is left rather than by advancing p, which a huge length could overflow.
    if (static_cast<uint64_t>(end - p) < n) {
      ok = false;
      return {};
    }
    std::string_view s(p, static_cast<size_t>(n));
    p += n;
    return s;
  }
};

void ChunkIndex::encodeParts(const Parts& parts, std::string& out) {
  PutVarint(out, parts.id.size());
  out.append(parts.id);
  PutVarint(out, parts.fileID.size());
  out.append(parts.fileID);
  PutVarint(out, ZigZag(parts.index));
  PutVarint(out, ZigZag(parts.size));
  // The flags precede the optional fields because they tell the decoder which of those follow. A
  // digest is stored as 32 raw bytes without a length.
  out.push_back(static_cast<char>(parts.flags));
  if ((parts.flags & Rec::kHexDigest) != 0) {
    out.append(reinterpret_cast<const char*>(parts.digest), 32);
  } else {
    PutVarint(out, parts.checksum.size());
    out.append(parts.checksum);
  }
  if ((parts.flags & Rec::kSha256) == 0) {
    PutVarint(out, parts.checksumType.size());
    out.append(parts.checksumType);
  }
  if ((parts.flags & Rec::kNoStoredAt) == 0) {
    PutVarint(out, parts.storedAt.size());
    out.append(parts.storedAt);
  }
}

void ChunkIndex::EncodeMeta(const StoredChunkMeta& meta, std::string& out) {
  uint8_t digest[32];
  encodeParts(partsOf(meta, digest), out);
}

void ChunkIndex::encode(std::string& out) const {
  forEach([&](const Rec& rec) {
    Parts parts;
    parts.id = rec.id();
    parts.fileID = rec.fileID();
    parts.index = rec.index_;
    parts.size = rec.size_;
    // Where a record lives in memory is no part of its encoding, and decodeOne refuses flags it
    // does not know.
    parts.flags = rec.flags() & Rec::kKnownFlags;
    parts.digest = rec.digest_;
    parts.checksum = rec.extra(0);
    parts.checksumType = rec.extra(1);
    parts.storedAt = rec.extra(2);
    encodeParts(parts, out);
  });
}

// Fills `parts` with views into the input, which must stay alive until a record has been built
// from them.
bool ChunkIndex::decodeOne(Input& in, Parts& parts) {
  parts.id = in.bytes(in.varint());
  parts.fileID = in.bytes(in.varint());
  parts.index = UnZigZag(in.varint());
  parts.size = UnZigZag(in.varint());
  const std::string_view flags = in.bytes(1);
  // Must precede flags[0], as the view is empty after a failed read.
  if (!in.ok) return false;
  parts.flags = static_cast<uint8_t>(flags[0]);
  if ((parts.flags & ~(Rec::kHexDigest | Rec::kSha256 | Rec::kNoStoredAt)) != 0) return false;
  if ((parts.flags & Rec::kHexDigest) != 0) {
    parts.digest = reinterpret_cast<const uint8_t*>(in.bytes(32).data());
  } else {
    parts.checksum = in.bytes(in.varint());
  }
  if ((parts.flags & Rec::kSha256) == 0) parts.checksumType = in.bytes(in.varint());
  if ((parts.flags & Rec::kNoStoredAt) == 0) parts.storedAt = in.bytes(in.varint());
  // A record keeps these two lengths in 32 bits, so longer ones are refused rather than cut.
  return in.ok && parts.id.size() <= UINT32_MAX && parts.fileID.size() <= UINT32_MAX;
}

// On false the records read so far stay in the index, so the caller must not take it as complete.
// `usedSpace` is written only on success.
bool ChunkIndex::decode(std::string_view data, size_t count, int64_t* usedSpace) {
  // One growth up front instead of repeated rehashing during the load.
  reserve(size() + count);
  Input in{data.data(), data.data() + data.size(), true};
  uint64_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    Parts parts;
    if (!decodeOne(in, parts)) return false;
    // An identifier twice would leave fewer records than were written.
    const size_t before = count_;
    putParts(parts, nullptr, /*bulk=*/true);
    if (count_ == before) return false;
    // Added unsigned, so that a sum too large wraps instead of being undefined.
    used += static_cast<uint64_t>(parts.size);
  }
  if (in.p != in.end) return false;
  if (usedSpace != nullptr) *usedSpace = static_cast<int64_t>(used);
  return true;
}

const ChunkIndex::Rec* ChunkIndex::putEncoded(std::string_view data, int64_t* replacedSize,
                                              bool* replaced) {
  Input in{data.data(), data.data() + data.size(), true};
  Parts parts;
  if (!decodeOne(in, parts)) return nullptr;
  const size_t before = count_;
  const Rec* rec = putParts(parts, replacedSize, /*bulk=*/true);
  // An unchanged count means that the identifier was already there.
  if (replaced != nullptr) *replaced = count_ == before;
  return rec;
}

// Reads only the leading identifier, without decoding the rest. The view points into `data`; it is
// empty when the bytes end too early.
std::string_view ChunkIndex::EncodedID(std::string_view data) {
  Input in{data.data(), data.data() + data.size(), true};
  std::string_view id = in.bytes(in.varint());
  return in.ok ? id : std::string_view();
}

bool ChunkIndex::erase(std::string_view id, int64_t* removedSize) {
  if (count_ == 0) return false;
  const size_t mask = slotCount_ - 1;
  size_t hole = probe(id, hashOf(id));
  if (slots_[hole] == 0) return false;
  Rec* rec = mutRecOf(slots_[hole]);
  if (removedSize != nullptr) *removedSize = rec->size_;
  // `id` is not used after this, so it may be a view into the record being removed.
  freeRec(rec);
  slots_[hole] = 0;
  --count_;
  // Backward shift: later members of the cluster that may live in the hole
  // move up, so that no search stops early at it.
  for (size_t p = (hole + 1) & mask; slots_[p] != 0; p = (p + 1) & mask) {
    const size_t home = homeOf(hashOf(recOf(slots_[p])->id()));
    // The entry at p may move to the hole unless its home lies cyclically
    // in (hole, p].
    const bool homeBetween = hole <= p ? (home > hole && home <= p) : (home > hole || home <= p);
    if (homeBetween) continue;
    slots_[hole] = slots_[p];
    slots_[p] = 0;
    // The move opens a new hole at p, so the scan goes on until an empty slot ends the cluster.
    hole = p;
  }
  return true;
}

}  // namespace bx::storage
