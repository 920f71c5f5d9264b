// Soak load for a running storage node: for a given time, worker threads on
// keep-alive connections mix uploads, whole reads, range reads, checksums,
// deletes and status requests as fast as the node answers, and check every
// reply (content included). It reports the requests served, the errors
// (there must be none) and the node's resident memory at the start, after
// warm-up and at the end.
//
//   brindlebox-soak -port 9100 -pid 1234 -seconds 600 [-workers 8]
//
// Exit status 0 when there was no error and memory stayed flat, 1 otherwise.
// Once inlined (-O2), Asio's io_context trips GCC's -Wnull-dereference
// inside Boost's own code; the warning says nothing about this file.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/checksum.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The order must match kOpNames, which the summary indexes by these values. kOpCount sizes the
// counter array and is not an operation itself.
enum Op { kUpload, kRead, kRange, kChecksum, kDelete, kStatus, kOpCount };
constexpr const char* kOpNames[] = {"upload", "read", "range", "checksum", "delete", "status"};

struct Options {
  int port = 9100;
  // Zero means that memory is not measured and does not affect the exit status.
  int pid = 0;
  int seconds = 600;
  int workers = 8;
  // With chunks of at most 256 KiB this caps a worker at 16 MiB of stored data, or 128 MiB for the
  // default eight workers.
  size_t maxChunks = 64;  // live chunks per worker
};

// Shared by the workers and the reporting loop. The counters are atomic and need no lock; the
// mutex guards `printed` and the error output. An operation may take more than one request, so the
// two are counted apart.
struct Stats {
  std::atomic<uint64_t> ops[kOpCount] = {};
  std::atomic<uint64_t> requests{0};  // HTTP exchanges, replies received
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> bytesUp{0};
  std::atomic<uint64_t> bytesDown{0};
  std::mutex mu;
  int printed = 0;

  void Error(const std::string& what) {
    ++errors;
    std::lock_guard lock(mu);
    // Only the first 20 errors are printed, so a node that fails constantly does not flood the
    // terminal. The rest still count.
    if (printed++ < 20) std::fprintf(stderr, "soak: error: %s\n", what.c_str());
  }
  uint64_t Total() const {
    uint64_t n = 0;
    for (const auto& o : ops) n += o.load();
    return n;
  }
};

// Takes the resident size from the VmRSS line under /proc. Returns -1 when the file cannot be
// opened or has no such line, for example because the process is gone.
long RssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the label; atol then passes over the padding and stops before
    // the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The bytes of chunk `id`: a function of its name and size, so any reader can
// check them without keeping a copy.
std::string ChunkData(const std::string& id, size_t size) {
  // The seed only has to be the same within this run, since the process that checks the bytes also
  // made them.
  std::mt19937_64 rng(std::hash<std::string>{}(id));
  std::string s(size, '\0');
  // Each draw supplies eight bytes, lowest first. For a size of 10 the second draw fills only two,
  // which the inner bound ensures.
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < size; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// One blocking connection, used by a single worker and therefore without a lock. io_ is declared
// before sock_ because the socket is built from it.
class Client {
 public:
  Client(int port, std::atomic<uint64_t>& served) : port_(port), served_(served), sock_(io_) {}

  // One request on the kept-alive connection, reconnecting when the node
  // closed it. False when no reply came.
  bool Do(http::verb method, const std::string& target, std::string body, const std::string& range,
          http::response<http::string_body>& res) {
    // A closed connection may show only when it is used, so a failed write or read gets one more
    // attempt on a new socket. A failed connect returns at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      boost::system::error_code ec;
      if (!sock_.is_open()) {
        sock_.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
            ec);
        if (ec) return false;
      }
      http::request<http::string_body> req{method, target, 11};
      req.set(http::field::host, "127.0.0.1");
      if (!range.empty()) req.set(http::field::range, range);
      // Copied rather than moved, because the second attempt needs the body again.
      req.body() = body;
      req.prepare_payload();
      http::write(sock_, req, ec);
      if (!ec) {
        // Drops bytes left over from an earlier reply that failed midway, which would otherwise be
        // parsed as the start of this one.
        buf_.clear();
        http::response_parser<http::string_body> p;
        // Lifts the parser's default limit on body size.
        p.body_limit(boost::none);
        http::read(sock_, buf_, p, ec);
        if (!ec) {
          ++served_;
          res = p.release();
          // Closing here makes the next call reconnect right away instead of spending its first
          // attempt on a dead connection.
          if (!res.keep_alive()) sock_.close();
          return true;
        }
      }
      // A kept-alive connection the node closed in between: try once more.
      sock_.close(ec);
    }
    return false;
  }

 private:
  int port_;
  std::atomic<uint64_t>& served_;
  asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// Each worker has its own client, generator and list of live chunks, and shares only the counters
