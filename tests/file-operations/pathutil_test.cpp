// Lexical path rules: Go's path.Clean vectors, and confinement invariants
// over many generated paths.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "file-operations/pathutil.hpp"

namespace norvane::files::pathutil {
namespace {

// Checks the path functions as pure text operations, without touching a file system. Fixed tables
// pin down exact results, and the last test asserts rules that must hold for thousands of
// generated paths under three roots.
TEST(PathUtil, CleanVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"abc", "abc"},       {"abc/def", "abc/def"}, {"a/b/c", "a/b/c"},   {".", "."},
      {"..", ".."},       {"../..", "../.."},   {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"},
      {"abc/", "abc"},    {"abc/def/", "abc/def"}, {"/abc/", "/abc"},  {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},  {"///abc", "/abc"},   {"abc//", "abc"},      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"}, {"abc/.", "abc"}, {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"}, {"abc/def/..", "abc"}, {"abc/def/../..", "."},
      {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"abc/./../def", "def"},
      {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
  EXPECT_EQ(Base("a/b.txt"), "b.txt");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Dir("a/b.txt"), "a");
  EXPECT_EQ(Dir("b.txt"), ".");
  // Two empty parts join to an empty text, not to the "." that Clean gives for one. Otherwise the
  // result is cleaned, so "docs/" and "../a" become "a".
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("docs", "a.txt"), "docs/a.txt");
  EXPECT_EQ(Join("docs/", "../a"), "a");
}

TEST(PathUtil, ValidPath) {
  for (const char* ok : {".", "a", "a/b", "a/b.c", "...", "a/.b", "name\nwith newline"})
    EXPECT_TRUE(ValidPath(ok)) << ok;
  // Strings rather than C strings, because the last entry holds a NUL byte and needs its explicit
  // length of 3.
  for (const std::string& bad : std::vector<std::string>{"", "/", "/a", "a/", "a//b", "./a", "a/.", "..", "a/../b", std::string("a\0b", 3)})
    EXPECT_FALSE(ValidPath(bad)) << bad;
}

// Whatever the path, the confined join stays at or below the root, is clean
// and holds no ".." element.
TEST(PathUtil, JoinConfinedNeverLeavesTheRoot) {
  const std::string pieces[] = {"..", ".", "", "a", "b", "...", "/", "//", "..a", "a..", " ", "\n", "~"};
  // The fixed seed makes a failing path come up again on the next run.
  std::mt19937 rng(12345);
  for (const std::string root : {"/srv/data", "/", "/srv/data/"}) {
    const std::string clean_root = Clean(root);
    for (int i = 0; i < 20000; ++i) {
      std::string p;
      int n = static_cast<int>(rng() % 8);
      for (int k = 0; k < n; ++k) {
        if (k > 0 || rng() % 2) p += '/';
        p += pieces[rng() % std::size(pieces)];
      }
      std::string full = JoinConfined(root, p);
      ASSERT_EQ(Clean(full), full) << p;
      // The slash after the root matters: without it /srv/database would pass as lying below
      // /srv/data. The root "/" already ends in one.
      ASSERT_TRUE(full == clean_root || full.rfind(clean_root == "/" ? "/" : clean_root + "/", 0) == 0)
          << root << " + " << p << " = " << full;
      // The added slashes let one search find ".." at either end, while names such as "..a" and
      // "a.." don't match.
      ASSERT_EQ(("/" + full + "/").find("/../"), std::string::npos) << p;
      ASSERT_EQ(CleanRooted(CleanRooted(p)), CleanRooted(p));
    }
  }
}

}  // namespace
}  // namespace norvane::files::pathutil
