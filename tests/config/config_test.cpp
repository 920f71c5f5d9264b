// The configuration record, the INI grammar, value conversions, the
// environment variables and validation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "common/app_error.h"
#include "common/constants.h"
#include "config/config.h"
#include "config/config_fields.h"
#include "config/environment.h"
#include "config/flags.h"
#include "config/loader.h"
#include "config/node_options.h"
#include "config/validate.h"
#include "testing/test_util.h"

namespace bx::config {
namespace {

using bx::testing::TempDir;

// A string literal with its embedded NUL bytes.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the terminator the compiler adds, so N - 1 drops that one byte and keeps the NULs
  // inside. For "a\0b", N is 4 and the string gets 3 bytes; a constructor without the length would
  // stop after "a".
  return std::string(s, N - 1);
}

// Sets (or, with nullopt, unsets) one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied into a string before the change below, because setenv or unsetenv
    // may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the same variable a second time, possibly undoing a change made in
  // between. Deleting the copy operations also leaves the class without a move.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Guards on one variable must end in the reverse order of their creation, which scopes give for
  // free: the inner one puts back what the outer one had set.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // nullopt means the variable was not set at all. An empty string means it was set to nothing,
  // and the destructor restores that difference.
  std::optional<std::string> old_;
};

// A test process may inherit BX_ variables; none of them may leak in.
class ConfigTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so this runs before the test body. A ScopedEnv
  // made inside a test therefore finds its BX_ variable unset and returns it to that state.
  ConfigTest() {
    for (std::string_view name : kEnvironmentVariables) {
      // The guards sit behind unique_ptr because a vector must be able to move its elements when
      // it grows, and ScopedEnv can be neither copied nor moved.
      clear_.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
    }
  }
  // Each call writes to the same node.ini in the test's own directory, so a test has to load one
  // content before it writes the next.
  std::string WriteIni(const std::string& content) {
    std::string path = dir_.Join("node.ini");
    bx::testing::WriteAll(path, content);
    return path;
  }
  // Lays the file alone over the defaults, without the environment and without validation, so the
  // grammar tests see exactly what the parser stored. A failed load is recorded, but the record is
  // still returned and the caller's checks still run.
  Config Load(const std::string& content) {
    Config cfg = DefaultConfig();
    Error err = LoadConfigFile(WriteIni(content), cfg);
    EXPECT_FALSE(err.Failed()) << err.Text();
    return cfg;
  }

  // Held as long as the fixture; destroying the guards gives the process back the environment it
  // started with.
  std::vector<std::unique_ptr<ScopedEnv>> clear_;
  TempDir dir_;
};

TEST_F(ConfigTest, DefaultsMatchTheNamedConstantsAndPassValidation) {
  Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.Node.Type, "master");
  EXPECT_EQ(cfg.Node.ListenHost, "0.0.0.0");
  EXPECT_EQ(cfg.Node.ListenPort, 9000);
  EXPECT_EQ(cfg.Node.DataDir, "./data");
  EXPECT_EQ(cfg.Node.LogDir, "./logs");
  EXPECT_EQ(cfg.Master.ChunkSize, kDefaultChunkSize);
  EXPECT_EQ(cfg.Master.ReplicationFactor, kDefaultReplicationFactor);
  EXPECT_EQ(cfg.Master.HeartbeatTimeout, kDefaultHeartbeatTimeout);
  EXPECT_EQ(cfg.Master.NodeCleanupInterval, kDefaultCleanupInterval);
  EXPECT_EQ(cfg.Master.RebalanceInterval, kDefaultRebalanceInterval);
  EXPECT_EQ(cfg.Master.ScanInterval, kDefaultScanInterval);
  EXPECT_EQ(cfg.Master.APIPort, 8000);
  EXPECT_EQ(cfg.Storage.ReportInterval, kDefaultReportInterval);
  EXPECT_EQ(cfg.Storage.ReadBufferSize, kDefaultBufferSize);
  EXPECT_EQ(cfg.Storage.MasterHost, "127.0.0.1");
  EXPECT_EQ(cfg.Storage.MasterPort, 9000);
  EXPECT_EQ(cfg.Storage.MasterEndpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(cfg.Storage.HeartbeatInterval, 10);
  // 100 GiB, that is 100 * 1024^3. The value does not fit in 32 bits, hence the int64_t.
  EXPECT_EQ(cfg.Storage.Capacity, int64_t{107374182400});
  EXPECT_EQ(cfg.Storage.ChunkDir, "./data/storage/chunks");
  // 100 MiB, that is 100 * 1024 * 1024 bytes.
  EXPECT_EQ(cfg.Storage.MaxRequestSize, 104857600);
  EXPECT_EQ(cfg.Storage.ScanInterval, 3600);
  EXPECT_EQ(cfg.Storage.ScanRate, 0);
  EXPECT_FALSE(cfg.Security.EnableAuth);
  EXPECT_TRUE(cfg.Security.AllowedIPs.empty());
  EXPECT_EQ(cfg.Log.Level, "info");
  EXPECT_EQ(cfg.Log.File, "");
  EXPECT_TRUE(cfg.Log.Compress);
  // A plain Config{} must carry the same defaults as DefaultConfig(). Tests below that start from
  // a bare SecurityConfig or LogConfig depend on the members having their defaults.
  EXPECT_EQ(Config{}, cfg);

  Error err = validateConfig(cfg);
  EXPECT_FALSE(err.Failed()) << err.Text();
  // validateConfig may rewrite the record it is given, as it does with the case of the node type.
  // The defaults are already in normal form, so they must come out unchanged.
  EXPECT_EQ(cfg, DefaultConfig());
}

