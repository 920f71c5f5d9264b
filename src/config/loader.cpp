/*
 * Builds the configuration layer by layer and publishes the validated result for the whole
 * process. LoadConfigFile reads blocks, reassembles lines and passes them to ApplyLine, whose
 * assignments go through setConfigValue to the matching section record. InitConfig works on a
 * local Config and stores a copy of it in the shared state, which one reader-writer lock guards.
 * Readers leave the lock with a copy or a shared pointer, so they never hold it while using the
 * data.
 */
#include "config/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/path.h"
#include "config/config_fields.h"
#include "config/environment.h"
#include "config/text.h"
#include "config/validate.h"

namespace bx::config {

namespace {

std::shared_mutex configLock;
// The pointed-to record is const and is replaced as a whole, so a reader holding an older pointer
// keeps a consistent snapshot.
std::shared_ptr<const Config> globalConfig;
std::string configPath;
std::vector<RejectedValue> globalRejected;

// Applies one line of the file; `section` is the current section.
void ApplyLine(std::string_view raw, std::string& section, Config& cfg,
               std::vector<RejectedValue>* rejected) {
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.front() == ';' || line.front() == '#') return;
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
    // An unknown name is stored as well, so the assignments under it have no effect instead of
    // landing in the previous section.
    section = LowerForMatch(line.substr(1, line.size() - 2));
    return;
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = TrimSpace(line.substr(0, eq));
  std::string_view value = TrimSpace(line.substr(eq + 1));
  // "9000 ; main" becomes "9000", with the second trim removing the space before the mark. A value
  // from the file can therefore not contain ";" or "#".
  if (size_t cut = value.find_first_of(";#"); cut != std::string_view::npos) {
    value = TrimSpace(value.substr(0, cut));
  }
  if (!section.empty() && !setConfigValue(cfg, section, key, value) && rejected != nullptr) {
    rejected->push_back({section + "." + LowerForMatch(key), std::string(value)});
  }
}

}  // namespace

bool setConfigValue(Config& cfg, std::string_view section, std::string_view key,
                    std::string_view value) {
  std::string name = LowerForMatch(section);
  bool converted = true;
  ForEachSection(cfg, [&](std::string_view section_name, auto& record) {
    // converted stays true when no section matches, which is how an unknown section is ignored.
    // The lambda is generic because each section has its own record type.
    if (section_name == name) converted = setField(record, key, value);
  });
  return converted;
}

Error LoadConfigFile(std::string_view path, Config& cfg, std::vector<RejectedValue>* rejected) {
  Result<std::string> abs = AbsPath(path);
  if (!abs) return Errorf("获取配置文件绝对路径失败: %w", abs.error());
  UniqueFd fd(::open(abs->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Errorf("打开配置文件失败: %w", SysError("open", *abs, errno));

  std::string section;
  std::string line;
  int64_t line_no = 1;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported as an error.
      if (errno == EINTR) continue;
      return SysError("read", *abs, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      // A line may span several blocks, so its pieces collect in line until a line feed turns up.
      // Without one, lf is npos and substr takes the rest of the block.
      line.append(chunk.substr(0, lf));
      // Checked before the npos test below, so input without line feeds is refused once it passes
      // the limit instead of growing in memory. A trailing carriage return counts towards the
      // length.
      if (line.size() > kMaxLineBytes) {
        return Errorf("配置文件第 %d 行过长 (超过 %d 字节)", line_no, kMaxLineBytes);
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.pop_back();
      ApplyLine(line, section, cfg, rejected);
      line.clear();
      ++line_no;
    }
  }
  // Handles a last line that has no line feed; its length was already checked in the loop.
  if (!line.empty()) {
    if (line.ends_with('\r')) line.pop_back();
    ApplyLine(line, section, cfg, rejected);
  }
  return Error();
}

Result<Config> InitConfig(std::string_view path, const Flags& flags) {
  Config cfg = DefaultConfig();
  std::vector<RejectedValue> rejected;
  if (!path.empty()) {
    if (Error err = LoadConfigFile(path, cfg, &rejected); err.Failed()) {
      return Fail(Errorf("加载配置文件失败: %w", err));
    }
    std::unique_lock lock(configLock);
    configPath = std::string(path);
  }
  applyEnvironmentOverrides(cfg, &rejected);
  // Validation comes before publication, so a record that fails it leaves the earlier globalConfig
  // and globalRejected in place.
  if (Error err = validateConfig(cfg); err.Failed()) return Fail(Errorf("配置校验失败: %w", err));
  {
    // Both values change under one lock, and the block ends it before the flags are applied to the
    // local copy.
    std::unique_lock lock(configLock);
    globalConfig = std::make_shared<const Config>(cfg);
    globalRejected = std::move(rejected);
  }
  // The command line overrides what was validated and is itself taken as
  // given: an out-of-range -port is left for the port check to refuse, an
  // unknown -log-level means INFO.
  ApplyFlags(flags, cfg);
  return cfg;
}

std::vector<RejectedValue> RejectedValues() {
  std::shared_lock lock(configLock);
  return globalRejected;
}

std::shared_ptr<const Config> CurrentConfig() {
  std::shared_lock lock(configLock);
  return globalConfig;
}

std::string ConfigPath() {
  std::shared_lock lock(configLock);
  return configPath;
}

}  // namespace bx::config
