// Error reporting: envelopes sent over our HTTP client to a loopback sink and
// read back by the Sentry SDK's own envelope parser (Debian's
// python3-sentry-sdk), DSN parsing, rate limits under a fake clock, and a
// sender that never makes a reporter wait.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <fstream>
#include <future>

#include "../../http/test_support.hpp"
#include "agent/outbound/error_reporting.hpp"
#include "utils/context.hpp"

namespace norvane::agent {
namespace {

namespace asio = boost::asio;
namespace sentry = utils::sentry;
using namespace std::chrono_literals;

std::string RunPython(const std::string& script, const std::string& arg) {
  const std::string path = ::testing::TempDir() + "/sentry_check.py";
  std::ofstream(path) << script;
  std::string cmd = "/usr/bin/python3 " + path + " " + arg + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(SentryDsn, Parsing) {
  struct Case {
    std::string dsn, want_url, want_key;
  };
  for (const auto& c : std::vector<Case>{
           {"https://abc@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/", "abc"},
           {"http://abc:secret@127.0.0.1:9000/prefix/7", "http://127.0.0.1:9000/prefix/api/7/envelope/", "abc"},
           {"https://o1.example.com/42", "", ""},
           {"ftp://abc@o1.example.com/42", "", ""},
           {"https://abc@o1.example.com/", "", ""},
           {"https://abc@o1.example.com/x1", "", ""},
       }) {
    auto d = sentry::Dsn::Parse(c.dsn);
    if (c.want_url.empty()) {
      EXPECT_FALSE(d) << c.dsn;
      continue;
    }
    ASSERT_TRUE(d) << c.dsn << ": " << d.error().Message();
    EXPECT_EQ(d->EnvelopeURL(), c.want_url);
    EXPECT_EQ(d->public_key, c.want_key);
  }
}

TEST(SentryRateLimits, Delays) {
  struct Case {
    int status;
    std::string retry_after, limits;
    long want;  // -1: none
  };
  for (const auto& c : std::vector<Case>{
           {429, "120", "", 120},
           {429, "", "", 60},
           {429, "Wed, 21 Oct 2015 07:28:00 GMT", "", 60},
           {200, "", "60:transaction:key, 2700:default;error;security:organization", 2700},
           {429, "5", "30::organization", 30},
           {200, "", "60:transaction:key", -1},
           {200, "", "", -1},
       }) {
    auto d = sentry::RateLimitDelay({c.status, c.retry_after, c.limits});
    EXPECT_EQ(d ? d->count() : -1, c.want) << c.status << " " << c.retry_after << " " << c.limits;
  }
}

TEST(SentryScrub, QueriesLeaveNoTrace) {
  EXPECT_EQ(sentry::ScrubURLs("Get \"https://bucket.example.com/a/b?X-Amz-Signature=abc&x=1\": EOF"),
            "Get \"https://bucket.example.com/a/b?REDACTED\": EOF");
  EXPECT_EQ(sentry::ScrubURLs("no url here"), "no url here");
  EXPECT_EQ(sentry::ScrubURLs("libp2p://12D3/proxy?url=https%3A%2F%2Fx#frag and http://h/p"),
            "libp2p://12D3/proxy?REDACTED and http://h/p");
}

// A reporter never waits: the sender is stuck, the queue fills, and further
// reports are dropped at once.
TEST(SentryClient, ReportingNeverWaitsForDelivery) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> sends{0};
  sentry::Options opts;
  opts.dsn = "https://k@sentry.example.com/1";
  opts.queue_size = 4;
  auto client = sentry::Client::New(opts,
                                    [&](const std::string&, const auto&, const std::string&) -> utils::Result<sentry::SendResult> {
                                      ++sends;
                                      released.wait();
                                      return sentry::SendResult{200, "", ""};
                                    });
  ASSERT_TRUE(client && *client);
  int queued = 0;
  for (int i = 0; i < 20; ++i) queued += !(*client)->CaptureError(utils::Error::New("boom")).empty();
  EXPECT_LE(queued, 5);
  EXPECT_GE((*client)->Dropped(), 15u);
  EXPECT_FALSE((*client)->Flush(10ms));
  // Cancellations are never reported.
  EXPECT_TRUE((*client)->CaptureError(utils::Canceled()).empty());
  EXPECT_TRUE((*client)->CaptureError(utils::Error::Wrap(utils::Canceled(), "list")).empty());
  release.set_value();
  EXPECT_TRUE((*client)->Flush(10s));
  EXPECT_EQ((*client)->Sent(), static_cast<std::uint64_t>(queued));
}

class SentrySinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.POST("/api/42/envelope/", [this](http::Exchange& ex) -> asio::awaitable<void> {
      auto body = co_await http::ReadAll(*ex.Req().body, 1 << 20);
      {
        std::lock_guard lk(mu_);
        bodies_.push_back(body.value_or(""));
        auth_ = std::string(ex.GetHeader("X-Sentry-Auth"));
        content_type_ = std::string(ex.GetHeader("Content-Type"));
      }
      if (limit_next_) {
        limit_next_ = false;
        ex.Header("Retry-After", "120");
        co_await ex.String(429, "slow down");
        co_return;
      }
      co_await ex.String(200, "{}");
    });
    server_ = std::make_unique<http::testing::TestServer>(loop_, router_);
  }
  void TearDown() override { sentry::SetCurrentHub({}); }