// Changes a list and a text field in one record and looks for them in another. Storage shared
// between the two calls would show up here.
TEST_F(ConfigTest, DefaultRecordsAreIndependent) {
  Config a = DefaultConfig();
  Config b = DefaultConfig();
  a.Security.AllowedIPs.push_back("10.0.0.1");
  a.Node.ID = "changed";
  EXPECT_TRUE(b.Security.AllowedIPs.empty());
  EXPECT_EQ(b, DefaultConfig());
}

TEST_F(ConfigTest, FieldTablesNameEveryKeyOnce) {
  // A duplicated key would shadow the later field; a table that misses a
  // member leaves it without its default, which the test above catches.
  auto unique_keys = [](auto fields) {
    // Compares each unordered pair once, with j starting after i so that a key is not compared
    // with itself. The largest table, 23 fields, needs 253 comparisons.
    for (size_t i = 0; i < fields.size(); ++i) {
      for (size_t j = i + 1; j < fields.size(); ++j) {
        EXPECT_NE(fields[i].Key, fields[j].Key);
      }
    }
    return fields.size();
  };
  // The counts are fixed by hand, so a field added to or removed from a table fails here until its
  // number is updated too.
  EXPECT_EQ(unique_keys(FieldsOf<NodeConfig>()), 8u);
  EXPECT_EQ(unique_keys(FieldsOf<MasterConfig>()), 16u);
  EXPECT_EQ(unique_keys(FieldsOf<StorageConfig>()), 23u);
  EXPECT_EQ(unique_keys(FieldsOf<SecurityConfig>()), 8u);
  EXPECT_EQ(unique_keys(FieldsOf<LogConfig>()), 6u);
}

