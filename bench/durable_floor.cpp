// The floor under the node's durable chunk writes: the least work that the
// store's layout needs to make one chunk durable, on the same disk and with
// no server in between, so that the node's figures have a limit to be held
// against.
//
//   brindlebox-durable-floor --dir PATH [--size BYTES] [--streams N]
//       [--duration SECONDS] [--max-count N]
//       N streams, each writing chunks one after another until the time is
//       up or N chunks have been written across all streams. One chunk:
//       chunks/<id>.dat.tmp gets the body and meta/<id>.json.tmp a record of
//       about 250 bytes; the data file's fdatasync and the record's fsync
//       wait together; both are renamed into place; the two folders' fsyncs
//       wait together. A chunk's time runs from its first open to the end of
//       the folders' fsyncs.
//   brindlebox-durable-floor --dir PATH --sequential BYTES
//       one file written 8 MiB per call and then fdatasync'd once, timed to
//       the end of the fdatasync: the disk's own durable sequential rate.
//
// PATH, PATH/chunks and PATH/meta are made when missing. Every file the run
// made is removed afterwards (untimed) and the folders synced, so that the
// next run starts on a quiet disk; folders it made are removed too. Prints
// one JSON line; MB are 10^6 bytes, as in bench/loadgen.py.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSequentialWrite = 8 << 20;
constexpr const char* kSequentialName = "sequential.dat";

struct Options {
  std::string dir;
  uint64_t size = 1 << 20;
  int streams = 1;
  double seconds = 5;
  uint64_t maxCount = UINT64_MAX;
  uint64_t sequential = 0;  // bytes; 0 for the chunk mode
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "brindlebox-durable-floor: %s\n", why.c_str());
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) usage("no value for " + std::string(name));
    std::string value = argv[i + 1];
    try {
      if (name == "--dir")
        o.dir = value;
      else if (name == "--size")
        o.size = std::stoull(value);
      else if (name == "--streams")
        o.streams = std::stoi(value);
      else if (name == "--duration")
        o.seconds = std::stod(value);
      else if (name == "--max-count")
        o.maxCount = std::stoull(value);
      else if (name == "--sequential")
        o.sequential = std::stoull(value);
      else
        usage("unknown option " + std::string(name));
    } catch (const std::logic_error&) {
      usage("bad value for " + std::string(name) + ": " + value);
    }
  }
  if (o.dir.empty()) usage("--dir is needed");
  if (o.size == 0 || o.streams <= 0 || !(o.seconds > 0) || o.maxCount == 0)
    usage("--size, --streams, --duration and --max-count must be positive");
  if (o.streams > 1024) usage("--streams is 1024 at most");
  return o;
}

std::runtime_error sysError(const std::string& what, int err = errno) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Fd createIn(int dir, const std::string& name) {
  Fd f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd() < 0) throw sysError("creating " + name);
  return f;
}

void writeAll(int fd, const char* p, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw sysError("writing " + name);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// Non-zero bytes: a file system or device may store runs of zeros for less
// than the data the node is sent.
std::vector<char> randomBytes(size_t n) {
  std::vector<char> b(n);
  uint64_t x = 0x9e3779b97f4a7c15;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    auto v = static_cast<unsigned char>(x >> (i % 8 * 8));
    b[i] = static_cast<char>(v != 0 ? v : 1);
  }
  return b;
}

// A record of the size the store keeps beside each chunk.
std::string recordText(const std::string& id, size_t size) {
  return R"({"version":1,"chunk_id":")" + id + R"(","file_id":"durable-floor","index":0,"size":)" +
         std::to_string(size) +
         R"(,"sha256":"0f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a6978",)"
         R"("block_sums":"crc32c-4096","state":"complete","created_unix_ms":1700000000000})";
}

