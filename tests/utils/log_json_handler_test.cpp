#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <regex>
#include <thread>

#include "log_test_util.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/logger.hpp"

namespace norvane::utils::log {
namespace {

using testing::ScopedTZ;

// 2024-03-05T07:08:09.12Z
TimePoint FixedTime() {
  return TimePoint(std::chrono::seconds(1709622489)) + std::chrono::milliseconds(120);
}

struct LineCase {
  const char* name;
  std::function<HandlerPtr(HandlerPtr)> setup;  // derives the handler under test
  Record record;
  const char* line;
};

TEST(JSONHandler, LinesMatchHandWrittenFixtures) {
  ScopedTZ tz("XST-5:30");  // UTC+05:30
  const TimePoint t = FixedTime();
  const TimePoint t2 = TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(1);
  const Error err = Error::New("disk full: /data");
  auto none = [](HandlerPtr h) { return h; };

  boost::json::value any = boost::json::parse(R"({"a":[1,"x",null,true],"b":{"c":2.5}})");

  const LineCase cases[] = {
      {"message only", none, Record(t, LevelInfo, "hello"),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"hello"})"},
      {"level between names", none, Record(t, Level(2), "m"),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO+2","msg":"m"})"},
      {"no time", none, Record(TimePoint{}, LevelWarn, "m"), R"({"level":"WARN","msg":"m"})"},
      {"scalar kinds", none,
       Record(t, LevelError, "kinds",
              {String("s", "v"), Int("i", -3), Uint64("u", 18446744073709551615ull), Float64("f", 2.5),
               Float64("whole", 7.0), Float64("big", 1e21), Float64("small", 1e-7), Bool("b", true),
               Duration("d", std::chrono::milliseconds(1500)), Time("at", t2), Err("error", err),
               Err("none", Error()), Any("any", any)}),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"ERROR","msg":"kinds","s":"v","i":-3,)"
       R"("u":18446744073709551615,"f":2.5,"whole":7,"big":1e+21,"small":1e-07,"b":true,"d":1500000000,)"
       R"("at":"2023-11-15T03:43:20.000000001+05:30","error":"disk full: /data","none":null,)"
       R"("any":{"a":[1,"x",null,true],"b":{"c":2.5}}})"},
      {"escaping", none,
       Record(t, LevelInfo, "say \"hi\"\n", {String("k\"ey", "back\\slash\ttab <b>&amp; \x01 \xe2\x80\xa8")}),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"say \"hi\"\n",)"
       R"("k\"ey":"back\\slash\ttab <b>&amp; \u0001 \u2028"})"},
      {"groups nest, empty ones vanish, keyless ones inline", none,
       Record(t, LevelInfo, "g",
              {Group("req", Int("a", 1), Group("h", String("b", "c"))), Group("empty"),
               Group("only-empty", Group("inner")), Group("", Int("inl", 5)), Attr()}),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"g","req":{"a":1,"h":{"b":"c"}},"inl":5})"},
      {"handler attributes come first", [](HandlerPtr h) { return h->WithAttrs({String("job_id", "abc")}); },
       Record(t, LevelInfo, "m", {Int("n", 1)}),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"m","job_id":"abc","n":1})"},
      {"attributes after a group go inside it",
       [](HandlerPtr h) { return h->WithAttrs({Int("a", 1)})->WithGroup("req")->WithAttrs({Int("b", 2)}); },
       Record(t, LevelInfo, "m", {Int("c", 3)}),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"m","a":1,"req":{"b":2,"c":3}})"},
      {"open group without attributes is left out",
       [](HandlerPtr h) { return h->WithAttrs({Int("a", 1)})->WithGroup("g"); }, Record(t, LevelInfo, "m"),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"m","a":1})"},
      {"nested open groups receive the record attributes",
       [](HandlerPtr h) { return h->WithGroup("g")->WithAttrs({Int("a", 1)})->WithGroup("h"); },
       Record(t, LevelInfo, "m", {Int("c", 3)}),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"m","g":{"a":1,"h":{"c":3}}})"},
      {"group with handler attributes but no record attributes closes",
       [](HandlerPtr h) { return h->WithGroup("g")->WithAttrs({Int("a", 1)})->WithGroup("h"); },
       Record(t, LevelInfo, "m"),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"m","g":{"a":1}})"},
      {"empty handler attributes open nothing",
       [](HandlerPtr h) { return h->WithGroup("g")->WithAttrs({Attr(), Group("e")}); }, Record(t, LevelInfo, "m"),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"m"})"},
      {"duplicate keys are kept in order",
       [](HandlerPtr h) { return h->WithAttrs({String("request-id", "r1")}); },
       Record(t, LevelInfo, "m", {String("request-id", "r1")}),
       R"({"time":"2024-03-05T12:38:09.12+05:30","level":"INFO","msg":"m","request-id":"r1","request-id":"r1"})"},
  };

  for (const auto& c : cases) {
    auto buf = std::make_shared<SafeBuffer>();
    HandlerPtr h = c.setup(std::make_shared<JSONHandler>(buf, LevelDebug));
    ASSERT_TRUE(h->Handle(nullptr, c.record).has_value()) << c.name;
    EXPECT_EQ(buf->String(), std::string(c.line) + "\n") << c.name;
    // Every fixture is itself valid JSON.
    boost::system::error_code ec;
    (void)boost::json::parse(c.line, ec);
    EXPECT_FALSE(ec) << c.name;
  }
}

