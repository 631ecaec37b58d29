// Compliance shipping: the batching rules under a fake clock (average entry
// size, batch size, 404 pause, soft dump, local access-log lines), and the
// loop against a peer of ours serving "/send_compliance_logs".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "agent/outbound/compliance_shipper.hpp"
#include "../agent_test_util.hpp"
#include "http/exchange.hpp"
#include "utils/context_asio.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/writer.hpp"

namespace norvane::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
namespace asio = boost::asio;

system_clock::time_point At(int hour, int min, int sec, int ms = 0) {
  // 2024-05-01 in UTC.
  return system_clock::time_point(std::chrono::seconds(1714521600) + std::chrono::hours(hour) +
                                  std::chrono::minutes(min) + std::chrono::seconds(sec) + std::chrono::milliseconds(ms));
}

files::ComplianceEntry Entry(std::string path) {
  files::ComplianceEntry e;
  e.job_name = "list";
  e.job_id = "0a1b2c3d4e5f607";
  e.status = "complete";
  e.path = std::move(path);
  e.duration_ms = 1500;
  e.started_at = {At(10, 0, 0), true};
  e.finished_at = {At(10, 0, 1, 500), true};
  e.timestamp = {At(10, 0, 2), true};
  return e;
}

// An entry whose JSON line is exactly n bytes long.
files::ComplianceEntry EntryOfSize(std::size_t n) {
  auto e = Entry("");
  const auto bare = e.Serialize().size();
  e.path = "/" + std::string(n - bare - std::string_view(R"("path":"/",)").size(), 'p');
  EXPECT_EQ(e.Serialize().size(), n);
  return e;
}

struct Captured {
  std::shared_ptr<utils::log::SafeBuffer> log = std::make_shared<utils::log::SafeBuffer>();
  std::shared_ptr<utils::log::SafeBuffer> access = std::make_shared<utils::log::SafeBuffer>();
  utils::log::Logger logger{std::make_shared<utils::log::JSONHandler>(log, utils::log::LevelDebug)};
  std::shared_ptr<utils::log::RawJSONLogger> raw = std::make_shared<utils::log::RawJSONLogger>(access);

  int Count(std::string_view msg) const {
    const auto text = log->String();
    const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
};

TEST(ComplianceBatch, NdjsonLinesAreByteExact) {
  Captured cap;
  ComplianceBatch b({.logger = cap.logger, .raw_logger = nullptr, .log_compliance = false, .backoff = 1h});
  b.Process(Entry("/docs/a.txt"), At(10, 0, 3));
  auto second = Entry("/docs/b \"q\".txt");
  second.status = "failed";
  second.error_message = "open: permission denied";
  b.Process(second, At(10, 0, 3));
  EXPECT_EQ(b.Queue(),
            R"({"job_name":"list","job_id":"0a1b2c3d4e5f607","status":"complete","path":"/docs/a.txt","duration_ms":1500,"started_at":"2024-05-01T10:00:00Z","finished_at":"2024-05-01T10:00:01.5Z","@timestamp":"2024-05-01T10:00:02Z"})"
            "\n"
            R"({"job_name":"list","job_id":"0a1b2c3d4e5f607","status":"failed","path":"/docs/b \"q\".txt","error_message":"open: permission denied","duration_ms":1500,"started_at":"2024-05-01T10:00:00Z","finished_at":"2024-05-01T10:00:01.5Z","@timestamp":"2024-05-01T10:00:02Z"})"
            "\n");
}

TEST(ComplianceBatch, AverageSizeDecidesWhenABatchIsDue) {
  Captured cap;
  ComplianceBatch b({.logger = cap.logger, .raw_logger = nullptr, .log_compliance = false, .backoff = 1h});
  const auto e = EntryOfSize(600);
  // 601 bytes per line with its newline: the tenth line passes 10 x 600.
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(b.Process(e, At(10, 0, i))) << i;
  EXPECT_EQ(b.AverageSize(), 600u);
  EXPECT_TRUE(b.Process(e, At(10, 0, 10)));
  EXPECT_EQ(b.Queue().size(), 6010u);
  EXPECT_EQ(cap.Count("compliance log - average entry bytes change"), 1);

  // The average is the rounded-up mean of the last value and the new entry.
  ComplianceBatch c({.logger = cap.logger, .raw_logger = nullptr, .log_compliance = false, .backoff = 1h});
  struct Step {
    std::size_t len, want;
  };
  for (auto [len, want] : std::vector<Step>{{300, 400}, {300, 400}, {1000, 700}, {250, 500}}) {
    c.Process(EntryOfSize(len), At(10, 0, 0));
    EXPECT_EQ(c.AverageSize(), want) << len;
  }
}

