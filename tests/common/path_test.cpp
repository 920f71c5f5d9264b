/*
 * Pins down how LexicalClean reduces a path and how AbsPath puts the working directory in front of
 * a relative path and cleans the result.
 */
#include "common/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace bx {
namespace {

TEST(LexicalCleanTest, RelativeAndRootedPaths) {
  EXPECT_EQ(LexicalClean(""), ".");
  // The first ".." cancels "a"; the second has nothing left to cancel, so a relative path keeps
  // it.
  EXPECT_EQ(LexicalClean("a/../.."), "..");
  EXPECT_EQ(LexicalClean("../../a/b/../c"), "../../a/c");
  EXPECT_EQ(LexicalClean("./"), ".");
  EXPECT_EQ(LexicalClean("abc/def/"), "abc/def");
  // ".." at the root stays at the root; only the root keeps its slash.
  EXPECT_EQ(LexicalClean("/../a"), "/a");
  EXPECT_EQ(LexicalClean("//a/./b//"), "/a/b");
  EXPECT_EQ(LexicalClean("/a/.."), "/");
}

TEST(AbsPathTest, JoinsRelativePathsToTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  Result<std::string> rel = AbsPath("x/../y/");
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(*rel, LexicalClean(std::string(cwd) + "/y"));
  EXPECT_EQ(AbsPath("/a/./b/..").value(), "/a");
}

}  // namespace
}  // namespace bx