// Runs fsync on a thread of its own for a stream, so that the stream's own
// flush and this one wait on the device at the same time.
class SyncHelper {
 public:
  SyncHelper() : thread_([this] { run(); }) {}
  SyncHelper(const SyncHelper&) = delete;
  SyncHelper& operator=(const SyncHelper&) = delete;
  ~SyncHelper() {
    quit_ = true;
    go_.release();
    thread_.join();
  }
  void start(int fd) {
    fd_ = fd;
    go_.release();
  }
  // The fsync's errno, 0 when it succeeded.
  int wait() {
    done_.acquire();
    return error_;
  }

 private:
  void run() {
    for (;;) {
      go_.acquire();
      if (quit_) return;
      error_ = ::fsync(fd_) == 0 ? 0 : errno;
      done_.release();
    }
  }

  std::binary_semaphore go_{0};
  std::binary_semaphore done_{0};
  int fd_ = -1;
  int error_ = 0;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once the rest is built
};

// `own` flushed here (fdatasync or fsync) while the helper fsyncs `other`;
// both are waited for, so that neither descriptor is closed under a flush.
void flushTogether(SyncHelper& helper, int own, bool ownDataOnly, int other,
                   const std::string& what) {
  helper.start(other);
  int ownError = (ownDataOnly ? ::fdatasync(own) : ::fsync(own)) == 0 ? 0 : errno;
  int otherError = helper.wait();
  if (ownError != 0 || otherError != 0)
    throw sysError("flushing " + what, ownError != 0 ? ownError : otherError);
}

void renameIn(int dir, const std::string& name) {
  if (::renameat(dir, (name + ".tmp").c_str(), dir, name.c_str()) != 0)
    throw sysError("renaming " + name + ".tmp");
}

// The data and record folders, open for the whole run: the files are made,
// renamed and removed relative to them, and they are what round 2 flushes.
struct Tree {
  int chunks;
  int meta;
};

void writeChunk(const Tree& t, SyncHelper& helper, const std::string& id,
                const std::vector<char>& body) {
  std::string data = id + ".dat";
  std::string record = id + ".json";
  Fd d = createIn(t.chunks, data + ".tmp");
  writeAll(d.fd(), body.data(), body.size(), data);
  Fd m = createIn(t.meta, record + ".tmp");
  std::string text = recordText(id, body.size());
  writeAll(m.fd(), text.data(), text.size(), record);
  flushTogether(helper, d.fd(), true, m.fd(), id);
  d.reset();
  m.reset();
  renameIn(t.chunks, data);
  renameIn(t.meta, record);
  flushTogether(helper, t.chunks, false, t.meta, "the folders after " + id);
}

std::string chunkId(int stream, uint64_t n) {
  return "floor-s" + std::to_string(stream) + "-" + std::to_string(n);
}

struct Stream {
  uint64_t started = 0;       // ids 0 .. started-1 may have files
  std::vector<double> times;  // seconds per chunk
  std::string error;
};

struct Shared {
  Clock::time_point deadline;
  uint64_t maxCount;
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> failed{false};
};

void runStream(int index, const Tree& t, const std::vector<char>& body, Shared& shared, Stream& s) {
  try {
    SyncHelper helper;
    while (!shared.failed.load() && Clock::now() < shared.deadline &&
           shared.taken.fetch_add(1) < shared.maxCount) {
      std::string id = chunkId(index, s.started++);
      auto t0 = Clock::now();
      writeChunk(t, helper, id, body);
      s.times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  } catch (const std::exception& e) {
    s.error = e.what();
    shared.failed = true;
  }
}

// Nearest rank, as bench/loadgen.py takes it; null when nothing was timed.
std::string percentileMs(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return "null";
  auto rank = static_cast<size_t>(std::ceil(q / 100 * static_cast<double>(sorted.size())));
  char out[32];
  std::snprintf(out, sizeof out, "%.3f", sorted[std::max<size_t>(rank, 1) - 1] * 1000);
  return out;
}

void removeIn(int dir, const std::string& name, std::string& error) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT && error.empty())
    error = "removing " + name + ": " + std::strerror(errno);
}

