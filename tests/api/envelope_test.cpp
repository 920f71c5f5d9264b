/*
 * Pins down the JSON that goes out in replies and the JSON that is accepted in requests, byte for
 * byte where it is written. Reply cases pass through one helper that runs WriteJSON against a fake
 * writer and returns status, content type and body for comparison. The decoding cases feed text to
 * json::Unmarshal, or to ReadJSON by way of a fake request, and look at the filled record or the
 * error. No test touches a socket, and each request case builds its own fake request.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/json_io.h"
#include "api/models.h"
#include "common/error.h"
#include "testing/fake_http.h"

namespace bx::api {
namespace {

using bx::testing::FakeRequest;
using bx::testing::FakeResponseWriter;

// The bytes of a reply written by WriteJSON: status, content type and body.
struct Written {
  int status;
  std::string content_type;
  std::string body;
};

// Sets a different content type before the call so that the count below can tell replacing from
// adding. The header fields are read from the sent copy, so a header set too late would not show
// up here.
template <class T>
Written Write(int status, const T& data) {
  FakeResponseWriter w;
  w.Header().Set("Content-Type", "text/html");  // replaced, not added to
  WriteJSON(w, status, data);
  // One reply must announce its status exactly once, whatever the payload, including payloads that
  // produce no body.
  EXPECT_EQ(w.write_header_calls, 1);
  int content_types = 0;
  // Get yields a single value and could hide a second Content-Type field, so the fields are
  // counted one by one; each match adds 1.
  for (const auto& f : w.sent_header.Fields()) content_types += f.first == "Content-Type";
  EXPECT_EQ(content_types, 1);
  return {w.status(), w.sent_header.Get("Content-Type"), w.body};
}

// Compares whole bodies because key order, escaping and the final line feed are part of the
// format. An empty error, message or data is left out of the envelope, while ReplicateResponse
// keeps its empty message. Its own success flag sits inside data, apart from the envelope's.
TEST(EnvelopeTest, RepliesAreByteExact) {
  struct Case {
    const char* name;
    int status;
    APIResponse resp;
    const char* body;
  };
  const Case cases[] = {
      {"failure keeps code, success, error in order", 405, NewErrorResponse(405, "方法不允许"),
       "{\"code\":405,\"success\":false,\"error\":\"方法不允许\"}\n"},
      {"empty message leaves only code and success", 400, NewErrorResponse(400, ""),
       "{\"code\":400,\"success\":false}\n"},
      {"less-than and greater-than are escaped, Chinese stays raw", 404,
       NewErrorResponse(404, "[BX0005] 分片不存在: <c1>&"),
       "{\"code\":404,\"success\":false,\"error\":\"[BX0005] 分片不存在: "
       "\\u003cc1\\u003e\\u0026\"}\n"},
      {"delete payload: a map with sorted keys", 200,
       NewSuccessResponse(
           std::map<std::string, std::string>{{"status", "deleted"}, {"chunk_id", "c1"}}),
       "{\"code\":200,\"success\":true,\"data\":{\"chunk_id\":\"c1\",\"status\":\"deleted\"}}\n"},
      {"status payload names the free space avail_space", 200,
       NewSuccessResponse(std::map<std::string, int64_t>{
           {"chunk_count", 2}, {"used_space", 30}, {"avail_space", -5}}),
       "{\"code\":200,\"success\":true,\"data\":{\"avail_space\":-5,\"chunk_count\":2,\"used_"
       "space\":30}}\n"},
      {"replicate payload always writes its message", 200,
       NewSuccessResponse(ReplicateResponse{true, ""}),
       "{\"code\":200,\"success\":true,\"data\":{\"success\":true,\"message\":\"\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written got = Write(c.status, c.resp);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(got.body, c.body);
  }
}

// A null pointer and an empty optional both count as no payload. The body must then be truly
// empty, without the text null or the line feed that ends other replies.
TEST(EnvelopeTest, AbsentPayloadSendsStatusAndTypeWithoutBody) {
  Written got = Write(204, nullptr);
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(got.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(got.body, "");

  got = Write(200, std::optional<APIResponse>());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");

  // A bare object, as the health reply sends it.
  got = Write(200, std::map<std::string, std::string>{{"status", "healthy"},
                                                      {"service", "brindlebox-storage"}});
  EXPECT_EQ(got.body, "{\"service\":\"brindlebox-storage\",\"status\":\"healthy\"}\n");
}

// Data is held as a generic value until it is marshalled again, so spacing from the peer is not
// kept: {"b": [1, 2]} comes back as {"b":[1,2]}.
TEST(EnvelopeTest, PeerEnvelopeDecodesWithMessageAndData) {
  APIResponse resp;
  ASSERT_FALSE(
      json::Unmarshal(
          R"({"code":200,"success":true,"message":"ok","data":{"b": [1, 2]},"error":""})", resp)
          .Failed());
  EXPECT_EQ(resp.Code, 200);
  EXPECT_TRUE(resp.Success);
  EXPECT_EQ(resp.Message, "ok");
  ASSERT_TRUE(resp.Data.has_value());
  EXPECT_EQ(json::Marshal(*resp.Data), R"({"b":[1,2]})");
}

TEST(ReadJSONTest, AcceptsAndRefusesBodies) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    // Compared only when ok is true; for refused bodies nothing is promised here about the record.
    ReplicateRequest want;
  };
  const Case cases[] = {
      {"exact keys",
       R"({"chunk_id":"c1","source_node_id":"n1","target_node_id":"n2"})",
       true,
       {"c1", "n1", "n2"}},
      {"keys in capitals", R"({"CHUNK_ID":"c1","Source_Node_ID":"n1"})", true, {"c1", "n1", ""}},
      {"unknown keys ignored, whitespace around",
       " \n{\"x\":1,\"chunk_id\":\"c\"}\t ",
       true,
       {"c", "", ""}},
      {"null leaves the record as it was", "null", true, {"", "", ""}},
      {"empty object", "{}", true, {"", "", ""}},
      {"empty body", "", false, {}},
      {"two objects", "{}{}", false, {}},
      {"trailing garbage", "{} x", false, {}},
      {"malformed", "{\"chunk_id\":", false, {}},
      {"wrong type", R"({"chunk_id":5})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest fr("POST", "/internal/chunk/replicate", c.body);
    ReplicateRequest got;
    Error err = ReadJSON(fr.req, got);
    EXPECT_EQ(!err.Failed(), c.ok) << err.Text();
    if (c.ok) {
      EXPECT_EQ(got.ChunkID, c.want.ChunkID);
      EXPECT_EQ(got.SourceNodeID, c.want.SourceNodeID);
      EXPECT_EQ(got.TargetNodeID, c.want.TargetNodeID);
    }
  }
}

TEST(ReadJSONTest, ReadFailureIsWrapped) {
  FakeRequest fr("POST", "/x", R"({"chunk_id":"c1"})");
  // Request.Body points at fr.reader, so assigning to the member changes what ReadJSON reads
  // without touching the request.
  fr.reader = bx::testing::StringReader(R"({"chunk_id":"c1"})", 5);
  ReplicateRequest got;
  Error err = ReadJSON(fr.req, got);
  ASSERT_TRUE(err.Failed());
  // The text is the wrapper's prefix followed by the cause, and Unwrap still gives access to that
  // cause. The record must stay empty although the full text held a valid chunk_id.
  EXPECT_EQ(err.Text(), "读取请求体失败: connection reset by peer");
  EXPECT_TRUE(err.Unwrap().Failed());
  EXPECT_EQ(got.ChunkID, "");
}

}  // namespace
}  // namespace bx::api
