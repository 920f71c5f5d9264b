// Whole HTTP requests against the node's API stack: an in-process HttpServer
// on loopback with the internal router and the chunk handlers over a scratch
// store, as the node assembles them. The first input byte picks the plain
// server or the one with token, allow list and size limit; the rest is sent
// over a fresh connection, which is then half-closed.
//
// Properties: the server answers with well-formed status lines only and
// closes the connection within a bounded time once the client has finished
// sending; connections do not leak sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/chunk_handler.h"
#include "api/middleware.h"
#include "api/router.h"
#include "fuzz_util.h"
#include "net/http_server.h"
#include "storage/chunk_store.h"

namespace {

using namespace bx;
using Clock = std::chrono::steady_clock;

// Client connections come from 127.0.0.1 up to 127.0.0.<this>.
constexpr int kSourceAddresses = 17;

struct Node {
  std::shared_ptr<storage::ChunkStore> store;
  std::unique_ptr<api::StorageHTTPHandler> api;
  std::unique_ptr<net::HttpServer> plain;
  std::unique_ptr<net::HttpServer> secured;
  uint16_t plainPort = 0;
  uint16_t securedPort = 0;
  std::thread plainThread;
  std::thread securedThread;
};

net::ServerOptions NodeOptions() {
  net::ServerOptions o;
  o.ReadTimeout = std::chrono::seconds(30);
  o.WriteTimeout = std::chrono::seconds(600);
  o.IdleTimeout = std::chrono::seconds(60);
  o.Threads = 2;
  return o;
}

Node& TheNode() {
  static Node* node = [] {
    auto* n = new Node;
    n->store = storage::NewChunkStore(fuzz::ScratchDir() + "/store", 1 << 20,
                                      {.SyncWrites = false});  // fuzzing parsers, not disks
    BX_FUZZ_CHECK(!n->store->Init().Failed());
    n->api = std::make_unique<api::StorageHTTPHandler>(n->store);

    api::Router plain = api::BuildInternalRouter();
    n->api->RegisterRoutes(plain);
    n->plain =
        std::make_unique<net::HttpServer>("127.0.0.1:0", plain.BuildHandler(), NodeOptions());

    api::Router secured = api::BuildInternalRouter();
    secured.Use(api::AuthMiddleware("fuzz-token"));
    // Every source address but the last is allowed.
    std::vector<std::string> allowed;
    for (int i = 1; i < kSourceAddresses; ++i) allowed.push_back("127.0.0." + std::to_string(i));
    secured.Use(api::IPWhitelistMiddleware(allowed));
    secured.Use(api::RequestSizeLimitMiddleware(4096));
    n->api->RegisterRoutes(secured);
    n->secured =
        std::make_unique<net::HttpServer>("127.0.0.1:0", secured.BuildHandler(), NodeOptions());

    auto p1 = n->plain->Listen();
    auto p2 = n->secured->Listen();
    BX_FUZZ_CHECK(p1.has_value() && p2.has_value());
    n->plainPort = *p1;
    n->securedPort = *p2;
    n->plainThread = std::thread([n] { (void)n->plain->Serve(); });
    n->securedThread = std::thread([n] { (void)n->secured->Serve(); });
    return n;
  }();
  return *node;
}

// Open sockets of this process: the two listeners plus whatever connections
// are still open. (Other descriptors come and go with libFuzzer itself, for
// example the pipes to the symbolizer.)
int OpenSockets() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("socket:")) ++count;
  }
  ::closedir(d);
  return count;
}

// A hang leaves the stacks of every thread and the process's sockets in
// hang-<pid>.txt (in the working directory) before the run stops.
void DumpHang() {
  std::string pid = std::to_string(::getpid());
  std::string cmd = "{ ss -tanpe | grep -E 'State|pid=" + pid + ",'; gdb -p " + pid +
                    " -batch -ex 'thread apply all bt' 2>&1; } > hang-" + pid + ".txt 2>&1";
  (void)std::system(cmd.c_str());
}

// Sends `data`, half-closes, and reads until the server closes. Returns what
// came back; aborts when the server keeps the connection open too long.
std::string Exchange(uint16_t port, std::string_view data) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  BX_FUZZ_CHECK(fd >= 0);
  // This side sends the first FIN, so each exchange leaves a TIME_WAIT
  // behind for a minute. Spreading the exchanges over several loopback
  // source addresses keeps a thousand a second from using up the ephemeral
  // ports of one address.
  static unsigned next = 0;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + next++ % kSourceAddresses);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  BX_FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's alarm signal (its -timeout watch) interrupts system calls;
  // an interrupted connect goes on in the background.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) {
      pollfd w{fd, POLLOUT, 0};
      while (::poll(&w, 1, 10000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0 && err != EINTR) {
      std::fprintf(stderr, "connect to the server: %s\n", std::strerror(err));
      std::abort();
    }
  }

  std::string got;
  size_t sent = 0;
  bool half_closed = false;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  char buf[16384];
  for (;;) {
    if (!half_closed && sent == data.size()) {
      ::shutdown(fd, SHUT_WR);
      half_closed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (half_closed ? 0 : POLLOUT)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      std::fprintf(stderr, "server kept the connection open after the request ended\n");
      DumpHang();
      std::abort();
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // closed (or reset after a refusal)
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The server closed while we were sending: it refused the request.
        sent = data.size();
      } else {
        sent += static_cast<size_t>(n);
      }
    }
  }
  ::close(fd);
  return got;
}

void CheckReplies(std::string_view got) {
  // Every reply starts with a status line; bodies are not scanned, so only
  // the first reply is checked strictly.
  if (got.empty()) return;
  BX_FUZZ_CHECK(got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "));
  BX_FUZZ_CHECK(got.size() >= 12);
  int status = (got[9] - '0') * 100 + (got[10] - '0') * 10 + (got[11] - '0');
  BX_FUZZ_CHECK(status >= 100 && status < 600);
  BX_FUZZ_CHECK(got.find("\r\n\r\n") != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  (void)TheNode();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Node& node = TheNode();
  static const int baseline = OpenSockets();
  static uint64_t runs = 0;

  uint16_t port = (data[0] & 1) ? node.securedPort : node.plainPort;
  std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckReplies(Exchange(port, request));

  // Keep the scratch store small over a long run.
  if (node.store->GetChunkCount() > 0) {
    auto list = node.store->ListChunks();
    for (const auto& meta : *list) (void)node.store->DeleteChunk(meta->ChunkID);
  }
  // Every connection has been closed by both sides; the server's sockets
  // come back to the two listeners.
  if (++runs % 1000 == 0) {
    auto until = Clock::now() + std::chrono::seconds(10);
    while (OpenSockets() > baseline && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (OpenSockets() > baseline) {
      std::fprintf(stderr, "sockets: %d open, %d at start\n", OpenSockets(), baseline);
      std::abort();
    }
  }
  return 0;
}
