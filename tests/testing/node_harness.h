// Running a whole storage node in a test: a temporary folder with its own
// configuration, two free loopback ports (API and health) and a fake master,
// plus a tiny blocking HTTP client that speaks to the node over loopback.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "testing/fake_http_server.h"
#include "testing/process.h"
#include "testing/test_util.h"

namespace bx::testing {

// A port P such that P and P+1 are both free on 127.0.0.1 right now, taken
// from below the ephemeral range so that no outgoing connection takes it.
int FreePortPair();

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool ok = false;  // a complete reply arrived
};

// Sends one request with "Connection: close" and reads the reply to the end
// (bounded by `timeout`).
HttpReply HttpCall(int port, const std::string& method, const std::string& target,
                   const std::string& body = "",
                   const std::map<std::string, std::string>& headers = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The same to an IPv4 or IPv6 loopback address given as digits ("::1").
HttpReply HttpCallAt(const std::string& ip, int port, const std::string& method,
                     const std::string& target, const std::string& body = "",
                     const std::map<std::string, std::string>& headers = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A node's folder, configuration file and ports. The INI text gets the
// node's own sections; `extra` lines are appended to the file as given.
class NodeHarness {
 public:
  explicit NodeHarness(int masterPort, const std::string& extra = "");

  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  std::string configPath() const { return dir_.Join("node.ini"); }
  std::string dataDir() const { return dir_.Join("data"); }

  // Starts the node with -config and the given extra arguments.
  std::unique_ptr<Process> Start(std::vector<std::string> args = {});
  // Waits until the node's health port answers (bounded); false otherwise.
  bool WaitHealthy(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir dir_;
  int port_;
};

}  // namespace bx::testing