TEST(JSONHandler, UTCOffsetIsWrittenAsZ) {
  ScopedTZ tz("UTC0");
  auto buf = std::make_shared<SafeBuffer>();
  JSONHandler h(buf);
  ASSERT_TRUE(h.Handle(nullptr, Record(FixedTime(), LevelInfo, "m")).has_value());
  EXPECT_EQ(buf->String(), "{\"time\":\"2024-03-05T07:08:09.12Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

TEST(JSONHandler, MinimumLevelDecidesEnabled) {
  auto buf = std::make_shared<SafeBuffer>();
  JSONHandler h(buf, LevelWarn);
  EXPECT_FALSE(h.Enabled(nullptr, LevelInfo));
  EXPECT_FALSE(h.Enabled(nullptr, LevelWarn - 1));
  EXPECT_TRUE(h.Enabled(nullptr, LevelWarn));
  EXPECT_TRUE(h.Enabled(nullptr, LevelError));
  // Derived handlers keep the level.
  EXPECT_FALSE(h.WithAttrs({Int("a", 1)})->Enabled(nullptr, LevelInfo));
  EXPECT_TRUE(h.WithGroup("g")->Enabled(nullptr, LevelWarn));
}

TEST(Logger, StampsTheTimeAndSkipsDisabledLevels) {
  auto buf = std::make_shared<SafeBuffer>();
  Logger lg(std::make_shared<JSONHandler>(buf, LevelInfo));
  lg.Debug("hidden", Int("n", 1));
  lg.With(String("job", "ping")).WithGroup("g").Info("shown", Int("n", 2));
  lg.Log(nullptr, LevelError, "vector form", {Bool("ok", false)});

  std::string out = buf->String();
  std::regex re(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","level":"INFO","msg":"shown","job":"ping","g":\{"n":2\}\}
\{"time":"[^"]+","level":"ERROR","msg":"vector form","ok":false\}
)re");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(Logger, DefaultConstructedLoggerDiscards) {
  Logger lg;
  EXPECT_FALSE(lg.Enabled(nullptr, LevelError));
  lg.Error("nothing happens");
  EXPECT_NE(dynamic_cast<const NullHandler*>(lg.With(Int("a", 1)).Handler().get()), nullptr);
}

TEST(Logger, DefaultCanBeReplaced) {
  Logger before = Default();
  auto buf = std::make_shared<SafeBuffer>();
  SetDefault(Logger(std::make_shared<JSONHandler>(buf, LevelDebug)));
  Default().Debug("via default");
  SetDefault(before);
  EXPECT_NE(buf->String().find("\"msg\":\"via default\""), std::string::npos);
}

TEST(JSONHandler, ConcurrentLinesNeverInterleave) {
  auto buf = std::make_shared<SafeBuffer>();
  Logger lg(std::make_shared<JSONHandler>(buf, LevelInfo));
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Logger mine = lg.With(Int("thread", t));
      for (int i = 0; i < kLines; ++i) mine.Info("line", Int("i", i), String("pad", std::string(200, 'x')));
    });
  for (auto& th : threads) th.join();

  std::string out = buf->String();
  int lines = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    boost::system::error_code ec;
    auto v = boost::json::parse(std::string_view(out).substr(start, nl - start), ec);
    ASSERT_FALSE(ec) << out.substr(start, nl - start);
    EXPECT_EQ(v.at("msg"), "line");
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace norvane::utils::log
