/*
 * Posts the node's registration to the master and remembers whether it was accepted. Register and
 * Unregister take the lock as writers and IsRegistered as a reader, so a query made during
 * registration waits until the request ends, and two registrations cannot overlap.
 */
#include "node/node_registrar.h"

#include "common/constants.h"
#include "common/format.h"
#include "common/json.h"
#include "common/logger.h"
#include "node/master_bodies.h"

namespace bx::node {

NodeRegistrar::NodeRegistrar(std::string nodeID, std::string nodeHost, int64_t nodePort,
                             std::string masterURL, int64_t capacity,
                             const net::TlsClientOptions& masterTLS)
    : nodeID_(std::move(nodeID)),
      nodeHost_(std::move(nodeHost)),
      nodePort_(nodePort),
      masterURL_(std::move(masterURL)),
      capacity_(capacity),
      client_(kRequestTimeout, masterTLS) {}

Error NodeRegistrar::Register() {
  WriterLock lock(mutex_);
  // A node listening on every interface is reachable on loopback at least.
  std::string host = nodeHost_ == "0.0.0.0" ? "127.0.0.1" : nodeHost_;
  NodeRegisterRequest req;
  req.NodeID = nodeID_;
  req.Host = host;
  req.Port = nodePort_;
  req.Capacity = capacity_;
  // Tags is left empty, so the "tags" field is dropped from the body.
  req.Version = std::string(kVersion);
  std::string body = json::Marshal(req);

  auto resp = client_.Post(Format("%s/internal/node/register", masterURL_), "application/json",
                           std::move(body));
  // Neither failure touches registered_, so a flag set by an earlier call stays set.
  if (!resp) return Errorf("发送注册请求失败: %w", resp.error());
  if (resp->Status != 200) return Errorf("注册请求被拒绝: %d", resp->Status);
  registered_ = true;
  log::Info("节点注册成功: %s -> %s", nodeID_, masterURL_);
  return Error();
}

void NodeRegistrar::Unregister() {
  WriterLock lock(mutex_);
  // Testing the flag first keeps a repeated call silent.
  if (registered_) {
    registered_ = false;
    log::Info("节点已从Master注销: %s", nodeID_);
  }
}

bool NodeRegistrar::IsRegistered() {
  ReaderLock lock(mutex_);
  return registered_;
}

}  // namespace bx::node
