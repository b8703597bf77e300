/*
 * Checks path cleaning and joining as operations on text alone: the inputs name nothing that has
 * to exist on disk.
 */
#include <gtest/gtest.h>

#include "lib/base/pathclean.h"

namespace vantor {
namespace {

// A rooted path drops ".." at the root, so "/../a" gives "/a"; a relative one must keep it, so
// "a/../../b" gives "../b".
TEST(CleanPathTest, MatchesLexicalRules) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"/a/b/", "/a/b"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../a/../..", "../.."},
      {"a/../../b", "../b"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../ghi/./jkl", "/abc/ghi/jkl"},
      {"direct:///127.0.0.1:8080/Vantor/GetBaseGoodsStandClassify",
       "direct:/127.0.0.1:8080/Vantor/GetBaseGoodsStandClassify"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
}

TEST(CleanPathTest, JoinCleansAndSkipsEmptyParts) {
  // Two empty parts stay empty, unlike CleanPath, which turns "" into ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", ""), "a");
  EXPECT_EQ(JoinPath("", "/b/"), "/b");
  EXPECT_EQ(JoinPath("discov://h1,h2/key", "/Vantor/Get"), "discov:/h1,h2/key/Vantor/Get");
  EXPECT_EQ(JoinPath("a/b", "../c"), "a/c");
}

}  // namespace
}  // namespace vantor
