// Chunk store throughput: start-up index load, writes from memory and
// verification. Data lives under $TMPDIR (default /tmp) and is removed at exit.
//
//   store_bench --benchmark_filter=LoadMeta
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "storage/chunk_store.h"
#include "storage/chunk_store_internal.h"
#include "storage/disk_scanner.h"

namespace bx::storage {
namespace {

constexpr int kMetaFiles = 100000;
constexpr int64_t kMiB = 1 << 20;

// A scratch directory removed when the process ends.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bxbench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Keep the per-load count line and per-write debug lines out of the
    // benchmark's own output.
    LoggerConfig config;
    config.Level = LogLevel::kWarn;
    (void)InitLogger(config);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

// Serves `size` bytes of a fixed pattern from memory.
class PatternReader : public Reader {
 public:
  explicit PatternReader(int64_t size) : left_(size) {
    for (size_t i = 0; i < sizeof block_; ++i) block_[i] = static_cast<char>(i * 131 + 7);
  }
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    for (size_t done = 0; done < n;) {
      size_t part = std::min(n - done, sizeof block_);
      std::memcpy(buf.data() + done, block_, part);
      done += part;
    }
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  char block_[64 * 1024];
};

// A store holding kMetaFiles metadata files in the node's own format.
const std::string& MetaRoot() {
  static const std::string root = [] {
    std::string dir = TheScratch().Join("meta-load");
    auto store = NewChunkStore(dir, 0);
    if (store->Init().Failed()) throw std::runtime_error("init failed");
    for (int i = 0; i < kMetaFiles; ++i) {
      StoredChunkMeta meta;
      meta.ChunkID = "chunk-" + std::to_string(i);
      meta.FileID = "file-" + std::to_string(i / 16);
      meta.Index = i % 16;
      meta.Size = 4 * kMiB;
      meta.Checksum = std::string(64, 'a');
      meta.ChecksumType = "sha256";
      if (Internals(*store).saveChunkMeta(meta).Failed()) throw std::runtime_error("save failed");
    }
    return dir;
  }();
  return root;
}

void BM_LoadMeta(benchmark::State& state) {
  const std::string& root = MetaRoot();
  for (auto _ : state) {
    auto store = NewChunkStore(root, 0);
    if (Error err = Internals(*store).loadMeta(); err.Failed())
      state.SkipWithError(err.Text().c_str());
    if (store->GetChunkCount() != kMetaFiles) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kMetaFiles);
}
BENCHMARK(BM_LoadMeta)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WriteChunk(benchmark::State& state) {
  const int64_t size = state.range(0);
  auto store = NewChunkStore(TheScratch().Join("write-" + std::to_string(size)), 0);
  if (store->Init().Failed()) state.SkipWithError("init failed");
  int n = 0;
  for (auto _ : state) {
    const std::string id = "c" + std::to_string(n++);
    PatternReader reader(size);
    Result<ChunkMetaPtr> res = store->WriteChunk(id, "f", 0, reader);
    if (!res) state.SkipWithError(res.error().Text().c_str());
    state.PauseTiming();
    (void)store->DeleteChunk(id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_WriteChunk)->Arg(1 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);

void BM_VerifyChunk(benchmark::State& state) {
  const int64_t size = state.range(0);
  auto store = NewChunkStore(TheScratch().Join("verify-" + std::to_string(size)), 0);
  if (store->Init().Failed()) state.SkipWithError("init failed");
  // Earlier runs of this benchmark left the chunk in place.
  if (store->GetChunkCount() == 0) {
    PatternReader reader(size);
    if (!store->WriteChunk("c", "f", 0, reader)) state.SkipWithError("write failed");
  }
  for (auto _ : state) {
    if (Result<void> verified = store->VerifyChunk("c"); !verified) {
      state.SkipWithError(verified.error().Text().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_VerifyChunk)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);

// One integrity pass over 16 chunks of 4 MiB paced to the given rate:
// bytes per second shows how closely the pace is held (unpaced: 0).
void BM_PacedScan(benchmark::State& state) {
  const int64_t rate = state.range(0);
  auto store = NewChunkStore(TheScratch().Join("paced-scan"), 0);
  if (store->Init().Failed()) state.SkipWithError("init failed");
  for (int i = store->GetChunkCount(); i < 16; ++i) {
    PatternReader reader(4 * kMiB);
    if (!store->WriteChunk("c" + std::to_string(i), "f", i, reader)) {
      state.SkipWithError("write failed");
    }
  }
  DiskScanner scanner(store, ScanOptions{.BytesPerSecond = rate});
  for (auto _ : state) scanner.ScanAll();
  state.SetBytesProcessed(state.iterations() * 16 * 4 * kMiB);
}
BENCHMARK(BM_PacedScan)
    ->Arg(0)
    ->Arg(16 * kMiB)
    ->Arg(64 * kMiB)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace bx::storage
