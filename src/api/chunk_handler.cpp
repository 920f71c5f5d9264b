#include "api/chunk_handler.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/json_io.h"
#include "api/middleware.h"
#include "api/models.h"
#include "common/app_error.h"
#include "common/int_parse.h"
#include "common/logger.h"
#include "net/http_server.h"

namespace bx::api {

using api::NewErrorResponse;
using api::NewSuccessResponse;
using api::WriteJSON;

namespace {

// A read checks its first bytes (up to one slice of a file send) against the
// chunk's block checksums before the reply's head goes out, so that a
// damaged chunk of that size, or damage in its first slice, is answered
// with the damaged-chunk error. Later slices are checked just before they
// are sent; damage there cuts the connection before the bad block, so that
// no client receives a complete body with other bytes than those written.
constexpr int64_t kCheckedBeforeHead = net::kSendFileSlice;

// Checks each region of a chunk's file just before it is sent, but for the
// one checked before the head.
class BlockCheck final : public net::SendCheck {
 public:
  BlockCheck(storage::ChunkStore& store, const std::string& chunkID, const storage::ChunkFile& file,
             int64_t checkedFrom, int64_t checkedTo)
      : store_(store), chunkID_(chunkID), file_(file), from_(checkedFrom), to_(checkedTo) {}
  bool Check(int64_t offset, int64_t length) override {
    return checkedBeforeHead(offset, length) ||
           !store_.CheckRead(chunkID_, file_, offset, length).Failed();
  }
  bool CheckBytes(int64_t offset, std::string_view bytes) override {
    return checkedBeforeHead(offset, static_cast<int64_t>(bytes.size())) ||
           !store_.CheckBytes(chunkID_, file_, offset, bytes).Failed();
  }
  const char* CheckedMemory(int64_t offset, int64_t length) override {
    return store_.CheckedMemory(file_, offset, length);
  }

 private:
  bool checkedBeforeHead(int64_t offset, int64_t length) const {
    return offset >= from_ && offset + length <= to_;
  }