// Each case is loaded over fresh defaults, so a check that expects a default value proves that the
// line in question was ignored.
TEST_F(ConfigTest, IniGrammar) {
  struct Case {
    const char* name;
    std::string content;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"section and key in any case", "[NODE]\nListen_Port = 9100\n",
       [](const Config& c) { EXPECT_EQ(c.Node.ListenPort, 9100); }},
      {"value cut at ;", "[node]\nlisten_port = 9100 ; api port\n",
       [](const Config& c) { EXPECT_EQ(c.Node.ListenPort, 9100); }},
      {"value cut at #", "[node]\nlisten_port = 9100 # api port\n",
       [](const Config& c) { EXPECT_EQ(c.Node.ListenPort, 9100); }},
      {"# inside a value", "[security]\ntoken = ab#cd\n",
       [](const Config& c) { EXPECT_EQ(c.Security.Token, "ab"); }},
      {"only the first = splits", "[security]\ntoken = a=b=c\n",
       [](const Config& c) { EXPECT_EQ(c.Security.Token, "a=b=c"); }},
      {"quotes stay", "[node]\nid = \"x y\"\n",
       [](const Config& c) { EXPECT_EQ(c.Node.ID, "\"x y\""); }},
      {"unconvertible integer is ignored", "[node]\nlisten_port = abc\n",
       [](const Config& c) { EXPECT_EQ(c.Node.ListenPort, 9000); }},
      {"boolean words", "[security]\nenable_auth = yes\nenable_tls = TRUE\n",
       [](const Config& c) {
         // "yes" is not one of the accepted boolean words, so the field keeps its default of
         // false, while "TRUE" converts.
         EXPECT_FALSE(c.Security.EnableAuth);
         EXPECT_TRUE(c.Security.EnableTLS);
       }},
      {"list pieces trimmed, empty ones dropped",
       "[security]\nallowed_ips = 10.0.0.1, ,10.0.0.2,\n",
       [](const Config& c) {
         EXPECT_EQ(c.Security.AllowedIPs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
       }},
      {"an empty list value empties the list",
       "[security]\nallowed_ips = 10.0.0.1\nallowed_ips =\n",
       [](const Config& c) { EXPECT_TRUE(c.Security.AllowedIPs.empty()); }},
      {"an empty text value empties the field", "[node]\ndata_dir =\n",
       [](const Config& c) { EXPECT_EQ(c.Node.DataDir, ""); }},
      {"assignments outside a known section",
       "listen_port = 1\n[ node ]\nlisten_port = 2\n[foo]\nlisten_port = 3\n[node]\n[]\n"
       "listen_port = 4\n",
       [](const Config& c) { EXPECT_EQ(c.Node.ListenPort, 9000); }},
      {"a header with a comment is no header",
       "[node]\nid = a\n[storage] ; main section\nid = b\nchunk_dir = /x\n",
       [](const Config& c) {
         // Text after the closing bracket makes the line an ordinary one, so [node] stays open.
         // "id = b" overwrites "a" there, and chunk_dir is looked up in the node section, which
         // has no such key.
         EXPECT_EQ(c.Node.ID, "b");
         EXPECT_EQ(c.Storage.ChunkDir, "./data/storage/chunks");
       }},
      {"sections merge, the later key wins",
       "[node]\nid = a\n[log]\nlevel = warn\n[node]\nid = b\n",
       [](const Config& c) {
         // Opening [node] again continues the section instead of resetting it, and the assignment
         // read last wins.
         EXPECT_EQ(c.Node.ID, "b");
         EXPECT_EQ(c.Log.Level, "warn");
       }},
      {"comments, blank lines and lines without =",
       "\n  ; id = a\n#id = b\n[node]\n\t# id = c\njunk\nid = d\n",
       [](const Config& c) { EXPECT_EQ(c.Node.ID, "d"); }},
      {"CRLF lines and a last line without LF", "[node]\r\nid = x\r\nlog_dir = /l",
       [](const Config& c) {
         // The carriage return must not end up in the value, and the final line counts even though
         // the file ends without a line feed.
         EXPECT_EQ(c.Node.ID, "x");
         EXPECT_EQ(c.Node.LogDir, "/l");
       }},
      {"Unicode white space is trimmed",
       "\xE3\x80\x80[node]\xC2\xA0\n\xE2\x80\x83id\xE2\x80\xA8=\xC2\x85 n1 \xE3\x80\x80\n",
       [](const Config& c) { EXPECT_EQ(c.Node.ID, "n1"); }},
      {"a byte-order mark hides the first header",
       "\xEF\xBB\xBF[node]\nid = x\n[log]\nlevel = warn\n",
       [](const Config& c) {
         // The mark stays in front of the bracket, so the first line is not a header and "id = x"
         // belongs to no section. The damage ends at the next header, which is why the log level
         // still arrives.
         EXPECT_EQ(c.Node.ID, "");
         EXPECT_EQ(c.Log.Level, "warn");
       }},
      {"NUL bytes and invalid UTF-8",
       Bytes("[node]\nid = a\0b\n\xff\xfe = \x80\n[\xc3]\nid = c\n[log]\nfile = \xc3\x28\n"),
       [](const Config& c) {
         // The length is given explicitly because a plain literal would be cut at its NUL, and the
         // comparison would then be with "a".
         EXPECT_EQ(c.Node.ID, std::string("a\0b", 3));
         // Bytes that are not valid UTF-8 are stored as they came. The header with the broken byte
         // opens an unknown section, so "id = c" is dropped and does not replace the earlier id.
         EXPECT_EQ(c.Log.File, "\xc3\x28");
       }},
      {"keys folded like the platform does (Kelvin sign, dotted I)",
       "[node]\nL\xC4\xB0STEN_PORT = 9300\n[storage]\nchun\xE2\x84\xAA_dir = /k\n",
       [](const Config& c) {
         EXPECT_EQ(c.Node.ListenPort, 9300);
         EXPECT_EQ(c.Storage.ChunkDir, "/k");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Load(c.content));
  }
}

// Calls the setters directly, past the INI parser. The parser trims values before conversion and
// the converter does not, so " 5" is rejected here although the same number after "= " in a file
// is accepted.
TEST_F(ConfigTest, ValueConversions) {
  struct Case {
    std::string key;
    std::string value;
    std::function<void(const Config&)> check;
  };
  // Builds a check for one expected port. The inner lambda captures want by value because it
  // outlives the call that created it.
  auto port_is = [](int64_t want) {
    return [want](const Config& c) { EXPECT_EQ(c.Node.ListenPort, want); };
  };
  const Case cases[] = {
      {"listen_port", "+9100", port_is(9100)},
      {"listen_port", "-5", port_is(-5)},
      {"listen_port", "007", port_is(7)},
      {"listen_port", "9223372036854775807", port_is(INT64_MAX)},
      {"listen_port", "-9223372036854775808", port_is(INT64_MIN)},
      {"listen_port", "9223372036854775808", port_is(9000)},
      {"listen_port", "", port_is(9000)},
      {"listen_port", "0x10", port_is(9000)},
      {"listen_port", "1e3", port_is(9000)},
      {"listen_port", "1_000", port_is(9000)},
      {"listen_port", "10MB", port_is(9000)},
      {"listen_port", "+", port_is(9000)},
      {"listen_port", "+-5", port_is(9000)},
      {"listen_port", " 5", port_is(9000)},
      {"id", "", [](const Config& c) { EXPECT_EQ(c.Node.ID, ""); }},
      {"nonexistent", "1",
       [](const Config& c) {
         // Compares the whole record, not one field, so an unknown key that changed something
         // elsewhere would be noticed. The id is the one set before each case.
         Config want = DefaultConfig();
         want.Node.ID = "before";
         EXPECT_EQ(c, want);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    Config cfg = DefaultConfig();
    // The default id is empty, so without this starting value the case that assigns "" could not
    // tell an applied empty text from an ignored one.
    cfg.Node.ID = "before";
    // The section is written "Node" on purpose: section names match in any case here too, not just
    // in the file parser.
    setConfigValue(cfg, "Node", c.key, c.value);
    c.check(cfg);
  }

  // Each list starts from a field whose default is the opposite of what the words mean: EnableAuth
  // is false here and Compress is true below. A word that was ignored would therefore fail the
  // check.
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SecurityConfig s;
    setField(s, "ENABLE_AUTH", word);
    EXPECT_TRUE(s.EnableAuth) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    LogConfig l;
    setField(l, "compress", word);
    EXPECT_FALSE(l.Compress) << word;
  }
  // Compress starts out true, so a rejected word that was read as false would show. The grammar
  // case "enable_auth = yes" starts from false and covers the other direction.
  for (const char* word : {"yes", "on", "tRUE", "2", "", " true"}) {
    LogConfig l;
    setField(l, "compress", word);
    EXPECT_TRUE(l.Compress) << "'" << word << "' must leave the field unchanged";
  }
}

// The limit is 65535 bytes per line, not counting the line feed but counting a carriage return. So
// 65534 bytes plus CR LF pass, while 65535 bytes plus CR LF are one too many.
TEST_F(ConfigTest, LineLengthLimit) {
  // "id = " takes 5 bytes, so the argument is the length of the whole line: line_of(65535) carries
  // a value of 65530 characters.
  auto line_of = [](size_t bytes) { return "id = " + std::string(bytes - 5, 'x'); };
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {"[node]\n" + line_of(65535) + "\n", true},
      {"[node]\n" + line_of(65535), true},
      {"[node]\n" + line_of(65534) + "\r\n", true},
      {"[node]\n" + line_of(65536) + "\n", false},
      {"[node]\n" + line_of(65535) + "\r\n", false},
      {"[node]\n" + line_of(65536), false},
      {"[node]\n" + line_of(70000) + "\nid = after\n", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Config cfg = DefaultConfig();
    // Differs both from the default and from the "debug" in the file, so the check below proves
    // that the loader wrote the field.
    cfg.Log.Level = "unchanged";
    Error err = LoadConfigFile(WriteIni("[log]\nlevel = debug\n" + cases[i].content), cfg);
    EXPECT_EQ(!err.Failed(), cases[i].ok) << err.Text();
    // The lines before the overlong one have been applied either way.
    EXPECT_EQ(cfg.Log.Level, "debug");
    if (cases[i].ok) {
      // The shortest accepted line has 65534 bytes, which leaves 65529 for the value after the
      // 5-byte prefix. A silently shortened value would fall below that.
      EXPECT_GE(cfg.Node.ID.size(), 65529u);
    }
    // Reading stops at the overlong line; the loader does not skip it and carry on with the
    // assignment that follows.
    EXPECT_NE(cfg.Node.ID, "after");
  }

  // The same failure through InitConfig must come back as an error with the loading prefix, not as
  // a partly filled record.
  Result<Config> r = InitConfig(WriteIni("[node]\n" + line_of(70000) + "\n"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("加载配置文件失败: ")) << r.error().Text();
}

TEST_F(ConfigTest, InitConfigFileErrors) {
  Result<Config> missing = InitConfig(dir_.Join("missing.ini"));
  ASSERT_FALSE(missing);
  // The full text fixes the order of the layers: loading, then opening, then the system's reason
  // with the path.
  EXPECT_EQ(missing.error().Text(), "加载配置文件失败: 打开配置文件失败: open " +
                                        dir_.Join("missing.ini") + ": no such file or directory");
  // The wrapping keeps the cause, so callers can still ask whether the file was absent without
  // comparing texts.
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A directory opens but cannot be read.
  Result<Config> dir = InitConfig(dir_.path());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Text().starts_with("加载配置文件失败: read " + dir_.path()))
      << dir.error().Text();

  // A missing parent: the open fails.
  Result<Config> parent = InitConfig(dir_.Join("nope/x.ini"));
  ASSERT_FALSE(parent);
  EXPECT_TRUE(parent.error().Text().starts_with("加载配置文件失败: 打开配置文件失败: "));
}

TEST_F(ConfigTest, InitConfigRelativePathAndPublication) {
  // The published path is shared by the whole process and may come from an earlier test, so the
  // check compares it with its value on entry instead of with an empty one.
  std::string before = ConfigPath();
  Result<Config> defaults = InitConfig("");
  ASSERT_TRUE(defaults) << defaults.error().Text();
  EXPECT_EQ(*defaults, DefaultConfig());
  EXPECT_EQ(ConfigPath(), before);  // an empty path loads no file

  WriteIni("[node]\ntype = STORAGE\nid = rel\n");
  std::string cwd = std::filesystem::current_path();
  // The working directory belongs to the process as well. It is put back right after the call and
  // before the assertions, since a failing ASSERT returns from the test at once.
  std::filesystem::current_path(dir_.path());
  // No directory named sub is created here, and the system would refuse to walk through it. The
  // load succeeds only if the path is simplified as text before the file is opened.
  Result<Config> rel = InitConfig("./sub/../node.ini");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(rel->Node.ID, "rel");
  EXPECT_EQ(rel->Node.Type, "storage");
  // The path is published as the caller wrote it, not in its simplified form.
  EXPECT_EQ(ConfigPath(), "./sub/../node.ini");
  ASSERT_NE(CurrentConfig(), nullptr);
  EXPECT_EQ(*CurrentConfig(), *rel);

  // A failing load publishes nothing.
  Result<Config> bad = InitConfig(WriteIni("[node]\nlisten_port = 0\n"));
  // Port 0 parses well but fails validation, so this error comes from a later step than reading
  // the file, and the record published before must still stand.
  ASSERT_FALSE(bad);
  EXPECT_EQ(*CurrentConfig(), *rel);
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  // The file sets values that differ from both the defaults and the overrides, so each result
  // shows which layer it came from: 9000 the default, 9100 the file, 9200 the environment.
  std::string path = WriteIni("[node]\nlisten_port = 9100\n[security]\ntoken = file\n");
  struct Case {
    std::string name;
    std::optional<std::string> value;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"BX_NODE_LISTEN_PORT", "9200", [](const Config& c) { EXPECT_EQ(c.Node.ListenPort, 9200); }},
      {"BX_NODE_LISTEN_PORT", "", [](const Config& c) { EXPECT_EQ(c.Node.ListenPort, 9100); }},
      {"BX_NODE_LISTEN_PORT", " 9200", [](const Config& c) { EXPECT_EQ(c.Node.ListenPort, 9100); }},
      {"BX_STORAGE_CAPACITY", "5",
       [](const Config& c) { EXPECT_EQ(c.Storage.Capacity, DefaultConfig().Storage.Capacity); }},
      {"BX_STORAGE_CHUNK_DIR", "/x",
       [](const Config& c) { EXPECT_EQ(c.Storage.ChunkDir, "./data/storage/chunks"); }},
      {"BX_SECURITY_TOKEN", " a;b#c ",
       [](const Config& c) { EXPECT_EQ(c.Security.Token, " a;b#c "); }},
      {"BX_NODE_LISTEN_HOST", "127.0.0.2",
       [](const Config& c) { EXPECT_EQ(c.Node.ListenHost, "127.0.0.2"); }},
      {"BX_SECURITY_ENABLE_TLS", "T", [](const Config& c) { EXPECT_TRUE(c.Security.EnableTLS); }},
      {"BX_LOG_LEVEL", "Verbose", [](const Config& c) { EXPECT_EQ(c.Log.Level, "Verbose"); }},
      // Intervals as long as an int64_t holds, past the steady clock's range.
      {"BX_STORAGE_REPORT_INTERVAL", std::to_string(std::numeric_limits<int64_t>::max()),
       [](const Config& c) {
         // The value is stored in full and not clamped; fitting it to the clock is left to the
         // code that waits.
         EXPECT_EQ(c.Storage.ReportInterval, std::numeric_limits<int64_t>::max());
       }},
      {"BX_STORAGE_SCAN_INTERVAL", std::to_string(std::numeric_limits<int64_t>::max()),
       [](const Config& c) {
         EXPECT_EQ(c.Storage.ScanInterval, std::numeric_limits<int64_t>::max());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value.value_or("<unset>"));
    ScopedEnv env(c.name, c.value);
    Config cfg = DefaultConfig();
    ASSERT_FALSE(LoadConfigFile(path, cfg).Failed());
    // Runs after the file, as in InitConfig. An empty variable counts as not set, and text is
    // taken byte for byte: " a;b#c " keeps its spaces and is not cut at a comment sign, while "
    // 9200" does not convert and leaves 9100.
    applyEnvironmentOverrides(cfg);
    c.check(cfg);
  }
}

// Values that do not convert leave their fields unchanged and are reported,
// named by key or by environment variable; unknown keys are not.
TEST_F(ConfigTest, ValuesThatDoNotConvertAreReported) {
  // SyncWrites defaults to true, so the rejected "maybe" must leave it true.
  ScopedEnv env("BX_STORAGE_SYNC_WRITES", "maybe");
  Result<Config> cfg =
      InitConfig(WriteIni("[node]\nlisten_port = 90x\n[security]\nenable_auth = yes\n"
                          "no_such_key = 1\n[log]\nCompress = on\n[nowhere]\nx = y\n"));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Node.ListenPort, 9000);
  EXPECT_FALSE(cfg->Security.EnableAuth);
  EXPECT_TRUE(cfg->Log.Compress);
  EXPECT_TRUE(cfg->Storage.SyncWrites);
  // File entries come first, in line order, then the environment. They are named section.key in
  // lower case, so "Compress" is reported as log.compress. The unknown key and the assignment in
  // [nowhere] do not appear.
  EXPECT_EQ(RejectedValues(), (std::vector<RejectedValue>{{"node.listen_port", "90x"},
                                                          {"security.enable_auth", "yes"},
                                                          {"log.compress", "on"},
                                                          {"BX_STORAGE_SYNC_WRITES", "maybe"}}));
}

TEST_F(ConfigTest, EveryEnvironmentVariableReachesAField) {
  // Fixes the size of the list, so a variable added to it has to be counted here and then also
  // passes through the loop.
  EXPECT_EQ(std::size(kEnvironmentVariables), 28u);
  for (std::string_view name : kEnvironmentVariables) {
    SCOPED_TRACE(name);
    // Each value differs from the field's default.
    const char* value = name == "BX_SECURITY_ENABLE_TLS" || name == "BX_STORAGE_MASTER_TLS" ? "true"
                        : name == "BX_STORAGE_SYNC_WRITES" || name == "BX_STORAGE_VERIFY_READS"
                            ? "false"
                            : "12345";
    // "12345" serves for numbers and text alike; the four boolean fields need a word that converts
    // and is the opposite of their default.
    ScopedEnv env(std::string(name), value);
    Config cfg = DefaultConfig();
    applyEnvironmentOverrides(cfg);
    // Shows that some field changed, but not which one; the override cases above check particular
    // names against their fields.
    EXPECT_NE(cfg, DefaultConfig());
  }
}

TEST_F(ConfigTest, Validation) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string message;  // "" when valid
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"type client", [](Config& c) { c.Node.Type = "client"; },
       "无效的节点类型 'client'，必须为 master 或 storage"},
      {"empty type", [](Config& c) { c.Node.Type = ""; },
       "无效的节点类型 ''，必须为 master 或 storage"},
      {"listen port 0", [](Config& c) { c.Node.ListenPort = 0; },
       "无效的监听端口 0，必须在 1-65535 之间"},
      {"listen port 65536", [](Config& c) { c.Node.ListenPort = 65536; },
       "无效的监听端口 65536，必须在 1-65535 之间"},
      {"listen port bounds", [](Config& c) { c.Node.ListenPort = 65535; }, ""},
      {"api port", [](Config& c) { c.Master.APIPort = -1; },
       "无效的API端口 -1，必须在 1-65535 之间"},
      {"replication", [](Config& c) { c.Master.ReplicationFactor = 0; },
       "副本因子必须 >= 1，当前为 0"},
      {"chunk size", [](Config& c) { c.Master.ChunkSize = 512; },
       "分片大小必须 >= 1024 字节，当前为 512"},
      {"chunk size 1024", [](Config& c) { c.Master.ChunkSize = 1024; }, ""},
      {"master checks skipped for storage",
       [](Config& c) {
         // Three master settings are invalid at once, yet the record passes, because they are
         // checked just for a node of type master.
         c.Node.Type = "storage";
         c.Master.ChunkSize = 512;
         c.Master.APIPort = 0;
         c.Master.ReplicationFactor = 0;
       },
       ""},
      {"order: listen port before master checks",
       [](Config& c) {
         // Two settings are wrong and one message is expected: validation stops at the first
         // failure, so the order of the checks is visible to the user.
         c.Node.ListenPort = 0;
         c.Master.ChunkSize = 1;
       },
       "无效的监听端口 0，必须在 1-65535 之间"},
      {"order: master checks before the level",
       [](Config& c) {
         // The replication factor is checked before the chunk size, and both before the log level,
         // so this one message hides the other two.
         c.Master.ReplicationFactor = 0;
         c.Master.ChunkSize = 1;
         c.Log.Level = "x";
       },
       "副本因子必须 >= 1，当前为 0"},
      {"storage scan interval 0",
       [](Config& c) {
         c.Node.Type = "storage";
         c.Storage.ScanInterval = 0;
       },
       "无效的巡检间隔 0，必须 >= 1 秒"},
      {"storage scan rate -1",
       [](Config& c) {
         c.Node.Type = "storage";
         c.Storage.ScanRate = -1;
       },
       "无效的巡检速率 -1，必须 >= 0 字节/秒"},
      {"storage scan keys at their edges",
       [](Config& c) {
         // The smallest values that pass: the interval has to be at least 1, while a rate of 0 is
         // allowed and is also the default.
         c.Node.Type = "storage";
         c.Storage.ScanInterval = 1;
         c.Storage.ScanRate = 0;
       },
       ""},
      {"scan keys not checked for a master", [](Config& c) { c.Storage.ScanInterval = 0; }, ""},
      {"log level", [](Config& c) { c.Log.Level = "Verbose"; },
       "无效的日志级别 'Verbose'，必须为 debug/info/warn/error/fatal"},
      {"log level any case", [](Config& c) { c.Log.Level = "WARN"; }, ""},
      {"node log level not validated", [](Config& c) { c.Node.LogLevel = "nonsense"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    c.change(cfg);
    Error err = validateConfig(cfg);
    if (c.message.empty()) {
      EXPECT_FALSE(err.Failed()) << err.Text();
      continue;
    }
    ASSERT_TRUE(err.Failed());
    // The text joins the error code, its category and the detail. The same detail is also
    // available by itself in Err, as checked below.
    EXPECT_EQ(err.Text(), "[BX0001] 配置错误: " + c.message);
    const AppError* app = AsAppError(err);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Op, "validateConfig");
    EXPECT_EQ(app->Err.Text(), c.message);
  }

  Config mixed = DefaultConfig();
  // The type is compared without regard to case and then rewritten in lower case, so later code
  // can compare it directly. The level is accepted in the same way but left alone.
  mixed.Node.Type = "Storage";
  mixed.Log.Level = "DEBUG";
  EXPECT_FALSE(validateConfig(mixed).Failed());
  EXPECT_EQ(mixed.Node.Type, "storage");  // normalised
  EXPECT_EQ(mixed.Log.Level, "DEBUG");    // kept as configured
}

