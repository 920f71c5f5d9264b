#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/http_types.h"

namespace bx::net {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields Of(const Headers& h) {
  return Fields(h.Fields().begin(), h.Fields().end());
}

// A connection reuses one set for all its requests: what was dropped must
// never show again, and the others keep their order.
TEST(HeadersTest, ReuseAfterClearAndDeleteKeepsOnlyTheLiveFieldsInOrder) {
  Headers h;
  h.Add("A", "1");
  h.Add("b", "2");
  h.Add("C", "3");
  h.Add("B", "4");
  h.Del("B");
  EXPECT_EQ(Of(h), (Fields{{"A", "1"}, {"C", "3"}}));
  EXPECT_FALSE(h.Has("b"));

  h.Set("a", "one");  // replaces whatever case, placed last
  EXPECT_EQ(Of(h), (Fields{{"C", "3"}, {"a", "one"}}));

  h.Clear();
  EXPECT_TRUE(h.Fields().empty());
  EXPECT_EQ(h.Get("C"), "");
  h.Add("X-Long-Name-Beyond-Small-Storage", std::string(100, 'v'));
  h.Add("Y", "");
  h.Add("Z", "z");
  h.Add("W", "w");
  h.Add("V", "v");  // more fields than before the clear
  EXPECT_EQ(Of(h), (Fields{{"X-Long-Name-Beyond-Small-Storage", std::string(100, 'v')},
                           {"Y", ""},
                           {"Z", "z"},
                           {"W", "w"},
                           {"V", "v"}}));
  h.Del("Z");
  h.Del("X-LONG-NAME-BEYOND-SMALL-STORAGE");
  h.Add("U", "u");
  EXPECT_EQ(Of(h), (Fields{{"Y", ""}, {"W", "w"}, {"V", "v"}, {"U", "u"}}));
  EXPECT_EQ(h.Get("w"), "w");
}

// What one unusually large head needed is let go at the next clear; the
// set must work the same afterwards.
TEST(HeadersTest, LargeSetsAreLetGoAndTheSetStillWorks) {
  Headers h;
  for (int i = 0; i < 40; ++i) h.Add("F" + std::to_string(i), std::string(i, 'x'));
  h.Add("Big", std::string(100 * 1024, 'b'));
  h.Clear();
  h.Add("A", "1");
  EXPECT_EQ(Of(h), (Fields{{"A", "1"}}));

  h.Set("Big", std::string(8 * 1024, 'b'));
  h.Add("B", "2");
  h.Clear();
  h.Add("C", "3");
  h.Add("D", "4");
  EXPECT_EQ(Of(h), (Fields{{"C", "3"}, {"D", "4"}}));
}

}  // namespace
}  // namespace bx::net
