#include <gtest/gtest.h>

#include "utils/log/level.hpp"

namespace norvane::utils::log {
namespace {

TEST(LogLevel, NamesBetweenAndBeyondTheNamedLevels) {
  struct Case {
    int level;
    const char* name;
  };
  const Case cases[] = {
      {-8, "DEBUG-4"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-3, "DEBUG+1"}, {-1, "DEBUG+3"}, {0, "INFO"},
      {2, "INFO+2"},   {3, "INFO+3"},   {4, "WARN"},   {5, "WARN+1"},   {7, "WARN+3"},   {8, "ERROR"},
      {9, "ERROR+1"},  {16, "ERROR+8"},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;
}

TEST(LogLevel, ParseAcceptsNamesInAnyCaseWithOffsets) {
  struct Case {
    const char* text;
    int level;
  };
  const Case cases[] = {
      {"DEBUG", -4}, {"debug", -4}, {"Info", 0},       {"INFO", 0},     {"warn", 4},      {"ERROR", 8},
      {"INFO+2", 2}, {"warn-1", 3}, {"DEBUG-3", -7},   {"error+10", 18}, {"Info+0", 0},   {"INFO-04", -4},
  };
  for (const auto& c : cases) {
    auto r = ParseLevel(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(static_cast<int>(*r), c.level) << c.text;
  }
}

TEST(LogLevel, ParseErrorsReadLikeTheLevelParserOfThePlatform) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", R"(slog: level string "": unknown name)"},
      {"verbose", R"(slog: level string "verbose": unknown name)"},
      {"INFO2", R"(slog: level string "INFO2": unknown name)"},
      {" INFO", R"(slog: level string " INFO": unknown name)"},
      {"+1", R"(slog: level string "+1": unknown name)"},
      {"INFO+x", R"(slog: level string "INFO+x": strconv.Atoi: parsing "+x": invalid syntax)"},
      {"INFO+", R"(slog: level string "INFO+": strconv.Atoi: parsing "+": invalid syntax)"},
      {"WARN-1-1", R"(slog: level string "WARN-1-1": strconv.Atoi: parsing "-1-1": invalid syntax)"},
      {"INFO+99999999999",
       R"(slog: level string "INFO+99999999999": strconv.Atoi: parsing "+99999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = ParseLevel(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(LogLevel, NamesReadBackToTheSameLevel) {
  for (int l = -12; l <= 20; ++l) {
    auto r = ParseLevel(LevelName(l));
    ASSERT_TRUE(r.has_value()) << l;
    EXPECT_EQ(static_cast<int>(*r), l);
  }
}

}  // namespace
}  // namespace norvane::utils::log
