// Registration of this node with the master node: one request at start and
// a local flag that says whether the master accepted it (shown on the status
// page and in the metrics).
#pragma once

#include <chrono>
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

  // `masterTLS` says how an https:// master is trusted.
  NodeRegistrar(std::string nodeID, std::string nodeHost, int64_t nodePort, std::string masterURL,
                int64_t capacity, const net::TlsClientOptions& masterTLS = {});

  // Sends one NodeRegisterRequest to <masterURL>/internal/node/register (a
  // second call sends a second one); the host "0.0.0.0" is sent as
  // "127.0.0.1". Success only on status 200, which sets the registered flag
  // and logs "节点注册成功: <id> -> <masterURL>". Errors: "发送注册请求失败:
  // <cause>" when no reply came, "注册请求被拒绝: <status>" otherwise.
  Error Register();
  // Clears the flag locally, logging when it was set; no request goes to the
  // master.
  void Unregister();
  bool IsRegistered();

 private:
  const std::string nodeID_;
  const std::string nodeHost_;
  const int64_t nodePort_;
  const std::string masterURL_;
  const int64_t capacity_;
  net::HttpClient client_;
  // Held across the whole registration request.
  RWLock mutex_;
  bool registered_ GUARDED_BY(mutex_) = false;
};

}  // namespace bx::node
