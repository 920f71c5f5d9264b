// The JSON decoder over the records the node reads (chunk metadata, the
// replicate request, the master's bodies and the envelope), and the loading
// of a metadata file into the chunk index.
//
// Properties: whatever decodes re-encodes to text that decodes to the same
// record (compact and indented), and the index admits only records whose
// identifier can name a file inside the store.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/models.h"
#include "common/json.h"
#include "fuzz_util.h"
#include "node/master_bodies.h"
#include "storage/chunk_meta.h"
#include "storage/chunk_store.h"

namespace {

using namespace bx;

template <class T>
void RoundTrip(std::string_view data) {
  T v{};
  if (json::Unmarshal(data, v).Failed()) return;
  const std::string once = json::Marshal(v);
  T w{};
  BX_FUZZ_CHECK(!json::Unmarshal(once, w).Failed());
  BX_FUZZ_CHECK(json::Marshal(w) == once);
  T x{};
  BX_FUZZ_CHECK(!json::Unmarshal(json::MarshalIndent(v, "", "  "), x).Failed());
  BX_FUZZ_CHECK(json::Marshal(x) == once);
}

void LoadAsMetadata(std::string_view data) {
  static const std::string root = fuzz::ScratchDir() + "/store";
  static bool ready = [] {
    storage::ChunkStore store(root, 0);
    return !store.Init().Failed();
  }();
  BX_FUZZ_CHECK(ready);
  fuzz::WriteFileOrAbort(root + "/meta/c.json", data);

  storage::ChunkStore store(root, 0);
  BX_FUZZ_CHECK(!store.Init().Failed());
  auto list = store.ListChunks();
  BX_FUZZ_CHECK(list.has_value() && list->size() <= 1);
  if (list->empty()) return;
  const storage::StoredChunkMeta& meta = *list->front();
  BX_FUZZ_CHECK(storage::IsValidChunkID(meta.ChunkID));
  BX_FUZZ_CHECK(store.GetUsedSpace() == meta.Size);
  BX_FUZZ_CHECK(store.GetChunkCount() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<storage::StoredChunkMeta>(text);
  RoundTrip<api::ReplicateRequest>(text);
  RoundTrip<node::NodeRegisterRequest>(text);
  RoundTrip<node::HeartbeatRequest>(text);
  RoundTrip<api::APIResponse>(text);
  LoadAsMetadata(text);
  return 0;
}