// and the stop flag. Chunk ids contain the worker number, so no worker deletes another's chunk and
// each knows what the node should hold without any locking.
void Worker(int w, const Options& opt, Stats& st, const std::atomic<bool>& stop) {
  Client c(opt.port, st.requests);
  // Seeded from the worker number, so workers follow different sequences that repeat from run to
  // run.
  std::mt19937 rng(static_cast<uint32_t>(w) * 2654435761u + 7);
  struct Chunk {
    std::string id;
    size_t size;
  };
  std::vector<Chunk> live;
  uint64_t serial = 0;
  http::response<http::string_body> res;
  // Needs a non-empty list, as the modulus would otherwise be zero; the checks after the roll
  // ensure that.
  auto pick = [&]() -> Chunk& { return live[rng() % live.size()]; };
  auto fail = [&](const std::string& what) {
    st.Error("worker " + std::to_string(w) + ": " + what);
  };

  while (!stop) {
    int roll = static_cast<int>(rng() % 100);
    // The thresholds give 25% uploads, 25% reads, 20% ranges, 8% checksums, 12% deletes and 10%
    // status requests. Uploads outnumber deletes, so the list tends to grow to its cap.
    Op op = roll < 25   ? kUpload
            : roll < 50 ? kRead
            : roll < 70 ? kRange
            : roll < 78 ? kChecksum
            : roll < 90 ? kDelete
                        : kStatus;
    // With nothing stored, anything but a status request becomes an upload. At the cap an upload
    // becomes a delete, which keeps the list bounded.
    if (live.empty() && op != kStatus) op = kUpload;
    if (op == kUpload && live.size() >= opt.maxChunks) op = kDelete;

    switch (op) {
      case kUpload: {
        Chunk ch{"soak-" + std::to_string(w) + "-" + std::to_string(serial++),
                 1 + static_cast<size_t>(rng() % (256 * 1024))};
        std::string data = ChunkData(ch.id, ch.size);
        // serial has already moved on, so chunk "soak-0-0" is sent with index 1. The reply must
        // carry the SHA-256 of the data as well as status 200.
        std::string target = "/internal/chunk/write?chunk_id=" + ch.id + "&file_id=f" +
                             std::to_string(w) + "&index=" + std::to_string(serial);
        if (!c.Do(http::verb::post, target, data, "", res)) {
          fail("upload " + ch.id + ": no reply");
        } else if (res.result_int() != 200 ||
                   res.body().find(bx::Sha256Hex(data)) == std::string::npos) {
          fail("upload " + ch.id + ": " + std::to_string(res.result_int()) + " " + res.body());
        } else {
          // Recorded only after a confirmed upload, so later operations do not expect a chunk the
          // node refused.
          live.push_back(ch);
          st.bytesUp += ch.size;
        }
        break;
      }
      case kRead: {
        Chunk& ch = pick();
        if (!c.Do(http::verb::get, "/internal/chunk/read/" + ch.id, "", "", res)) {
          fail("read " + ch.id + ": no reply");
        } else if (res.result_int() != 200 || res.body() != ChunkData(ch.id, ch.size)) {
          fail("read " + ch.id + ": status " + std::to_string(res.result_int()) + ", " +
               std::to_string(res.body().size()) + " of " + std::to_string(ch.size) + " bytes");
        } else {
          st.bytesDown += res.body().size();
        }
        break;
      }
      case kRange: {
        Chunk& ch = pick();
        // The size is at least 1, so neither modulus is zero. For size 100 and start 40, the
        // length is 1 to 60, and 60 gives "bytes=40-99", as the end of an HTTP range is inclusive.
        // The reply must be 206; a 200 with the whole chunk is an error.
        size_t start = rng() % ch.size;
        size_t len = 1 + rng() % (ch.size - start);
        std::string range =
            "bytes=" + std::to_string(start) + "-" + std::to_string(start + len - 1);
        std::string want = ChunkData(ch.id, ch.size).substr(start, len);
        if (!c.Do(http::verb::get, "/internal/chunk/read/" + ch.id, "", range, res)) {
          fail("range " + ch.id + ": no reply");
        } else if (res.result_int() != 206 || res.body() != want) {
          fail("range " + ch.id + " " + range + ": status " + std::to_string(res.result_int()));
        } else {
          st.bytesDown += len;
        }
        break;
      }
      case kStatus: {
        if (!c.Do(http::verb::get, "/internal/status", "", "", res)) {
          fail("status: no reply");
        } else if (res.result_int() != 200 ||
                   res.body().find("\"chunk_count\":") == std::string::npos) {
          fail("status: " + std::to_string(res.result_int()) + " " + res.body());
        }
        break;
      }
      case kChecksum: {
        Chunk& ch = pick();
        if (!c.Do(http::verb::get, "/internal/chunk/checksum/" + ch.id, "", "", res)) {
          fail("checksum " + ch.id + ": no reply");
        } else if (res.result_int() != 200 ||
                   res.body().find(bx::Sha256Hex(ChunkData(ch.id, ch.size))) == std::string::npos) {
          fail("checksum " + ch.id + ": " + std::to_string(res.result_int()) + " " + res.body());
        }
        break;
      }
      case kDelete: {
        size_t i = rng() % live.size();
        // Copied because the slot is overwritten next. Moving the last element into the gap avoids
        // shifting the others, and order does not matter here. The chunk leaves the list before
        // the request, so it is not picked again even if the delete fails.
        Chunk ch = live[i];
        live[i] = live.back();
        live.pop_back();
        // A successful delete is followed by a read that must return 404, so this operation
        // normally takes two requests.
        if (!c.Do(http::verb::delete_, "/internal/chunk/delete/" + ch.id, "", "", res)) {
          fail("delete " + ch.id + ": no reply");
        } else if (res.result_int() != 200) {
          fail("delete " + ch.id + ": " + std::to_string(res.result_int()) + " " + res.body());
        } else if (!c.Do(http::verb::get, "/internal/chunk/read/" + ch.id, "", "", res) ||
                   res.result_int() != 404) {
          fail("read after delete " + ch.id + ": " + std::to_string(res.result_int()));
        }
        break;
      }
      case kOpCount:
        break;
    }
    // Counts failed operations too.
    ++st.ops[op];
  }
  // Leave the store as found.
  for (const Chunk& ch : live)
    c.Do(http::verb::delete_, "/internal/chunk/delete/" + ch.id, "", "", res);
}

