/*
 * Prepares a storage node for a test and launches it. The constructor picks the ports and writes
 * the configuration file, Start runs the binary on that file, and WaitHealthy polls until the node
 * answers. FreePortPair only probes ports and reserves nothing, so another process can still take
 * one before the node binds it.
 */
#include "testing/node_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testing/http_call.h"

namespace bx::testing {

namespace {

// Tries a real bind and closes the socket at once; a failure to create the socket counts as not
// free.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePortPair() {
  // Below the kernel's ephemeral range: a port from that range, free now,
  // may become the local end of some other test's connection before the
  // node binds it.
  int ephemeral_low = 32768;
  // The file holds the low and high ends of the range, and only the first number is read. If it
  // cannot be opened, 32768 stays.
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> ephemeral_low;
  // Leaves room for the second port: with 32768 the highest p is 32766, so p + 1 is 32767, still
  // below the range.
  int high = ephemeral_low - 2;
  if (high < 12000) high = 60000;  // an odd range: take our chances
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> dist(10000, high);
  for (int i = 0; i < 1000; ++i) {
    int p = dist(rng);
    if (PortFree(p) && PortFree(p + 1)) return p;
  }
  throw std::runtime_error("no free port pair");
}

NodeHarness::NodeHarness(int masterPort, const std::string& extra) : port_(FreePortPair()) {
  std::string ini = "[node]\ntype = storage\nid = node-e2e\nlisten_host = 127.0.0.1\n";
  ini += "listen_port = " + std::to_string(port_) + "\n";
  ini += "data_dir = " + dataDir() + "\nlog_dir = " + dir_.Join("logs") + "\n";
  ini += "[storage]\nchunk_dir =\nmaster_host = 127.0.0.1\n";
  ini += "master_port = " + std::to_string(masterPort) + "\n";
  ini += "capacity = 1000000\nheartbeat_interval = 1\n";
  ini += "[log]\nlevel = debug\n";
  // Appended after the [log] section, so extra lines that belong elsewhere must bring their own
  // section header.
  ini += extra;
  WriteAll(configPath(), ini);
}

std::unique_ptr<Process> NodeHarness::Start(std::vector<std::string> args,
                                            std::vector<std::string> env) {
  SpawnOptions opts;
  opts.args = {"-config", configPath()};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.env = std::move(env);
  opts.cwd = dir_.path();
  return Process::Spawn(BinaryPath("brindlebox-storage"), opts);
}

bool NodeHarness::WaitHealthy(std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        // The health port is the second of the pair. A refused connection gives status 0, which
        // simply leads to another try.
        HttpReply r = HttpCall(port_ + 1, "GET", "/health", "", {}, std::chrono::seconds(2));
        return r.status == 200;
      },
      timeout);
}

}  // namespace bx::testing
