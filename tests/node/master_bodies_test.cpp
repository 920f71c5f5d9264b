/*
 * Marshals a registration and a heartbeat body and compares the exact JSON text, so both the order
 * of the keys and the omission of unset fields are pinned.
 */
#include "node/master_bodies.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace bx::node {
namespace {

TEST(MasterBodiesTest, LeaveOutTheirUnsetFields) {
  NodeRegisterRequest reg{"node-1", "10.0.0.5", 9000, 1073741824, {}, "1.0.0"};
  EXPECT_EQ(json::Marshal(reg),
            "{\"node_id\":\"node-1\",\"host\":\"10.0.0.5\",\"port\":9000,"
            "\"capacity\":1073741824,\"version\":\"1.0.0\"}");
  reg.Tags = {"ssd"};
  EXPECT_EQ(json::Marshal(reg),
            "{\"node_id\":\"node-1\",\"host\":\"10.0.0.5\",\"port\":9000,"
            "\"capacity\":1073741824,\"tags\":[\"ssd\"],\"version\":\"1.0.0\"}");

  // Six values go in but five keys come out: the trailing 0 counts as unset.
  HeartbeatRequest hb{"node-1", 30, 70, 2, "active", 0};
  EXPECT_EQ(json::Marshal(hb),
            "{\"node_id\":\"node-1\",\"used_space\":30,\"available_space\":70,"
            "\"chunk_count\":2,\"status\":\"active\"}");
}

}  // namespace
}  // namespace bx::node