// Reads flags and values in pairs. A flag without a value is skipped by the loop but makes argc
// even, which the return rejects; "-port 9100" gives an argc of 3. Text that is not a number
// becomes 0, which the range checks refuse, except for -pid, where 0 turns measuring off.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "-port") {
      o.port = v;
    } else if (k == "-pid") {
      o.pid = v;
    } else if (k == "-seconds") {
      o.seconds = v;
    } else if (k == "-workers") {
      o.workers = v;
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.port > 0 && o.seconds > 0 && o.workers > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    std::fprintf(stderr, "usage: %s -port P [-pid node-pid] [-seconds N] [-workers W]\n", argv[0]);
    return 2;
  }
  Stats st;
  std::atomic<bool> stop{false};
  const long rssStart = opt.pid ? RssKiB(opt.pid) : -1;
  const auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < opt.workers; ++w) {
    // w is captured by value because the loop changes it while the threads start.
    workers.emplace_back([&, w] { Worker(w, opt, st, stop); });
  }
  // Warm-up: the first tenth of the run (at most a minute) lets allocator
  // pools and caches reach their working size.
  const auto warm =
      std::min<Clock::duration>(std::chrono::seconds(opt.seconds) / 10, std::chrono::seconds(60));
  // Stays -1 until the first sample past the warm-up. A run of 600 seconds warms up for 60; one
  // under 10 seconds divides down to zero and uses the first sample.
  long rssWarm = -1;
  long rssPeak = 0;
  uint64_t lastTotal = 0;
  auto lastReport = t0;
  while (Clock::now() - t0 < std::chrono::seconds(opt.seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    long rss = opt.pid ? RssKiB(opt.pid) : -1;
    // The peak comes from samples about 250 ms apart, so a shorter spike can be missed.
    rssPeak = std::max(rssPeak, rss);
    if (rssWarm < 0 && Clock::now() - t0 >= warm) rssWarm = rss;
    if (Clock::now() - lastReport >= std::chrono::seconds(30)) {
      uint64_t total = st.requests.load();
      // Divides by the time actually passed, since the polling overshoots the 30 seconds a little.
      double secs = std::chrono::duration<double>(Clock::now() - lastReport).count();
      std::printf("soak: %4llds  %10llu requests  %8.0f req/s  errors %llu  node RSS %ld KiB\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()),
                  static_cast<unsigned long long>(total),
                  static_cast<double>(total - lastTotal) / secs,
                  static_cast<unsigned long long>(st.errors.load()), rss);
      std::fflush(stdout);
      lastTotal = total;
      lastReport = Clock::now();
    }
  }
  // Memory, time and request count are taken before the workers are told to stop, so the final
  // deletes do not distort the figures.
  const long rssEnd = opt.pid ? RssKiB(opt.pid) : -1;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t served = st.requests.load();
  const uint64_t total = st.Total();
  stop = true;
  // The workers finish their operation under way and delete what they left.
  for (std::thread& t : workers) t.join();

  std::printf("\nsoak summary: %.0f s, %d workers\n", secs, opt.workers);
  std::printf("  requests served: %llu (%.0f req/s) in %llu operations:\n",
              static_cast<unsigned long long>(served), static_cast<double>(served) / secs,
              static_cast<unsigned long long>(total));
  for (int i = 0; i < kOpCount; ++i) {
    std::printf("    %-9s %llu\n", kOpNames[i], static_cast<unsigned long long>(st.ops[i].load()));
  }
  // The shift by 20 turns bytes into whole MiB, rounding down.
  std::printf("  bytes uploaded: %llu MiB, downloaded: %llu MiB\n",
              static_cast<unsigned long long>(st.bytesUp.load() >> 20),
              static_cast<unsigned long long>(st.bytesDown.load() >> 20));
  std::printf("  errors: %llu\n", static_cast<unsigned long long>(st.errors.load()));
  bool flat = true;
  if (opt.pid) {
    std::printf("  node RSS: start %ld KiB, after warm-up %ld KiB, end %ld KiB, peak %ld KiB\n",
                rssStart, rssWarm, rssEnd, rssPeak);
    // Flat: the end within a quarter (or 16 MiB) of the warmed-up figure.
    long allowed = std::max(rssWarm + rssWarm / 4, rssWarm + 16 * 1024);
    // From 40960 KiB after warm-up, a quarter adds 10240 but 16 MiB adds 16384, so up to 57344
    // passes; above 64 MiB the quarter is the larger allowance. A missing reading is -1 and fails,
    // so a node that died does not count as flat.
    flat = rssWarm > 0 && rssEnd > 0 && rssEnd <= allowed;
    std::printf("  memory: %s\n", flat ? "flat" : "GREW");
  }
  // Without a pid `flat` is still true, and the errors alone decide.
  return st.errors.load() == 0 && flat ? 0 : 1;
}