TEST(ComplianceBatch, NotFoundPausesQueueingForAnHour) {
  Captured cap;
  ComplianceBatch b({.logger = cap.logger, .raw_logger = cap.raw, .log_compliance = true, .backoff = 1h});
  b.Process(Entry("/a"), At(10, 0, 0));
  b.OnReply(404, "404 Not Found", At(10, 0, 0));
  EXPECT_TRUE(b.Empty());
  ASSERT_TRUE(b.BackoffUntil());
  EXPECT_EQ(*b.BackoffUntil(), At(11, 0, 0));
  EXPECT_EQ(cap.Count("compliance log - proxy is not yet able to receive logs"), 1);

  struct Case {
    system_clock::time_point now;
    bool queued;
  };
  for (auto [now, queued] : std::vector<Case>{{At(10, 30, 0), false}, {At(11, 0, 0), false}, {At(11, 0, 1), true}}) {
    const auto before = b.Queue().size();
    b.Process(Entry("/b"), now);
    EXPECT_EQ(b.Queue().size() > before, queued);
  }
  // Every entry still reached the local access log, paused or not.
  const auto access = cap.access->String();
  EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 4);
  EXPECT_NE(access.find(R"("msg":"access log")"), std::string::npos);
}

TEST(ComplianceBatch, FailedSendsKeepTheQueueUntilItPassesOneHundredAverages) {
  Captured cap;
  ComplianceBatch b({.logger = cap.logger, .raw_logger = nullptr, .log_compliance = false, .backoff = 1h});
  const auto e = EntryOfSize(500);  // average stays 500: dump beyond 50,000 bytes
  int sends = 0;
  for (int i = 0; i < 100; ++i) {
    if (b.Process(e, At(10, 0, 0))) {
      ++sends;
      if (sends % 2) b.OnFailure(utils::Error::New("stream reset"));
      else b.OnReply(502, "502 Bad Gateway", At(10, 0, 0));
    }
  }
  // 99 lines (49,599 bytes) are still kept; the 100th passes the limit.
  EXPECT_EQ(b.Queue().size(), 0u);
  EXPECT_EQ(cap.Count("compliance log - queue is full, dumping logs"), 1);
  EXPECT_GT(cap.Count("compliance log - request error"), 40);
  EXPECT_GT(cap.Count("compliance log - invalid response"), 40);
  b.Process(e, At(10, 0, 0));
  b.OnReply(200, "200 OK", At(10, 0, 0));
  EXPECT_TRUE(b.Empty());
}

// ---- the loop --------------------------------------------------------------

struct Received {
  std::string content_type, body;
};

class ComplianceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.POST("/send_compliance_logs", [this](http::Exchange& ex) -> asio::awaitable<void> {
      auto body = co_await http::ReadAll(*ex.Req().body, 1 << 20);
      got_.Add({std::string(ex.GetHeader("Content-Type")), body.value_or("?")});
      co_await ex.String(status_, "");
    });
    ASSERT_TRUE(peer_.Serve(router_));
  }
  std::shared_ptr<Compliance> Make(std::chrono::nanoseconds flush_after = 1h) {
    auto client = std::make_shared<http::Client>(p2p::NewLibp2pTransport(peer_.agent_host()));
    return Compliance::New({.proxy = std::make_shared<CurrentProxy>(peer_.id()),
                            .client = client,
                            .logger = cap_.logger,
                            .raw_logger = nullptr,
                            .log_compliance = false,
                            .now = [] { return At(10, 0, 0); },
                            .flush_after = flush_after});
  }
  std::pair<std::future<void>, utils::CancelFunc> Start(const std::shared_ptr<Compliance>& c) {
    auto [ctx, cancel] = utils::Context::WithCancel({});
    auto fut = asio::co_spawn(io_.Ex(), c->Run(io_.Ex(), ctx), asio::use_future);
    return {std::move(fut), cancel};
  }
  static std::size_t Lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

  // Declared so that the peer stops first and the io threads before the
  // router and the collector go.
  http::Router router_;
  p2p::testing::Collector<Received> got_;
  int status_ = 200;
  Captured cap_;
  p2p::testing::IoRunner io_{2};
  testing::ProxyPeer peer_{io_};
};

