// The INI loader and the text rules behind it: any file content loads
// without crashing, validation copes with whatever was loaded, and the
// value conversions keep their promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/int_parse.h"
#include "config/config.h"
#include "config/loader.h"
#include "config/text.h"
#include "config/validate.h"
#include "fuzz_util.h"

namespace {

using namespace bx;

void CheckTextRules(std::string_view s) {
  std::string_view trimmed = config::TrimSpace(s);
  BX_FUZZ_CHECK(s.find(trimmed) != std::string_view::npos);
  BX_FUZZ_CHECK(config::TrimSpace(trimmed) == trimmed);

  CheckedInt n = ParseInt64Checked(s);
  if (n.Status == IntStatus::kOk) {
    // The canonical text of the value reads back as the same value.
    CheckedInt again = ParseInt64Checked(std::to_string(n.Value));
    BX_FUZZ_CHECK(again.Status == IntStatus::kOk && again.Value == n.Value);
  }

  for (const std::string& piece : config::SplitList(s)) {
    BX_FUZZ_CHECK(!piece.empty());
    BX_FUZZ_CHECK(piece.find(',') == std::string::npos);
    BX_FUZZ_CHECK(config::TrimSpace(piece) == piece);
  }
  BX_FUZZ_CHECK(config::LowerForMatch(s).size() <= s.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string path = fuzz::ScratchDir() + "/node.ini";
  if (!fuzz::WriteFileOrAbort(path, text)) return 0;

  config::Config cfg = config::DefaultConfig();
  (void)config::LoadConfigFile(path, cfg);
  (void)config::validateConfig(cfg);

  CheckTextRules(text);
  return 0;
}
