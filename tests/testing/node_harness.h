// Running a whole storage node in a test: a temporary folder with its own
// configuration, two free loopback ports (API and health) and a fake master.
// The tests speak to the node with HttpCall (testing/http_call.h).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/process.h"
#include "testing/test_util.h"

namespace bx::testing {

// A port P such that P and P+1 are both free on 127.0.0.1 right now, taken
// from below the ephemeral range so that no outgoing connection takes it.
int FreePortPair();

// A node's folder, configuration file and ports. The INI text gets the
// node's own sections; `extra` lines are appended to the file as given.
class NodeHarness {
 public:
  explicit NodeHarness(int masterPort, const std::string& extra = "");

  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  std::string configPath() const { return dir_.Join("node.ini"); }
  std::string dataDir() const { return dir_.Join("data"); }

  // Starts the node with -config and the given extra arguments, and the
  // given "NAME=value" entries added to its environment.
  std::unique_ptr<Process> Start(std::vector<std::string> args = {},
                                 std::vector<std::string> env = {});
  // Waits until the node's health port answers (bounded); false otherwise.
  bool WaitHealthy(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir dir_;
  int port_;
};

}  // namespace bx::testing