  storage::ChunkStore& store_;
  const std::string& chunkID_;
  const storage::ChunkFile& file_;
  const int64_t from_, to_;
};

void writeError(net::ResponseWriter& w, int status, std::string text) {
  WriteJSON(w, status, NewErrorResponse(status, std::move(text)));
}

// The status of a store failure where coded errors keep their own status.
int statusOf(const Error& err) {
  const AppError* app = AsAppError(err);
  return app != nullptr ? app->HTTPStatus() : 500;
}

// Splits at every occurrence of `sep`, keeping empty parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

void StorageHTTPHandler::RegisterRoutes(api::Router& router) {
  using W = net::ResponseWriter;
  using R = net::Request;
  router.POST("/chunk/write", [this](W& w, R& r) { handleChunkWrite(w, r); });
  router.GET("/chunk/read/",
             [this](W& w, R& r, std::string_view id) { handleChunkRead(w, r, id); });
  router.DELETE("/chunk/delete/",
                [this](W& w, R& r, std::string_view id) { handleChunkDelete(w, r, id); });
  router.GET("/chunk/checksum/",
             [this](W& w, R& r, std::string_view id) { handleChunkChecksum(w, r, id); });
  router.POST("/chunk/replicate", [this](W& w, R& r) { handleReplicate(w, r); });
  router.Any("/status", [this](W& w, R& r) { handleStatus(w, r); });
  router.GET("/chunk/damaged", [this](W& w, R& r) { handleDamagedList(w, r); });
}

void StorageHTTPHandler::handleChunkWrite(net::ResponseWriter& w, net::Request& r) {
  std::string chunkID = r.QueryValue("chunk_id");
  std::string fileID = r.QueryValue("file_id");
  if (chunkID.empty() || fileID.empty()) return writeError(w, 400, "缺少必要参数");
  // Anything that is not a decimal integer counts as 0; out-of-range
  // numbers are clamped, and negative ones are stored as sent.
  auto parsed = ParseInt64Clamped(r.QueryValue("index"));
  int64_t index = parsed ? parsed->Value : 0;

  auto meta = chunkStore_->WriteChunk(chunkID, fileID, index, *r.Body);
  if (!meta) {
    log::Error("分片写入失败: %v", meta.error());
    // A body that broke the rules (too large for a chunked request, broken
    // chunk framing) is the client's fault, not the node's.
    if (auto* tooLarge = meta.error().As<api::BodyTooLargeError>()) {
      return api::WriteBodyTooLarge(w, tooLarge->Limit());
    }
    if (Is(meta.error(), net::ErrMalformedChunked())) {
      return writeError(w, 400, meta.error().Text());
    }
    return writeError(w, 500, meta.error().Text());
  }
  WriteJSON(w, 200, NewSuccessResponse(**meta));
}

void StorageHTTPHandler::handleChunkRead(net::ResponseWriter& w, net::Request& r,
                                         std::string_view id) {
  std::string chunkID(id);
  if (chunkID.empty()) return writeError(w, 400, "分片ID不能为空");
  std::string rangeHeader = r.Header.Get("Range");
  if (!rangeHeader.empty()) return handleRangeRead(w, r, chunkID, rangeHeader);

  auto file = chunkStore_->ReadChunk(chunkID);
  if (!file) return writeError(w, statusOf(file.error()), file.error().Text());
  const int64_t checkedTo = std::min(file->Size, kCheckedBeforeHead);
  if (Error err = chunkStore_->CheckRead(chunkID, *file, 0, checkedTo); err.Failed()) {
    return writeError(w, statusOf(err), err.Text());
  }

  net::Headers& h = w.Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Length", std::to_string(file->Size));
  h.Set("X-Chunk-ID", chunkID);
  w.WriteHeader(200);
  // Never more than the indexed size; a file that has shrunk ends the reply
  // short, and once the status is sent a failure cannot be reported.
  BlockCheck check(*chunkStore_, chunkID, *file, 0, checkedTo);
  (void)w.SendFile(file->Fd(), 0, file->Size, &check);
}

void StorageHTTPHandler::handleRangeRead(net::ResponseWriter& w, net::Request&,
                                         const std::string& chunkID, std::string_view rangeHeader) {
  constexpr std::string_view kUnit = "bytes=";
  if (!rangeHeader.starts_with(kUnit)) return writeError(w, 400, "无效的Range头");
  auto parts = split(rangeHeader.substr(kUnit.size()), '-');
  if (parts.size() != 2) return writeError(w, 400, "无效的Range格式");

  auto start = ParseInt64Clamped(parts[0]);
  if (!start || !start->InRange) return writeError(w, 400, "无效的Range起始位置");
  // No end, or an end below the start, reads to the end of the chunk.
  int64_t length = 0;
  if (!parts[1].empty()) {
    auto end = ParseInt64Clamped(parts[1]);
    if (!end || !end->InRange) return writeError(w, 400, "无效的Range结束位置");
    // Wrapping arithmetic: a length that wraps is as meaningless as the
    // range that produced it, and the store clamps whatever it gets.
    length = static_cast<int64_t>(static_cast<uint64_t>(end->Value) -
                                  static_cast<uint64_t>(start->Value) + 1);
  }

  auto range = chunkStore_->OpenChunkRange(chunkID, start->Value, length);
  if (!range) return writeError(w, 500, range.error().Text());

  const int64_t n = range->Length;
  const int64_t checkedTo = range->Offset + std::min(n, kCheckedBeforeHead);
  // A small range is read once, checked, and goes out with the head in one
  // send; a larger one is checked in place and sent from the file.
  const bool small = n <= storage::kCopiedRegionMax;
  storage::RegionBuffer buf;
  std::string_view bytes;
  Error err = small ? chunkStore_->ReadChecked(chunkID, range->Chunk, range->Offset, n, buf, bytes)
                    : chunkStore_->CheckRead(chunkID, range->Chunk, range->Offset,
                                             checkedTo - range->Offset);
  if (err.Failed()) return writeError(w, 500, err.Text());
  // The figure after the slash is the position just past the last byte sent,
  // not the chunk's size.
  net::Headers& h = w.Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Length", std::to_string(n));
  h.Set("Content-Range",
        Format("bytes %d-%d/%d", start->Value, start->Value + n - 1, start->Value + n));
  w.WriteHeader(206);
  if (small) {
    (void)w.Write(bytes);
    return;
  }
  // Sent from the file as a whole read is: no request holds a large range
  // in memory. Once the status is sent a failure cannot be reported: a file
  // that shrank meanwhile ends the reply short.
  BlockCheck check(*chunkStore_, chunkID, range->Chunk, range->Offset, checkedTo);
  (void)w.SendFile(range->Fd(), range->Offset, n, &check);
}

void StorageHTTPHandler::handleChunkDelete(net::ResponseWriter& w, net::Request&,
                                           std::string_view id) {
  std::string chunkID(id);
  if (chunkID.empty()) return writeError(w, 400, "分片ID不能为空");
  if (Error err = chunkStore_->DeleteChunk(chunkID); err.Failed())
    return writeError(w, 500, err.Text());
  WriteJSON(w, 200,
            NewSuccessResponse(
                std::map<std::string, std::string>{{"chunk_id", chunkID}, {"status", "deleted"}}));
}

void StorageHTTPHandler::handleChunkChecksum(net::ResponseWriter& w, net::Request&,
                                             std::string_view id) {
  std::string chunkID(id);
  if (chunkID.empty()) return writeError(w, 400, "分片ID不能为空");
  auto sum = chunkStore_->GetChunkChecksum(chunkID);
  if (!sum) return writeError(w, statusOf(sum.error()), sum.error().Text());
  WriteJSON(w, 200,
            NewSuccessResponse(
                std::map<std::string, std::string>{{"chunk_id", chunkID}, {"checksum", *sum}}));
}

void StorageHTTPHandler::handleReplicate(net::ResponseWriter& w, net::Request& r) {
  api::ReplicateRequest req;
  if (Error err = api::ReadJSON(r, req); err.Failed()) return writeError(w, 400, "请求参数错误");
  log::Info("收到复制任务: chunk=%s, source=%s, target=%s", req.ChunkID, req.SourceNodeID,
            req.TargetNodeID);
  WriteJSON(w, 200, NewSuccessResponse(api::ReplicateResponse{true, "复制任务已接收"}));
}

namespace {

struct damagedEntry {
  std::string ChunkID;
  std::string Reason;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("chunk_id", &damagedEntry::ChunkID),
                      json::Field("reason", &damagedEntry::Reason));
};

struct damagedList {
  int64_t Count = 0;
  std::vector<damagedEntry> Chunks;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("count", &damagedList::Count),
                                                      json::Field("chunks", &damagedList::Chunks));
};

}  // namespace

void StorageHTTPHandler::handleDamagedList(net::ResponseWriter& w, net::Request&) {
  damagedList list;
  for (storage::DamagedChunk& chunk : chunkStore_->DamagedChunksWithReason()) {
    list.Chunks.push_back(
        {std::move(chunk.ChunkID), std::string(storage::DamageReasonText(chunk.Reason))});
  }
  list.Count = static_cast<int64_t>(list.Chunks.size());
  WriteJSON(w, 200, NewSuccessResponse(list));
}

void StorageHTTPHandler::handleStatus(net::ResponseWriter& w, net::Request&) {
  // Three separate store calls: the figures are not one snapshot.
  std::map<std::string, int64_t> status;
  status["chunk_count"] = chunkStore_->GetChunkCount();
  status["used_space"] = chunkStore_->GetUsedSpace();
  status["avail_space"] = chunkStore_->GetAvailableSpace();
  WriteJSON(w, 200, NewSuccessResponse(status));
}

void StorageHTTPHandler::HealthCheck(net::ResponseWriter& w, net::Request&) {
  WriteJSON(
      w, 200,
      std::map<std::string, std::string>{{"status", "healthy"}, {"service", "brindlebox-storage"}});
}

}  // namespace bx::api
