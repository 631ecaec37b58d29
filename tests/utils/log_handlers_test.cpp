// MultiLogger, the request-id handler, NullHandler, RawJSONLogger and the
// writers (SafeBuffer, FileWriter).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "log_test_util.hpp"
#include "utils/context.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/logger.hpp"
#include "utils/log/multi_logger.hpp"
#include "utils/log/raw_json_logger.hpp"
#include "utils/log/request_id.hpp"

namespace norvane::utils::log {
namespace {

using testing::ScopedTZ;

TimePoint FixedTime() { return TimePoint(std::chrono::seconds(1709622489)); }  // 2024-03-05T07:08:09Z

// A member that records what reaches it and can be told to fail.
class ProbeHandler final : public Handler {
 public:
  struct Shared {
    std::atomic<int> handled{0};
    std::vector<std::string> messages;
  };
  ProbeHandler(int level, bool fail, std::shared_ptr<Shared> s = std::make_shared<Shared>())
      : level_(level), fail_(fail), s_(std::move(s)) {}

  bool Enabled(const Context*, int level) const override { return level >= level_; }
  Result<void> Handle(const Context*, const Record& r) const override {
    ++s_->handled;
    s_->messages.push_back(r.message);
    if (fail_) return Fail("probe failed");
    return {};
  }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return std::make_shared<ProbeHandler>(*this); }
  HandlerPtr WithGroup(std::string) const override { return std::make_shared<ProbeHandler>(*this); }
  const std::shared_ptr<Shared>& State() const { return s_; }

