// Registration of this node with the master node: one request at start and
// a local flag that says whether the master accepted it.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/rwlock.h"
#include "net/http_client.h"

namespace bx::node {

class NodeRegistrar {
 public:
  // Whole-request time limit of the registration call.
  static constexpr std::chrono::seconds kRequestTimeout{10};

  NodeRegistrar(std::string nodeID, std::string nodeHost, int64_t nodePort, std::string masterURL,
                int64_t capacity);

  // Sends one registration request (a second call sends a second one).
  // Success only on status 200, which sets the registered flag.
  Error Register();
  // Clears the flag locally; no request goes to the master. Always succeeds.
  Error Unregister();
  bool IsRegistered();

 private:
  const std::string nodeID_;
  const std::string nodeHost_;
  const int64_t nodePort_;
  const std::string masterURL_;
  const int64_t capacity_;
  net::HttpClient client_;
  bool registered_ = false;
  // Held across the whole registration request.
  RWLock mutex_;
};

}  // namespace bx::node
