#include "testing/node_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace bx::testing {

namespace {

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

// Connects to an IPv4 or IPv6 address given as digits ("127.0.0.1", "::1").
int Connect(const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); ip.find(':') != std::string::npos) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) return -1;
    len = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) return -1;
    len = sizeof *v4;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes a chunked body; returns false when it is incomplete.
bool Dechunk(const std::string& in, std::string& out) {
  size_t pos = 0;
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    size_t size = std::strtoul(in.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return true;
    if (in.size() < pos + size + 2) return false;
    out.append(in, pos, size);
    pos += size + 2;
  }
}

}  // namespace

int FreePortPair() {
  // Below the kernel's ephemeral range: a port from that range, free now,
  // may become the local end of some other test's connection before the
  // node binds it.
  int ephemeral_low = 32768;
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> ephemeral_low;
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

HttpReply HttpCall(int port, const std::string& method, const std::string& target,
                   const std::string& body, const std::map<std::string, std::string>& headers,
                   std::chrono::milliseconds timeout) {
  return HttpCallAt("127.0.0.1", port, method, target, body, headers, timeout);
}

HttpReply HttpCallAt(const std::string& ip, int port, const std::string& method,
                     const std::string& target, const std::string& body,
                     const std::map<std::string, std::string>& headers,
                     std::chrono::milliseconds timeout) {
  HttpReply reply;
  int fd = Connect(ip, port);
  if (fd < 0) return reply;
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[Lower(line.substr(0, colon))] = value;
    }
    pos = eol + 2;
  }
  std::string rest = raw.substr(head_end + 4);
  if (Lower(reply.headers["transfer-encoding"]) == "chunked") {
    reply.ok = Dechunk(rest, reply.body);
  } else {
    reply.body = rest;
    auto cl = reply.headers.find("content-length");
    reply.ok = cl == reply.headers.end() || std::stoull(cl->second) == rest.size();
  }
  return reply;
}

NodeHarness::NodeHarness(int masterPort, const std::string& extra) : port_(FreePortPair()) {
  std::string ini = "[node]\ntype = storage\nid = node-e2e\nlisten_host = 127.0.0.1\n";
  ini += "listen_port = " + std::to_string(port_) + "\n";
  ini += "data_dir = " + dataDir() + "\nlog_dir = " + dir_.Join("logs") + "\n";
  ini += "[storage]\nchunk_dir =\nmaster_host = 127.0.0.1\n";
  ini += "master_port = " + std::to_string(masterPort) + "\n";
  ini += "capacity = 1000000\nheartbeat_interval = 1\n";
  ini += "[log]\nlevel = debug\n";
  ini += extra;
  WriteAll(configPath(), ini);
}

std::unique_ptr<Process> NodeHarness::Start(std::vector<std::string> args) {
  SpawnOptions opts;
  opts.args = {"-config", configPath()};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.cwd = dir_.path();
  return Process::Spawn(BinaryPath("brindlebox-storage"), opts);
}

bool NodeHarness::WaitHealthy(std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        HttpReply r = HttpCall(port_ + 1, "GET", "/health", "", {}, std::chrono::seconds(2));
        return r.status == 200;
      },
      timeout);
}

}  // namespace bx::testing