TEST_F(ConfigTest, InitConfigWrapsValidationFailures) {
  Result<Config> r = InitConfig(WriteIni("[master]\nchunk_size = 512\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "配置校验失败: [BX0001] 配置错误: 分片大小必须 >= 1024 字节，当前为 512");
  // The added prefix must not hide the AppError inside, so that callers can still read its code
  // and operation.
  ASSERT_NE(AsAppError(r.error()), nullptr);

  // The same value passes for a storage node; the environment comes after
  // the file.
  ScopedEnv type("BX_NODE_TYPE", "storage");
  // The file alone would be refused, as a master with chunk size 512. The environment turns the
  // node into a storage node before validation, so the master checks no longer apply.
  Result<Config> ok = InitConfig(WriteIni("[node]\ntype = master\n[master]\nchunk_size = 512\n"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Node.Type, "storage");
}

// The command line is the last layer, over the file and the environment,
// laid on after validation and taken as given: the port check refuses an
// out-of-range port later, an unknown level means INFO to the logger.
TEST_F(ConfigTest, FlagsAreTheLastLayerAndAreNotValidated) {
  ScopedEnv env("BX_NODE_LISTEN_PORT", "9200");
  // The file says 9100 and the environment 9200, so the expected 9200 in the cases without a
  // usable port flag also proves that the environment beats the file.
  const std::string path = WriteIni("[node]\ntype = storage\nlisten_port = 9100\n");
  struct Case {
    const char* name;
    int64_t portFlag;       // -port; 0 when not given
    std::string levelFlag;  // -log-level; "" when not given
    int64_t port;
    std::string level;
  };
  const Case cases[] = {
      {"no flags: the environment wins", 0, "", 9200, "info"},
      {"-port over the environment", 9300, "", 9300, "info"},
      {"-port -5 is not given", -5, "", 9200, "info"},
      {"-port out of range is taken as given", 70000, "", 70000, "info"},
      {"-log-level that is no level is taken as given", 0, "verbose", 9200, "verbose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flags flags;
    flags.Port = c.portFlag;
    flags.LogLevel = c.levelFlag;
    // Just a positive port counts as given, so 0 and -5 both leave 9200 in place, while 70000 is
    // taken although validation would have refused it.
    Result<Config> cfg = InitConfig(path, flags);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->Node.ListenPort, c.port);
    EXPECT_EQ(cfg->Log.Level, c.level);
    // Published as validated, before the flags.
    EXPECT_EQ(CurrentConfig()->Node.ListenPort, 9200);
    EXPECT_EQ(CurrentConfig()->Log.Level, "info");
  }
  // Port stays 0 here, so the text flags are tested by themselves. An empty text flag likewise
  // leaves its field alone.
  Flags text;
  text.LogLevel = "DEBUG";
  text.DataDir = "/d";
  text.Master = "m1";
  Result<Config> all = InitConfig(path, text);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->Log.Level, "DEBUG");
  EXPECT_EQ(all->Node.DataDir, "/d");
  EXPECT_EQ(all->Storage.MasterHost, "m1");
  // The master flag names a host without a port, so the port keeps its configured value.
  EXPECT_EQ(all->Storage.MasterPort, DefaultConfig().Storage.MasterPort);
}

TEST_F(ConfigTest, NodeOptionsDeriveEachValueOnce) {
  Config cfg = DefaultConfig();
  // An IPv6 host is configured with its brackets, so adding ":9100" gives a valid address without
  // further quoting.
  cfg.Node.ListenHost = "[::1]";
  cfg.Node.ListenPort = 9100;
  cfg.Node.DataDir = "/data";
  cfg.Storage.ChunkDir = "";
  cfg.Storage.MasterHost = "m1";
  cfg.Storage.MasterPort = 9000;
  cfg.Storage.MasterEndpoint = "http://elsewhere:1";  // plays no part
  NodeOptions options = ResolveNodeOptions(cfg);
  EXPECT_EQ(options.Config, cfg);
  // With no chunk directory configured, the chunks go directly into the data directory. The second
  // call below shows that a configured one wins.
  EXPECT_EQ(options.ChunkRoot, "/data");
  EXPECT_EQ(options.MasterURL, "http://m1:9000");
  EXPECT_EQ(options.APIAddress, "[::1]:9100");
  // The health address uses the same host and the next port up: 9100 + 1.
  EXPECT_EQ(options.HealthAddress, "[::1]:9101");
  cfg.Storage.ChunkDir = "/chunks";
  EXPECT_EQ(ResolveNodeOptions(cfg).ChunkRoot, "/chunks");

  struct Case {
    int64_t heartbeat;
    int64_t report;
    int64_t seconds;
    // The configured value that was not usable and gave way to the fallback of 10 seconds; nullopt
    // when nothing was replaced.
    std::optional<int64_t> replaced;
  };
  // An interval beyond the steady clock's range stays as configured: the
  // sender saturates its own period, and its start line names this value.
  constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
  // A heartbeat of 0 defers to the report interval, and whichever was chosen must be positive. {0,
  // 15} gives 15 with nothing replaced; {0, -2} picks -2, falls back to 10 and reports -2; {-3,
  // 15} goes straight to 10 without trying the 15.
  const Case cases[] = {
      {10, 15, 10, std::nullopt},
      {0, 15, 15, std::nullopt},
      {0, 0, 10, 0},
      {-3, 15, 10, -3},
      {0, -2, 10, -2},
      {kLongest, 15, kLongest, std::nullopt},
      {0, kLongest, kLongest, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.heartbeat) + "/" + std::to_string(c.report));
    cfg.Storage.HeartbeatInterval = c.heartbeat;
    cfg.Storage.ReportInterval = c.report;
    options = ResolveNodeOptions(cfg);
    // The longest interval must come through as the same number of seconds; converting it to a
    // finer unit on the way would overflow.
    EXPECT_EQ(options.HeartbeatInterval, std::chrono::seconds(c.seconds));
    EXPECT_EQ(options.ReplacedHeartbeatInterval, c.replaced);
  }
}

}  // namespace
}  // namespace bx::config