 private:
  int level_;
  bool fail_;
  std::shared_ptr<Shared> s_;
};

TEST(MultiLogger, EnabledWhenAnyMemberIsAndMembersDoNotFilterAgain) {
  ScopedTZ tz("UTC0");
  auto job_buf = std::make_shared<SafeBuffer>();
  auto agent_buf = std::make_shared<SafeBuffer>();
  // A job asking for ERROR only, on an agent logging at INFO.
  auto job = std::make_shared<JSONHandler>(job_buf, LevelError);
  auto agent = std::make_shared<JSONHandler>(agent_buf, LevelInfo);
  MultiLogger multi({job, agent});

  EXPECT_FALSE(multi.Enabled(nullptr, LevelDebug));
  EXPECT_TRUE(multi.Enabled(nullptr, LevelInfo));
  EXPECT_TRUE(multi.Enabled(nullptr, LevelError));
  EXPECT_FALSE(MultiLogger({}).Enabled(nullptr, LevelError));

  ASSERT_TRUE(multi.Handle(nullptr, Record(FixedTime(), LevelInfo, "info line")).has_value());
  const char* line = "{\"time\":\"2024-03-05T07:08:09Z\",\"level\":\"INFO\",\"msg\":\"info line\"}\n";
  EXPECT_EQ(job_buf->String(), line);
  EXPECT_EQ(agent_buf->String(), line);

  // Through a logger, the fan-out decides by the most permissive member.
  Logger lg(std::make_shared<MultiLogger>(std::vector<HandlerPtr>{job, agent}));
  lg.Debug("dropped everywhere");
  EXPECT_EQ(job_buf->String().find("dropped"), std::string::npos);
}

TEST(MultiLogger, FirstErrorStopsTheFanOut) {
  auto first = std::make_shared<ProbeHandler>(LevelInfo, false);
  auto failing = std::make_shared<ProbeHandler>(LevelInfo, true);
  auto last = std::make_shared<ProbeHandler>(LevelInfo, false);
  MultiLogger multi({first, failing, last});
  auto r = multi.Handle(nullptr, Record(FixedTime(), LevelInfo, "m"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "probe failed");
  EXPECT_EQ(first->State()->handled, 1);
  EXPECT_EQ(failing->State()->handled, 1);
  EXPECT_EQ(last->State()->handled, 0);
}

TEST(MultiLogger, AttributesAndGroupsReachEveryMember) {
  ScopedTZ tz("UTC0");
  auto a = std::make_shared<SafeBuffer>();
  auto b = std::make_shared<SafeBuffer>();
  HandlerPtr multi = std::make_shared<MultiLogger>(std::vector<HandlerPtr>{
      std::make_shared<JSONHandler>(a, LevelInfo), std::make_shared<JSONHandler>(b, LevelDebug)});
  HandlerPtr derived = multi->WithAttrs({String("job_id", "j1"), String("job", "ping")})->WithGroup("g");
  ASSERT_NE(dynamic_cast<const MultiLogger*>(derived.get()), nullptr);
  ASSERT_TRUE(derived->Handle(nullptr, Record(FixedTime(), LevelInfo, "m", {Int("n", 1)})).has_value());
  const char* line =
      "{\"time\":\"2024-03-05T07:08:09Z\",\"level\":\"INFO\",\"msg\":\"m\",\"job_id\":\"j1\",\"job\":\"ping\","
      "\"g\":{\"n\":1}}\n";
  EXPECT_EQ(a->String(), line);
  EXPECT_EQ(b->String(), line);
}

TEST(RequestIDHandler, AddsTheContextsRequestIDOnce) {
  ScopedTZ tz("UTC0");
  const Context with_id = Context::WithValue(Context::Background(), std::string(kRequestIDKey), std::string("r-42"));
  const Context with_number = Context::WithValue(Context::Background(), std::string(kRequestIDKey), 42);
  const Context with_empty = Context::WithValue(Context::Background(), std::string(kRequestIDKey), std::string());
  const Context background;
  const std::string head = R"({"time":"2024-03-05T07:08:09Z","level":"INFO","msg":"m")";

  struct Case {
    const char* name;
    const Context* ctx;
    std::vector<Attr> attrs;
    std::string tail;
  };
  const Case cases[] = {
      {"id and no attributes", &with_id, {}, R"(,"request-id":"r-42"})"},
      {"after the record's own attributes", &with_id, {Int("n", 1)}, R"(,"n":1,"request-id":"r-42"})"},
      {"same id already carried", &with_id, {String("request-id", "r-42")}, R"(,"request-id":"r-42"})"},
      {"a different id is not the same attribute", &with_id, {String("request-id", "other")},
       R"(,"request-id":"other","request-id":"r-42"})"},
      {"no context", nullptr, {}, "}"},
      {"context without id", &background, {}, "}"},
      {"id that is not text", &with_number, {}, "}"},
      {"empty id", &with_empty, {}, "}"},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<SafeBuffer>();
    RequestIDHandler h(std::make_shared<JSONHandler>(buf, LevelInfo));
    ASSERT_TRUE(h.Handle(c.ctx, Record(FixedTime(), LevelInfo, "m", c.attrs)).has_value()) << c.name;
    EXPECT_EQ(buf->String(), head + c.tail + "\n") << c.name;
  }
}

TEST(RequestIDHandler, OtherOperationsPassThrough) {
  ScopedTZ tz("UTC0");
  auto buf = std::make_shared<SafeBuffer>();
  HandlerPtr h = std::make_shared<RequestIDHandler>(std::make_shared<JSONHandler>(buf, LevelWarn));
  EXPECT_FALSE(h->Enabled(nullptr, LevelInfo));
  EXPECT_TRUE(h->Enabled(nullptr, LevelWarn));

  HandlerPtr derived = h->WithAttrs({String("a", "1")})->WithGroup("g");
  ASSERT_NE(dynamic_cast<const RequestIDHandler*>(derived.get()), nullptr);
  const Context ctx = Context::WithValue(Context::Background(), std::string(kRequestIDKey), std::string("r1"));
  Logger(derived).WarnContext(&ctx, "m");
  std::string out = buf->String();
  EXPECT_NE(out.find(R"("a":"1","g":{"request-id":"r1"}})"), std::string::npos) << out;
  EXPECT_EQ(RequestIDFromContext(&ctx), "r1");
}

TEST(NullHandler, DiscardsAndStaysNull) {
  NullHandler h;
  EXPECT_FALSE(h.Enabled(nullptr, LevelError + 100));
  EXPECT_TRUE(h.Handle(nullptr, Record(FixedTime(), LevelError, "m")).has_value());
  EXPECT_NE(dynamic_cast<const NullHandler*>(h.WithAttrs({Int("a", 1)}).get()), nullptr);
  EXPECT_NE(dynamic_cast<const NullHandler*>(h.WithGroup("g").get()), nullptr);
}

TEST(RawJSONLogger, ComplianceEntryBecomesOneLineWithTheLogKeysFirst) {
  ScopedTZ tz("XST-5:30");
  auto buf = std::make_shared<SafeBuffer>();
  RawJSONLogger raw(buf);
  const std::string entry = R"({"@timestamp":"2024-03-05T07:08:09Z","action":"download","bytes":12,"path":"/a <b>"})";
  ASSERT_TRUE(raw.Log(entry, "access log", LevelInfo, FixedTime()).has_value());

  const std::string expected =
      R"({"time":"2024-03-05T12:38:09+05:30","level":"INFO","msg":"access log",)"
      R"("@timestamp":"2024-03-05T07:08:09Z","action":"download","bytes":12,"path":"/a <b>"})"
      "\n";
  EXPECT_EQ(buf->String(), expected);

  auto parsed = boost::json::parse(buf->String());
  const auto& obj = parsed.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "@timestamp", "action", "bytes", "path"}));
  EXPECT_EQ(obj.at("level"), "INFO");
  EXPECT_EQ(obj.at("msg"), "access log");
}