// Makes `path` when missing; says whether it did.
bool makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) throw sysError("making " + path);
  return false;
}

Fd openDir(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.fd() < 0) throw sysError("opening " + path);
  return f;
}

int run(const Options& o) {
  const std::string chunksPath = o.dir + "/chunks";
  const std::string metaPath = o.dir + "/meta";
  bool madeDir = makeDir(o.dir);
  bool madeChunks = makeDir(chunksPath);
  bool madeMeta = makeDir(metaPath);
  Fd chunks = openDir(chunksPath);
  Fd meta = openDir(metaPath);
  Tree t{chunks.fd(), meta.fd()};

  std::string error;
  std::vector<Stream> streams(o.streams);
  double seconds = 0;
  uint64_t bytes = 0;  // written by the sequential mode
  if (o.sequential > 0) {
    std::vector<char> buf = randomBytes(std::min<uint64_t>(o.sequential, kSequentialWrite));
    try {
      auto t0 = Clock::now();
      Fd f = createIn(t.chunks, kSequentialName);
      for (uint64_t left = o.sequential; left > 0;) {
        size_t n = std::min<uint64_t>(left, buf.size());
        writeAll(f.fd(), buf.data(), n, kSequentialName);
        left -= n;
      }
      if (::fdatasync(f.fd()) != 0) throw sysError("flushing " + std::string(kSequentialName));
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      bytes = o.sequential;
    } catch (const std::exception& e) {
      error = e.what();
    }
    removeIn(t.chunks, kSequentialName, error);
  } else {
    std::vector<char> body = randomBytes(o.size);
    Shared shared;
    shared.maxCount = o.maxCount;
    auto t0 = Clock::now();
    shared.deadline =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < o.streams; ++i)
      threads.emplace_back(runStream, i, std::cref(t), std::cref(body), std::ref(shared),
                           std::ref(streams[i]));
    for (auto& th : threads) th.join();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (int i = 0; i < o.streams; ++i) {
      if (error.empty()) error = streams[i].error;
      for (uint64_t n = 0; n < streams[i].started; ++n) {
        std::string id = chunkId(i, n);
        for (const char* suffix : {".dat", ".dat.tmp"}) removeIn(t.chunks, id + suffix, error);
        for (const char* suffix : {".json", ".json.tmp"}) removeIn(t.meta, id + suffix, error);
      }
    }
  }
  if ((::fsync(t.chunks) != 0 || ::fsync(t.meta) != 0) && error.empty())
    error = sysError("flushing the folders after the removals").what();
  chunks.reset();
  meta.reset();
  // Folders this run made go too; whatever else is in them keeps them.
  if (madeMeta) ::rmdir(metaPath.c_str());
  if (madeChunks) ::rmdir(chunksPath.c_str());
  if (madeDir) ::rmdir(o.dir.c_str());

  if (!error.empty()) {
    std::fprintf(stderr, "brindlebox-durable-floor: %s\n", error.c_str());
    return 1;
  }
  if (o.sequential > 0) {
    std::printf("{\"bytes\": %llu, \"seconds\": %.3f, \"mb_per_s\": %.1f}\n",
                static_cast<unsigned long long>(bytes), seconds,
                static_cast<double>(bytes) / seconds / 1e6);
    return 0;
  }
  std::vector<double> times;
  for (const Stream& s : streams) times.insert(times.end(), s.times.begin(), s.times.end());
  std::sort(times.begin(), times.end());
  bytes = times.size() * o.size;
  std::printf(
      "{\"chunks\": %zu, \"bytes\": %llu, \"seconds\": %.3f, \"mb_per_s\": %.1f, "
      "\"p50_ms\": %s, \"p99_ms\": %s}\n",
      times.size(), static_cast<unsigned long long>(bytes), seconds,
      static_cast<double>(bytes) / seconds / 1e6, percentileMs(times, 50).c_str(),
      percentileMs(times, 99).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brindlebox-durable-floor: %s\n", e.what());
    return 1;
  }
}
