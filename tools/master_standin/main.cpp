// A stand-in for the master node, for trying storage nodes on one machine.
//
// It answers GET /health, POST /internal/node/register and
// POST /internal/node/heartbeat with 200 and an envelope, remembers every
// node it has heard of with its latest figures (GET /nodes lists them), and
// prints one line per registration and heartbeat. It places and replicates
// nothing: it is not a master.
//
//   brindlebox-master-standin -listen 127.0.0.1:9000
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/json_io.h"
#include "api/models.h"
#include "common/format.h"
#include "common/json.h"
#include "net/http_server.h"
#include "net/serve_mux.h"
#include "node/master_bodies.h"

namespace {

using namespace bx;

// Registration fills the host, port and capacity, and heartbeats fill the rest. A node that has
// only sent heartbeats is therefore listed with an empty host and port 0.
struct NodeState {
  std::string Host;
  int64_t Port = 0;
  int64_t Capacity = 0;
  int64_t UsedSpace = 0;
  int64_t AvailableSpace = 0;
  int64_t ChunkCount = 0;
  int64_t Heartbeats = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("host", &NodeState::Host), json::Field("port", &NodeState::Port),
                      json::Field("capacity", &NodeState::Capacity),
                      json::Field("used_space", &NodeState::UsedSpace),
                      json::Field("available_space", &NodeState::AvailableSpace),
                      json::Field("chunk_count", &NodeState::ChunkCount),
                      json::Field("heartbeats", &NodeState::Heartbeats));
};

// One mutex guards the map. Updates also print while holding it, so the printed lines come out in
// the order in which the map changed.
class Registry {
 public:
  void Register(const node::NodeRegisterRequest& req) {
    std::lock_guard lock(mu_);
    // The subscript creates the entry on first contact. A node that registers again gets its
    // address and capacity overwritten but keeps its usage figures and heartbeat count.
    NodeState& n = nodes_[req.NodeID];
    n.Host = req.Host;
    n.Port = req.Port;
    n.Capacity = req.Capacity;
    Print(Format("register  node=%s addr=%s:%d capacity=%d version=%s", req.NodeID, req.Host,
                 req.Port, req.Capacity, req.Version));
  }

  void Heartbeat(const node::HeartbeatRequest& req) {
    std::lock_guard lock(mu_);
    NodeState& n = nodes_[req.NodeID];
    n.UsedSpace = req.UsedSpace;
    n.AvailableSpace = req.AvailableSpace;
    n.ChunkCount = req.ChunkCount;
    ++n.Heartbeats;
    Print(Format("heartbeat node=%s used=%d available=%d chunks=%d status=%s", req.NodeID,
                 req.UsedSpace, req.AvailableSpace, req.ChunkCount, req.Status));
  }

  // Returns a copy, so the caller can encode it as JSON after the lock is released and without
  // holding up heartbeats.
  std::map<std::string, NodeState> Snapshot() {
    std::lock_guard lock(mu_);
    return nodes_;
  }

 private:
  // The line is put together first and written in one call, then flushed so that it shows up at
  // once even when stdout is a pipe or a file.
  static void Print(const std::string& line) {
    std::string out = "[master] " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  std::mutex mu_;
  std::map<std::string, NodeState> nodes_;
};

// Shared front of the two POST endpoints: a wrong method gets 405, an unreadable body 400, and in
// both cases `use` is not called. The success reply goes out after `use` returns, so the registry
// already holds the data when the node sees the 200. Callers name Body explicitly because it
// cannot be deduced from a lambda.
template <class Body>
void Accept(net::ResponseWriter& w, net::Request& r, const std::function<void(const Body&)>& use) {
  if (r.Method != "POST") {
    api::WriteJSON(w, 405, api::NewErrorResponse(405, "方法不允许"));
    return;
  }
  Body body;
  if (Error err = api::ReadJSON(r, body); err.Failed()) {
    api::WriteJSON(w, 400, api::NewErrorResponse(400, "请求参数错误"));
    return;
  }
  use(body);
  api::WriteJSON(w, 200,
                 api::NewSuccessResponse(std::map<std::string, std::string>{{"status", "ok"}}));
}

std::string ListenFlag(int argc, char** argv) {
  std::string listen = "127.0.0.1:9000";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A trailing "-listen" without a value fails this test and the two below, so it ends in the
    // usage message and exit status 2. When the flag is repeated, the last one wins.
    if ((a == "-listen" || a == "--listen") && i + 1 < argc)
      listen = argv[++i];
    else if (a.starts_with("-listen="))
      listen = std::string(a.substr(8));
    else if (a.starts_with("--listen="))
      listen = std::string(a.substr(9));
    else {
      std::fprintf(stderr, "usage: %s [-listen host:port]\n", argv[0]);
      std::exit(2);
    }
  }
  return listen;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = ListenFlag(argc, argv);
  Registry registry;
  // The handlers hold references to the registry and the mux, so both are declared before the
  // server and outlive it.
  net::ServeMux mux;
  (void)mux.Handle("/health", [](net::ResponseWriter& w, net::Request&) {
    api::WriteJSON(w, 200,
                   std::map<std::string, std::string>{{"service", "brindlebox-master-standin"},
                                                      {"status", "healthy"}});
  });
  (void)mux.Handle("/internal/node/register", [&](net::ResponseWriter& w, net::Request& r) {
    Accept<node::NodeRegisterRequest>(
        w, r, [&](const node::NodeRegisterRequest& b) { registry.Register(b); });
  });
  (void)mux.Handle("/internal/node/heartbeat", [&](net::ResponseWriter& w, net::Request& r) {
    Accept<node::HeartbeatRequest>(w, r,
                                   [&](const node::HeartbeatRequest& b) { registry.Heartbeat(b); });
  });
  (void)mux.Handle("/nodes", [&](net::ResponseWriter& w, net::Request&) {
    api::WriteJSON(w, 200, api::NewSuccessResponse(registry.Snapshot()));
  });

  net::HttpServer server(listen,
                         [&mux](net::ResponseWriter& w, net::Request& r) { mux.ServeHTTP(w, r); });
  // Listening is a separate step from serving, so a failure is reported here and the "listening"
  // line is printed only after success.
  auto port = server.Listen();
  if (!port) {
    std::fprintf(stderr, "[master] %s\n", port.error().Text().c_str());
    return 1;
  }
  std::printf("[master] stand-in master listening on %s\n", listen.c_str());
  std::fflush(stdout);

  // SIGINT/SIGTERM end the process through a waiting thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The signals must be blocked before the waiter starts, because a new thread inherits the mask
  // and sigwait needs them blocked. Otherwise their default action could kill the process before
  // Shutdown runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  });
  Error err = server.Serve();
  waiter.join();
  // A server-closed result counts as a normal stop and leads to exit status 0.
  if (err.Failed() && !net::IsServerClosed(err)) {
    std::fprintf(stderr, "[master] %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("[master] stopped\n");
  return 0;
}