TEST(RawJSONLogger, OddInputs) {
  ScopedTZ tz("UTC0");
  const std::string head = R"({"time":"2024-03-05T07:08:09Z","level":"WARN+1","msg":"m")";
  struct Case {
    const char* name;
    std::string input;
    std::string line;  // empty: refused, nothing written
  };
  const Case cases[] = {
      {"empty object", "{}", head + "}\n"},
      {"blank object", " { \n } \n", head + "}\n"},
      {"pretty printed", "{\n  \"a\": 1,\n  \"b\": \"x\"\n}\n", head + ",\n  \"a\": 1,\n  \"b\": \"x\"\n}\n"},
      {"empty input", "", ""},
      {"white space only", "  \n", ""},
      {"single brace", "{", ""},
      {"array", "[1,2]", ""},
      {"string", "\"x\"", ""},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<SafeBuffer>();
    auto r = RawJSONLogger(buf).Log(c.input, "m", LevelWarn + 1, FixedTime());
    if (c.line.empty()) {
      EXPECT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(buf->Size(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name;
    std::string out = buf->String();
    // Line breaks inside the object are flattened: one record, one line.
    std::string want = c.line;
    for (std::size_t i = 0; i + 1 < want.size(); ++i)
      if (want[i] == '\n') want[i] = ' ';
    EXPECT_EQ(out, want) << c.name;
    boost::system::error_code ec;
    (void)boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << c.name;
  }
}

TEST(RawJSONLogger, WriterErrorIsReturned) {
  class Broken final : public Writer {
   public:
    Result<std::size_t> Write(std::span<const std::uint8_t>) override { return Fail("write /x: no space left on device"); }
  };
  auto r = RawJSONLogger(std::make_shared<Broken>()).Log("{\"a\":1}", "access log", LevelInfo, FixedTime());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write /x: no space left on device");
}

TEST(SafeBuffer, SnapshotsDoNotChangeUnderTheReader) {
  SafeBuffer buf;
  ASSERT_EQ(*buf.WriteString("abc"), 3u);
  auto bytes = buf.Bytes();
  std::string text = buf.String();
  ASSERT_TRUE(buf.WriteString("def").has_value());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(buf.String(), "abcdef");
  EXPECT_EQ(buf.Size(), 6u);
}

TEST(SafeBuffer, ConcurrentWritersAndReaders) {
  SafeBuffer buf;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string s = buf.String();
      ASSERT_EQ(s.size() % 8, 0u);  // whole writes only
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(buf.WriteString("12345678").has_value());
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(buf.Size(), 3u * 2000u * 8u);
}

}  // namespace
}  // namespace norvane::utils::log

namespace norvane::utils::log {
namespace {

TEST(FileWriter, AppendsCreatesWith0644AndRefusesAfterClose) {
  char tmpl[] = "/tmp/file-writer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/out.log";
  mode_t old = ::umask(022);
  {
    auto w = FileWriter::Open(path);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    ASSERT_EQ(*(*w)->WriteString("one\n"), 4u);
    ASSERT_TRUE((*w)->Close().has_value());
    auto after = (*w)->WriteString("lost\n");
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().Message(), "write " + path + ": file already closed");
  }
  {
    auto w = FileWriter::Open(path);  // appends to what is there
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->WriteString("two\n").has_value());
  }
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");

  auto missing = FileWriter::Open(std::string(tmpl) + "/no/such/dir.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + std::string(tmpl) + "/no/such/dir.log: no such file or directory");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace norvane::utils::log
