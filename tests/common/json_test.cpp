/*
 * Pins down the JSON text that Marshal and MarshalIndent write and what Unmarshal and
 * UnmarshalFirst accept. Record types list their members in kJsonFields, and that one list drives
 * both directions: its order is the output order, and its names are what incoming keys are matched
 * against. Encoding is checked against exact text, decoding against member values or exact error
 * text, and RawValue carries a value of any shape between the two. Decoding writes into an
 * existing target, so what the target held beforehand matters in the cases on null, lists and
 * maps.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bx::json {
namespace {

// The shapes the node exchanges: a reply envelope, a metadata record and a
// body with an omitted list.
struct Envelope {
  int64_t Code = 0;
  bool Success = false;
  std::string Message;
  // Without a value the key is dropped on output, while a present but empty RawValue is written as
  // null.
  std::optional<RawValue> Data;
  std::string Error;
  // Field writes its key even for a zero value, so code and success appear in every reply.
  // OmitEmpty leaves the key out when the member is empty.
  static constexpr auto kJsonFields =
      std::make_tuple(Field("code", &Envelope::Code), Field("success", &Envelope::Success),
                      OmitEmpty("message", &Envelope::Message), OmitEmpty("data", &Envelope::Data),
                      OmitEmpty("error", &Envelope::Error));
};

// A flat record without omitted fields: an empty ChecksumType still appears as an empty string.
struct Meta {
  std::string ChunkID;
  std::string FileID;
  int64_t Index = 0;
  int64_t Size = 0;
  std::string Checksum;
  std::string ChecksumType;
  std::string StoredAt;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("chunk_id", &Meta::ChunkID), Field("file_id", &Meta::FileID),
      Field("index", &Meta::Index), Field("size", &Meta::Size), Field("checksum", &Meta::Checksum),
      Field("checksum_type", &Meta::ChecksumType), Field("stored_at", &Meta::StoredAt));
};

// Adds a plain int, a list, a map and a nested record. OmitEmpty sits on a list, a number, a flag
// and a map, so each of these kinds of emptiness has a member to test.
struct Register {
  std::string NodeID;
  int Port = 0;
  std::vector<std::string> Tags;
  int64_t Load = 0;
  bool Active = false;
  Meta Last;
  std::map<std::string, int64_t> Counts;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("node_id", &Register::NodeID), Field("port", &Register::Port),
                      OmitEmpty("tags", &Register::Tags), OmitEmpty("load", &Register::Load),
                      OmitEmpty("active", &Register::Active), Field("last", &Register::Last),
                      OmitEmpty("counts", &Register::Counts));
};

// Copies the view by its length, so a text holding NUL bytes reaches Marshal whole.
std::string Str(std::string_view s) {
  return Marshal(std::string(s));
}

TEST(JsonMarshalTest, RecordsKeepFieldOrderAndDropEmptyOmitFields) {
  // std::map hands over its keys sorted, so chunk_id comes out before status although the
  // initializer names status first.
  Envelope ok{
      200, true, "",
      RawValue::From(std::map<std::string, std::string>{{"status", "deleted"}, {"chunk_id", "c1"}}),
      ""};
  EXPECT_EQ(Marshal(ok),
            R"({"code":200,"success":true,"data":{"chunk_id":"c1","status":"deleted"}})");
  Envelope fail{405, false, "", std::nullopt, "方法不允许"};
  EXPECT_EQ(Marshal(fail), R"({"code":405,"success":false,"error":"方法不允许"})");
  Envelope bare{500, false, "", std::nullopt, ""};
  EXPECT_EQ(Marshal(bare), R"({"code":500,"success":false})");
  Envelope full{-1, true, "m", RawValue(), "e"};  // present but empty raw value: null
  EXPECT_EQ(Marshal(full), R"({"code":-1,"success":true,"message":"m","data":null,"error":"e"})");

  Register reg;
  reg.NodeID = "n1";
  reg.Port = 9001;
  // Tags, Load, Active and Counts are still empty and vanish, but the nested record is written in
  // full although all its members are empty.
  EXPECT_EQ(Marshal(reg),
            R"({"node_id":"n1","port":9001,"last":{"chunk_id":"","file_id":"","index":0,)"
            R"("size":0,"checksum":"","checksum_type":"","stored_at":""}})");
  reg.Tags = {"a"};
  // A negative number is not empty; zero is what gets a number dropped.
  reg.Load = -3;
  reg.Active = true;
  reg.Counts = {{"x", 1}};
  std::string text = Marshal(reg);
  EXPECT_NE(text.find(R"("port":9001,"tags":["a"],"load":-3,"active":true,"last":{)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(,"counts":{"x":1}})"), std::string::npos) << text;
}

TEST(JsonMarshalTest, ScalarsListsAndMaps) {
  // The lowest int64_t has no positive counterpart, so a writer that negated it before printing
  // would overflow.
  EXPECT_EQ(Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Marshal(false), "false");
  EXPECT_EQ(Marshal(std::vector<std::string>{}), "[]");
  EXPECT_EQ(Marshal(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(Marshal(std::map<std::string, int64_t>{}), "{}");
  // Standing alone, an unset optional or a null shared_ptr has no key that could be dropped, so it
  // becomes null.
  EXPECT_EQ(Marshal(std::optional<RawValue>()), "null");
  EXPECT_EQ(Marshal(std::shared_ptr<const Meta>()), "null");
  auto shared = std::make_shared<const Meta>(Meta{"c1", "f", 1, 2, "h", "sha256", ""});
  EXPECT_EQ(Marshal(std::vector<std::shared_ptr<const Meta>>{shared}),
            R"([{"chunk_id":"c1","file_id":"f","index":1,"size":2,"checksum":"h",)"
            R"("checksum_type":"sha256","stored_at":""}])");
  std::shared_ptr<Meta> decoded;
  // The target pointer starts out null, and decoding an object has to allocate the record for it.
  ASSERT_FALSE(Unmarshal(R"({"chunk_id":"c2"})", decoded).Failed());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->ChunkID, "c2");
  // Keys in ascending byte order: upper case before '_' before lower case,
  // and multi-byte UTF-8 after ASCII.
  std::map<std::string, int64_t> m{{"used_space", 3}, {"avail_space", 1}, {"chunk_count", 2},
                                   {"Z", 0},          {"é", 5},           {"_x", 4}};
  // By first byte, Z is 0x5A, _ is 0x5F, a is 0x61 and é starts with 0xC3.
  EXPECT_EQ(Marshal(m), R"({"Z":0,"_x":4,"avail_space":1,"chunk_count":2,"used_space":3,"é":5})");
  std::map<std::string, std::string> health{{"status", "healthy"},
                                            {"service", "brindlebox-storage"}};
  EXPECT_EQ(Marshal(health), R"({"service":"brindlebox-storage","status":"healthy"})");
  // Map keys are escaped like any string.
  EXPECT_EQ(Marshal(std::map<std::string, bool>{{"a<b", true}}), R"({"a\u003cb":true})");
}

TEST(JsonMarshalTest, StringEscapes) {
  struct Case {
    // Not a const char*, because one row starts with a NUL byte, which would end a C string at
    // length zero.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain ascii ~", R"("plain ascii ~")"},
      {R"(q"b\s/)", R"("q\"b\\s/")"},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"分片不存在: c1", "\"分片不存在: c1\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // the neighbours stay raw
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"😀", "\"😀\""},
      // Every byte that starts no valid sequence becomes U+FFFD.
      {"a\xff"
       "b",
       "\"a\uFFFDb\""},
      {"\xe4\xb8", "\"\uFFFD\uFFFD\""},                      // cut short
      {"\xc0\x80", "\"\uFFFD\uFFFD\""},                      // overlong NUL
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // above U+10FFFF
      {"\x80<", "\"\uFFFD\\u003c\""},
  };
  // A rejected sequence is replaced byte by byte, not as a unit: ED A0 80 gives three U+FFFD. In
  // the last row only the byte 80 is replaced, and the < after it is escaped as usual.
  for (const Case& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.in;
}

// Seven members on a line each, plus the two braces, make the nine lines. The last member has no
// comma and no newline follows the closing brace.
TEST(JsonMarshalIndentTest, MetadataFileIsNineLines) {
  Meta meta{"c1", "f1", 0, 5, "h", "sha256", ""};
  std::string text = MarshalIndent(meta, "", "  ");
  EXPECT_EQ(text,
            "{\n"
            "  \"chunk_id\": \"c1\",\n"
            "  \"file_id\": \"f1\",\n"
            "  \"index\": 0,\n"
            "  \"size\": 5,\n"
            "  \"checksum\": \"h\",\n"
            "  \"checksum_type\": \"sha256\",\n"
            "  \"stored_at\": \"\"\n"
            "}");
}

TEST(JsonMarshalIndentTest, NestingEmptyContainersAndPrefix) {
  Register reg;
  reg.NodeID = "a,b:{c}[\"d\"]";  // structural characters inside a string
  reg.Tags = {"x", "y"};
  reg.Counts = {{"k", 1}};
  std::string text = MarshalIndent(reg, "", "\t");
  // Load and Active are zero and false, so last follows tags directly and the text before it can
  // be compared whole.
  EXPECT_EQ(text.substr(0, text.find("\"last\"")),
            "{\n"
            "\t\"node_id\": \"a,b:{c}[\\\"d\\\"]\",\n"
            "\t\"port\": 0,\n"
            "\t\"tags\": [\n"
            "\t\t\"x\",\n"
            "\t\t\"y\"\n"
            "\t],\n"
            "\t");
  EXPECT_NE(text.find("\"counts\": {\n\t\t\"k\": 1\n\t}\n}"), std::string::npos) << text;

  EXPECT_EQ(MarshalIndent(std::map<std::string, int64_t>{}, "", "  "), "{}");
  EXPECT_EQ(MarshalIndent(std::vector<std::string>{}, "", "  "), "[]");
  std::map<std::string, std::vector<std::string>> nested{{"e", {}}, {"f", {"1"}}};
  // The prefix opens every line but the first and comes before the indent: one level gives > and
  // two spaces, two levels give > and four. An empty list stays on the line of its key.
  EXPECT_EQ(MarshalIndent(nested, ">", "  "),
            "{\n>  \"e\": [],\n>  \"f\": [\n>    \"1\"\n>  ]\n>}");
}

TEST(JsonUnmarshalTest, KeysMatchIgnoringCaseUnknownIgnoredMissingKept) {
  Meta meta;
  meta.Checksum = "keep";
  // The unknown key extra holds nested arrays and objects, so skipping it must consume the whole
  // value for size, which follows it, to be read.
  ASSERT_FALSE(Unmarshal(R"({"CHUNK_ID":"c1","File_Id":"f1","Index":7,"extra":{"a":[1,{"b":null}]},
                             "size":-2, "more": [true]})",
                         meta)
                   .Failed());
  EXPECT_EQ(meta.ChunkID, "c1");
  EXPECT_EQ(meta.FileID, "f1");
  EXPECT_EQ(meta.Index, 7);
  EXPECT_EQ(meta.Size, -2);
  EXPECT_EQ(meta.Checksum, "keep");

  // When an object repeats a key (in any spelling), the last one wins.
  Meta dup;
  ASSERT_FALSE(Unmarshal(R"({"chunk_id":"a","CHUNK_ID":"b"})", dup).Failed());
  EXPECT_EQ(dup.ChunkID, "b");
  // The exact spelling came first in the call before and comes last here; position alone decides
  // both times.
  ASSERT_FALSE(Unmarshal(R"({"CHUNK_ID":"b","chunk_id":"a"})", dup).Failed());
  EXPECT_EQ(dup.ChunkID, "a");
}

// Two keys that differ only in letter case.
struct Two {
  std::string Lower;
  std::string Upper;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("id", &Two::Lower), Field("ID", &Two::Upper));
};

TEST(JsonUnmarshalTest, ExactKeyPreferredOverCaseInsensitive) {
  Two t;
  // ID fills Upper and id fills Lower by exact match. Id matches neither exactly, so it falls back
  // to Lower, the first field listed, and overwrites "lower" with "mixed".
  ASSERT_FALSE(Unmarshal(R"({"ID":"upper","id":"lower","Id":"mixed"})", t).Failed());
  EXPECT_EQ(t.Upper, "upper");
  EXPECT_EQ(t.Lower, "mixed");  // no exact match: the first field that folds equal
}

TEST(JsonUnmarshalTest, WrongTypesAreErrors) {
  struct Case {
    const char* in;
    const char* text;
  };
  // The message quotes a number as it stands in the input. An integer member refuses a fraction or
  // an exponent, so 1e3 fails although it equals 1000.
  const Case cases[] = {
      {R"({"chunk_id":5})", "cannot unmarshal number 5 into field chunk_id of type string"},
      {R"({"size":"5"})", "cannot unmarshal string into field size of type int64"},
      {R"({"index":1.5})", "cannot unmarshal number 1.5 into field index of type int64"},
      {R"({"index":1e3})", "cannot unmarshal number 1e3 into field index of type int64"},
      {R"({"index":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field index of type int64"},
      {R"({"file_id":true})", "cannot unmarshal bool into field file_id of type string"},
      {R"({"stored_at":["x"]})", "cannot unmarshal array into field stored_at of type string"},
      {R"([])", "cannot unmarshal array into value of type object"},
      {R"("meta")", "cannot unmarshal string into value of type object"},
  };
  for (const Case& c : cases) {
    Meta meta;
    Error err = Unmarshal(c.in, meta);
    ASSERT_TRUE(err.Failed()) << c.in;
    EXPECT_EQ(err.Text(), c.text);
  }
  Register reg;
  // The path is joined with dots through nested records and map keys, giving last.size and
  // counts.k. A list element gets no index and is reported under the list's own name.
  EXPECT_EQ(Unmarshal(R"({"last":{"size":{}}})", reg).Text(),
            "cannot unmarshal object into field last.size of type int64");
  // 4294967296 is 2^32, so a plain cast to a 32-bit int would leave 0 and hide the overflow.
  EXPECT_EQ(Unmarshal(R"({"port":4294967296})", reg).Text(),
            "cannot unmarshal number 4294967296 into field port of type int");
  EXPECT_EQ(Unmarshal(R"({"tags":["a",1]})", reg).Text(),
            "cannot unmarshal number 1 into field tags of type string");
  EXPECT_EQ(Unmarshal(R"({"counts":{"k":"v"}})", reg).Text(),
            "cannot unmarshal string into field counts.k of type int64");
  EXPECT_EQ(Unmarshal(R"({"tags":{}})", reg).Text(),
            "cannot unmarshal object into field tags of type array");
  // The magnitude here is one above the positive limit, so a range check that ignored the sign
  // would refuse a valid number.
  int64_t n = 0;
  EXPECT_FALSE(Unmarshal("-9223372036854775808", n).Failed());
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
}

TEST(JsonUnmarshalTest, NullLeavesTargetsUnchanged) {
  Meta meta{"c1", "f1", 3, 4, "h", "sha256", "t"};
  const Meta before = meta;
  ASSERT_FALSE(Unmarshal("null", meta).Failed());
  ASSERT_FALSE(Unmarshal(" null ", meta).Failed());
  // Null skips only its own member: chunk_id and index stay, while stored_at in the same object
  // still becomes "u".
  ASSERT_FALSE(Unmarshal(R"({"chunk_id":null,"index":null,"stored_at":"u"})", meta).Failed());
  EXPECT_EQ(meta.ChunkID, before.ChunkID);
  EXPECT_EQ(meta.Index, before.Index);
  EXPECT_EQ(meta.StoredAt, "u");

  Envelope env;
  // Null for data leaves the optional unset instead of storing a raw null in it.
  ASSERT_FALSE(Unmarshal(R"({"code":200,"data":null})", env).Failed());
  EXPECT_FALSE(env.Data.has_value());
  Register reg;
  reg.Tags = {"keep"};
  ASSERT_FALSE(Unmarshal(R"({"tags":null,"last":null,"counts":null})", reg).Failed());
  EXPECT_EQ(reg.Tags, std::vector<std::string>{"keep"});
  // Null elements inside a list decode to the element's zero value.
  ASSERT_FALSE(Unmarshal(R"({"tags":["a",null]})", reg).Failed());
  EXPECT_EQ(reg.Tags, (std::vector<std::string>{"a", ""}));
}

TEST(JsonUnmarshalTest, ListsAreReplacedMapsMerged) {
  Register reg;
  reg.Tags = {"x", "y", "z"};
  reg.Counts = {{"old", 1}, {"k", 2}};
  // The list shrinks from three elements to one, whereas the map keeps old, changes k from 2 to 5
  // and gains new.
  ASSERT_FALSE(Unmarshal(R"({"tags":["a"],"counts":{"k":5,"new":6}})", reg).Failed());
  EXPECT_EQ(reg.Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(reg.Counts, (std::map<std::string, int64_t>{{"old", 1}, {"k", 5}, {"new", 6}}));
}

TEST(JsonUnmarshalTest, SyntaxAndTrailingInput) {
  struct Case {
    const char* in;
    const char* unmarshal;  // nullptr: accepted
    const char* first;      // the same for UnmarshalFirst
  };
  // Offsets count bytes from 0. In the row with the single quotes the brace is 0, the quoted key
  // takes 1 to 10, the colon is 11, and so the offending quote is at 12.
  const Case cases[] = {
      {"", "unexpected end of JSON input", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input", "unexpected end of JSON input"},
      {R"({"chunk_id":"a")", "unexpected end of JSON input", "unexpected end of JSON input"},
      {R"({"chunk_id":"a"} )", nullptr, nullptr},
      {R"({"chunk_id":"a"}{"chunk_id":"b"})", "invalid character '{' after top-level value",
       nullptr},
      {"{\"chunk_id\":\"a\"}\n {}", "invalid character '{' after top-level value", nullptr},
      {R"({"chunk_id":"a"}garbage)", "invalid character 'g' after top-level value", nullptr},
      {R"({"chunk_id":'a'})", "invalid character '\\'' at offset 12",
       "invalid character '\\'' at offset 12"},
      {R"({"chunk_id":"a",})", "invalid character '}' at offset 16",
       "invalid character '}' at offset 16"},
      {"{\"chunk_id\":\"a\nb\"}", "invalid character '\\n' at offset 14",
       "invalid character '\\n' at offset 14"},
      {"x", "invalid character 'x' at offset 0", "invalid character 'x' at offset 0"},
  };
  for (const Case& c : cases) {
    Meta meta;
    Error err = Unmarshal(c.in, meta);
    if (c.unmarshal == nullptr) {
      EXPECT_FALSE(err.Failed()) << c.in << ": " << err.Text();
      EXPECT_EQ(meta.ChunkID, "a") << c.in;
    } else {
      EXPECT_EQ(err.Text(), c.unmarshal) << c.in;
    }
    // A separate target, so that a value left by Unmarshal cannot make the checks on
    // UnmarshalFirst pass.
    Meta first;
    // The two calls differ only on input behind the first value, which UnmarshalFirst accepts
    // whatever it is. An error inside the first value gives the same text from both.
    err = UnmarshalFirst(c.in, first);
    if (c.first == nullptr) {
      EXPECT_FALSE(err.Failed()) << c.in << ": " << err.Text();
      EXPECT_EQ(first.ChunkID, "a") << c.in;
    } else {
      EXPECT_EQ(err.Text(), c.first) << c.in;
    }
  }
}

TEST(JsonUnmarshalTest, StringEscapesAndInvalidUtf8) {
  std::string s;
  // The pair d83d, de00 joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  ASSERT_FALSE(Unmarshal(R"("a\u00e9\ud83d\ude00\n\"\\\/\b\f\u003c")", s).Failed());
  EXPECT_EQ(s, "aé😀\n\"\\/\b\f<");
  // FF starts no sequence, and E4 B8 lacks its third byte. That makes three bad bytes and three
  // replacements, and the y behind them must not be swallowed.
  ASSERT_FALSE(Unmarshal("\"x\xff\xe4\xb8y\"", s).Failed());
  EXPECT_EQ(s, "x\uFFFD\uFFFD\uFFFDy");  // one per bad byte
  ASSERT_FALSE(Unmarshal("\"分片\"", s).Failed());
  EXPECT_EQ(s, "分片");
}

// An escaped surrogate without its partner is grammatical JSON: it decodes
// to U+FFFD, one per unpaired surrogate, wherever a string may stand.
TEST(JsonUnmarshalTest, UnpairedSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* in;   // a JSON string
    const char* out;  // what it decodes to
  };
  // High surrogates run from D800 to DBFF and low ones from DC00 to DFFF, and only a high directly
  // followed by a low combines. Where a lone high stands before a pair, the second high must still
  // be free to join its low, so a failed pairing may not use up the escape that was looked at.
  const Case cases[] = {
      {R"("a\ud800b")", "a\uFFFDb"},            // high alone
      {R"("a\uDC00b")", "a\uFFFDb"},            // low alone, upper-case digits
      {R"("\ud800")", "\uFFFD"},                // high at the very end
      {R"("\udbff\udbff")", "\uFFFD\uFFFD"},    // two highs
      {R"("\udc00\ud800")", "\uFFFD\uFFFD"},    // a pair in the wrong order
      {R"("\ud800\u0041")", "\uFFFDA"},         // high, then an ordinary escape
      {R"("\ud800\n")", "\uFFFD\n"},            // high, then a one-letter escape
      {R"("\ud800x\udc00")", "\uFFFDx\uFFFD"},  // halves apart
      {R"("\ud800\ud83d\ude00")", "\uFFFD😀"},   // lone high before a pair
      {R"("\ud83d\ude00\ude00")", "😀\uFFFD"},   // a pair, then a lone low
      {R"("\uD83D\uDE00")", "😀"},               // a pair, as always
      {R"("\\ud800")", "\\ud800"},              // an escaped backslash: no escape
      {R"("\\\ud800")", "\\\uFFFD"},            // a backslash, then a lone high
      {R"("\u00e9\ufffd")", "é\uFFFD"},         // U+FFFD itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s;
    ASSERT_FALSE(Unmarshal(c.in, s).Failed());
    EXPECT_EQ(s, c.out);
  }

  // In keys and values of a record, and in the first value of a longer input.
  Meta meta;
  // The damaged key decodes to chunk_id plus U+FFFD, which matches no member, so its value is
  // dropped like that of an unknown key.
  ASSERT_FALSE(Unmarshal(R"({"chunk_id\udfff":"x","file_id":"f\ud800"})", meta).Failed());
  EXPECT_EQ(meta.ChunkID, "");
  EXPECT_EQ(meta.FileID, "f\uFFFD");
  Envelope env;
  // The second object breaks off inside a string, yet the call succeeds because it needs only the
  // first value.
  ASSERT_FALSE(UnmarshalFirst(R"({"code":200,"message":"\udc00"} {"x":"\ud800)", env).Failed());
  EXPECT_EQ(env.Message, "\uFFFD");

  // Broken escapes next to a lone surrogate are still refused, pointing at
  // the first byte that is not a hex digit.
  std::string s;
  // The opening quote is 0, the surrogate escape takes 1 to 6, the next backslash and u are 7 and
  // 8, and the digits 1 and 2 are 9 and 10. The closing quote at 11 is thus the first byte that is
  // no hex digit; in the case below, z already stands at 9.
  EXPECT_EQ(Unmarshal(R"("\ud800\u12")", s).Text(),
            "invalid JSON at offset 11: expected hex digit");
  EXPECT_EQ(Unmarshal(R"("\ud800\uzzzz")", s).Text(),
            "invalid JSON at offset 9: expected hex digit");
  EXPECT_EQ(Unmarshal(R"("\ud800" "x")", s).Text(), "invalid character '\"' after top-level value");
  EXPECT_TRUE(Unmarshal(R"("\ud8")", s).Failed());
}

TEST(JsonRoundTripTest, AmpersandIdentifiersSurviveTheMetadataFile) {
  Meta meta{"a&b<c>", "f&1", 2, 5, "", "sha256", ""};
  std::string text = MarshalIndent(meta, "", "  ");
  // The escapes exist only in the text: after decoding, the members hold the plain characters
  // again.
  EXPECT_NE(text.find(R"("chunk_id": "a\u0026b\u003cc\u003e",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("file_id": "f\u00261",)"), std::string::npos) << text;
  Meta back;
  ASSERT_FALSE(Unmarshal(text, back).Failed());
  EXPECT_EQ(back.ChunkID, meta.ChunkID);
  EXPECT_EQ(back.FileID, meta.FileID);
  EXPECT_EQ(back.Index, 2);
  EXPECT_EQ(back.Size, 5);
  EXPECT_EQ(back.ChecksumType, "sha256");
  // Also covers the members not compared one by one above, such as Checksum and StoredAt.
  EXPECT_EQ(Marshal(back), Marshal(meta));
}

TEST(JsonRawValueTest, AcceptsAnyValueAndReencodesCompactly) {
  struct Case {
    const char* in;
    const char* raw;
  };
  const Case cases[] = {
      {R"( { "b" : [ 1 , -2.50e+3 , true , false , null ] , "a" : { } } )",
       R"({"b":[1,-2.50e+3,true,false,null],"a":{}})"},  // key order and number text kept
      {R"("\u0041<\u2028")", R"("A\u003c\u2028")"},
      {R"([[],[[]],{"x":[{}]}])", R"([[],[[]],{"x":[{}]}])"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"\"\xff\"", "\"\uFFFD\""},
  };
  for (const Case& c : cases) {
    RawValue raw;
    ASSERT_FALSE(Unmarshal(c.in, raw).Failed()) << c.in;
    EXPECT_EQ(raw.Bytes(), c.raw) << c.in;
  }

  // A peer's envelope: `data` of any shape is kept and written back as is.
  Envelope env;
  // Code and Success are matched ignoring case, and the word behind the object is tolerated
  // because only the first value counts.
  ASSERT_FALSE(
      UnmarshalFirst(
          R"({"Code":200,"Success":true,"message":"ok","data":{"z":[1,2],"a":"x"}} trailing)", env)
          .Failed());
  EXPECT_EQ(env.Code, 200);
  EXPECT_TRUE(env.Success);
  EXPECT_EQ(env.Message, "ok");
  ASSERT_TRUE(env.Data.has_value());
  EXPECT_EQ(env.Data->Bytes(), R"({"z":[1,2],"a":"x"})");
  // Writing back uses the lower-case names from kJsonFields and drops the empty error. Inside
  // data, z stays before a, since a raw value is not sorted the way a std::map is.
  EXPECT_EQ(Marshal(env),
            R"({"code":200,"success":true,"message":"ok","data":{"z":[1,2],"a":"x"}})");

  // A raw value decodes back into a typed record.
  Meta meta{"c1", "", 1, 2, "", "sha256", ""};
  // The record becomes JSON text here, and Unmarshal then reads that text like any other input.
  RawValue raw = RawValue::From(meta);
  Meta back;
  ASSERT_FALSE(Unmarshal(raw.Bytes(), back).Failed());
  EXPECT_EQ(back.ChunkID, "c1");
  EXPECT_EQ(back.Size, 2);
}

}  // namespace
}  // namespace bx::json