  std::shared_ptr<sentry::Client> Start() {
    auto c = SetupErrorReporting({.dsn = "http://publickey@127.0.0.1:" + std::to_string(server_->port()) + "/42",
                                  .server_name = "agent-server/2.0.7/42/aa:bb",
                                  .release = "2.0.7",
                                  .environment = "staging",
                                  .remote_server_id = 42,
                                  .site = "acme",
                                  .installed_at = "2024-05-01T10:00:00Z",
                                  .client = std::make_shared<http::Client>(http::Transport::New(loop_.ex())),
                                  .ex = loop_.ex(),
                                  .send_timeout = 10s,
                                  .clock = [this] { return now_.load(); }});
    EXPECT_TRUE(c && *c);
    return c ? *c : nullptr;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

  http::testing::Loop loop_;
  http::Router router_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::string auth_, content_type_;
  std::atomic<bool> limit_next_{false};
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::time_point(std::chrono::seconds(1714557600))};
};

TEST_F(SentrySinkTest, EnvelopesReadBackBySentrySdk) {
  auto client = Start();
  ASSERT_TRUE(client);
  const std::string id = sentry::CurrentHub()
                             .WithTags({{"job", "upload"}, {"job_id", "0a1b2c3d4e5f607"}})
                             .CaptureError(utils::Error::New("Get \"https://files.example.com/f?token=s3cr3t\": connection reset"),
                                           boost::json::object{{"operation", "write"}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client->Flush(10s));
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].find("s3cr3t"), std::string::npos);
  EXPECT_EQ(content_type_, "application/x-sentry-envelope");
  EXPECT_EQ(auth_, "Sentry sentry_version=7, sentry_client=norvane-agent/2.0.7, sentry_key=publickey");

  const std::string file = ::testing::TempDir() + "/envelope.bin";
  std::ofstream(file, std::ios::binary) << bodies[0];
  const std::string out = RunPython(R"PY(
import json, sys
from sentry_sdk.envelope import Envelope
env = Envelope.deserialize(open(sys.argv[1], "rb").read())
ev = env.get_event()
exc = ev["exception"]["values"][0]
print(json.dumps({
    "header_id": env.headers.get("event_id"),
    "items": [i.type for i in env.items],
    "event_id": ev["event_id"],
    "server_name": ev["server_name"], "release": ev["release"], "environment": ev["environment"],
    "tags": ev["tags"], "extra": ev["extra"],
    "type": exc["type"], "value": exc["value"],
    "frames": len(exc["stacktrace"]["frames"]),
}, sort_keys=True))
)PY",
                                    file);
  auto parsed = boost::json::parse(out).as_object();
  EXPECT_EQ(parsed.at("header_id").as_string(), id);
  EXPECT_EQ(parsed.at("event_id").as_string(), id);
  EXPECT_EQ(boost::json::serialize(parsed.at("items")), R"(["event"])");
  EXPECT_EQ(parsed.at("server_name").as_string(), "agent-server/2.0.7/42/aa:bb");
  EXPECT_EQ(parsed.at("release").as_string(), "2.0.7");
  EXPECT_EQ(parsed.at("environment").as_string(), "staging");
  EXPECT_EQ(boost::json::serialize(parsed.at("tags")),
            R"({"installed_at":"2024-05-01T10:00:00Z","job":"upload","job_id":"0a1b2c3d4e5f607","remote_server_id":"42","site":"acme"})");
  EXPECT_EQ(boost::json::serialize(parsed.at("extra")), R"({"operation":"write"})");
  EXPECT_EQ(parsed.at("value").as_string(), "Get \"https://files.example.com/f?REDACTED\": connection reset");
  EXPECT_GT(parsed.at("frames").as_int64(), 0);
}

TEST_F(SentrySinkTest, TooManyRequestsPausesReportingForRetryAfter) {
  auto client = Start();
  ASSERT_TRUE(client);
  limit_next_ = true;
  ASSERT_FALSE(client->CaptureError(utils::Error::New("first")).empty());
  ASSERT_TRUE(client->Flush(10s));
  // Within the two minutes the server asked for, nothing is queued.
  now_ = now_.load() + 119s;
  EXPECT_TRUE(client->CaptureError(utils::Error::New("second")).empty());
  now_ = now_.load() + 2s;
  EXPECT_FALSE(client->CaptureError(utils::Error::New("third")).empty());
  ASSERT_TRUE(client->Flush(10s));
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("third"), std::string::npos);
}

TEST(ErrorReportingSetup, OffWithoutADsnAndFailsOnABadOne) {
  auto off = SetupErrorReporting({});
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  EXPECT_FALSE(sentry::CurrentHub().Enabled());
  ErrorReportingOptions bad_opts;
  bad_opts.dsn = "not a dsn";
  auto bad = SetupErrorReporting(bad_opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().substr(0, 28), "sentry initialization failed");
}

}  // namespace
}  // namespace norvane::agent