TEST_F(ComplianceLoopTest, FlushOnRequestAfterQuietAndAtShutdown) {
  auto c = Make();
  auto [done, stop] = Start(c);
  for (int i = 0; i < 3; ++i) c->Log(Entry("/f" + std::to_string(i)));
  ASSERT_EQ(c->SendAllLogs().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(got_.WaitCount(1));
  auto first = got_.Items()[0];
  EXPECT_EQ(first.content_type, "application/ndjson");
  // What `status` shows after that send.
  auto shown = c->Status();
  EXPECT_EQ(shown.bytes, 0u);
  EXPECT_EQ(shown.last_result, "200 OK");
  EXPECT_EQ(shown.last_send, At(10, 0, 0));
  ASSERT_EQ(Lines(first.body), 3u);
  for (std::size_t start = 0, i = 0; i < 3; ++i) {
    auto end = first.body.find('\n', start);
    auto line = boost::json::parse(first.body.substr(start, end - start)).as_object();
    EXPECT_EQ(line.at("path").as_string(), "/f" + std::to_string(i));
    EXPECT_TRUE(line.contains("@timestamp"));
    start = end + 1;
  }

  // Entries logged just before the end go out in one last send.
  c->Log(Entry("/last"));
  stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(got_.WaitCount(2));
  EXPECT_NE(got_.Items()[1].body.find("\"/last\""), std::string::npos);
}

TEST_F(ComplianceLoopTest, QuietPeriodSendsTheBatch) {
  auto c = Make(50ms);
  auto [done, stop] = Start(c);
  c->Log(Entry("/quiet"));
  ASSERT_TRUE(got_.WaitCount(1));
  EXPECT_EQ(Lines(got_.Items()[0].body), 1u);
  stop();
  done.wait();
}

// A proxy that takes the request and never answers: Log keeps returning at
// once; entries wait for the loop up to the size at which a failing send
// drops the queue anyway (100 average entries), not up to a count (100
// entries of any size were the limit, so small entries were dropped long
// before that rule would have); beyond it they are dropped from shipping
// with one warning. Stopping still ends within the final send's limit, and
// an entry logged after the loop ended still reaches the local access log.
TEST(ComplianceLoop, StalledProxyNeverBlocksLog) {
  p2p::testing::IoRunner io(2);
  Captured cap;
  class Stalled final : public http::Doer {
   public:
    asio::awaitable<utils::Result<http::Response>> Do(http::RequestPtr req) override {
      entered.Add(1);
      co_await utils::AsyncWait(req->ctx);
      co_return utils::Fail(req->ctx.Cause());
    }
    p2p::testing::Collector<int> entered;
  };
  auto stalled = std::make_shared<Stalled>();
  auto c = Compliance::New({.proxy = std::make_shared<CurrentProxy>(
                                *p2p::PeerId::Parse("12D3KooWDRTjAqtUiw4W9hAjBRisAJZwggLEWzpkg8KvAJVS4Fb1")),
                            .client = stalled,
                            .logger = cap.logger,
                            .raw_logger = cap.raw,
                            .log_compliance = true,
                            .now = [] { return At(10, 0, 0); },
                            .flush_after = 1h,
                            .send_timeout = 1h,
                            .final_send_timeout = 10ms});
  auto [ctx, cancel] = utils::Context::WithCancel({});
  auto done = asio::co_spawn(io.Ex(), c->Run(io.Ex(), ctx), asio::use_future);
  // Get the loop stuck in a send. Its entry (some 510 bytes once Log has set
  // its time) moves the average to 600 bytes, so up to 60,000 bytes may wait.
  c->Log(EntryOfSize(500));
  auto flushed = c->SendAllLogs();
  ASSERT_TRUE(stalled->entered.WaitCount(1));

  // 150 small entries (some 40,000 bytes once Log has set their times, and
  // half again more than 100 entries) all wait.
  for (int i = 0; i < 150; ++i) c->Log(EntryOfSize(250));
  EXPECT_EQ(c->Dropped(), 0u);
  // Of 100 large ones, only the 28 or so that fit into the 20,000 bytes
  // left wait.
  for (int i = 0; i < 100; ++i) c->Log(EntryOfSize(700));
  const auto dropped = static_cast<std::int64_t>(c->Dropped());
  EXPECT_GE(dropped, 65);
  EXPECT_LE(dropped, 75);
  EXPECT_EQ(cap.Count("compliance log - shipping is behind, entries not sent"), 1);
  // Dropped entries still reached the local access log (with the first,
  // which the loop wrote before its send stalled).
  auto lines = [&] {
    const auto access = cap.access->String();
    return std::count(access.begin(), access.end(), '\n');
  };
  EXPECT_EQ(lines(), 1 + dropped);

  // Stopping cuts the stalled send short; the last send has its own short
  // limit. The waiting entries reach the local log on the way.
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(flushed.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(stalled->entered.WaitCount(2));
  EXPECT_EQ(cap.Count("compliance log - request error"), 2);
  EXPECT_EQ(lines(), 251);

  // Once the loop has ended, an entry is still written locally.
  c->Log(Entry("/after-the-end"));
  EXPECT_EQ(lines(), 252);
  EXPECT_NE(cap.access->String().find("/after-the-end"), std::string::npos);
  EXPECT_EQ(cap.Count("compliance log - shipping has ended, entries not sent"), 1);
}

}  // namespace
}  // namespace norvane::agent
