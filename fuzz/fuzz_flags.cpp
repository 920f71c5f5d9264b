// The command-line parser: arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/flags.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bx;
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(cur));

  config::ParsedFlags parsed = config::ParseFlags(args);
  switch (parsed.Outcome) {
    case config::FlagsOutcome::kOk:
      BX_FUZZ_CHECK(parsed.Error.empty());
      break;
    case config::FlagsOutcome::kError:
      BX_FUZZ_CHECK(!parsed.Error.empty());
      break;
    case config::FlagsOutcome::kHelp:
      break;
  }
  // The arguments left over are the tail of the command line.
  BX_FUZZ_CHECK(parsed.Rest.size() <= args.size());
  for (size_t i = 0; i < parsed.Rest.size(); ++i) {
    BX_FUZZ_CHECK(parsed.Rest[i] == args[args.size() - parsed.Rest.size() + i]);
  }
  return 0;
}
