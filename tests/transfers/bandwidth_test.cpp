// The bandwidth tracker against a loopback HTTP fixture standing in for the
// service's REST API.

#include <gtest/gtest.h>

#include <mutex>

#include "../http/test_support.hpp"
#include "file-operations/bandwidth-tracking/tracker.hpp"
#include "http/exchange.hpp"
#include "utils/json.hpp"
#include "utils/log/log.hpp"

namespace bw = norvane::files::bandwidth;
namespace files = norvane::files;
namespace ht = norvane::http::testing;
namespace http = norvane::http;
namespace asio = boost::asio;

namespace {

// The handler appends to bodies and keys under one lock, so the same index in both belongs to the
// same request.
struct API {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> keys;
  // SendToAPI takes 201 as accepted and 200 as a failure, so the test switches this field to
  // choose the outcome of the next report.
  int status = 201;
};

}  // namespace

TEST(Bandwidth, ReportsSumsAndKeepsFailedCounts) {
  ht::Loop loop;
  auto api = std::make_shared<API>();
  ht::TestServer server(loop, [api](http::Exchange& ex) -> asio::awaitable<void> {
    auto body = co_await http::ReadAll(*ex.Req().body, 1 << 20);
    // Copied out under the lock so that the guard is gone before the co_await below; a mutex
    // should not stay held while a coroutine is suspended.
    int status;
    {
      std::lock_guard lk(api->mu);
      api->bodies.push_back(body ? *body : "");
      api->keys.push_back(std::string(ex.GetHeader("X-Hobrin-Auth")) + "|" + ex.Req().Path() + "|" +
                          std::string(ex.GetHeader("User-Agent")));
      status = api->status;
    }
    co_await ex.String(status, "nope");
  });
  auto sink = std::make_shared<norvane::utils::log::SafeBuffer>();
  // Debug level lets the key check on the log below cover the most detailed records too.
  norvane::utils::log::Logger logger(std::make_shared<norvane::utils::log::JSONHandler>(sink, norvane::utils::log::LevelDebug));
  bw::Tracker::Options o;
  o.hostname = server.url();
  o.logger = logger;
  o.user_agent = "norvane-test/1";
  o.report_key = "k3yK3yk3yK3yk3yK3yk3y";
  auto tracker = std::make_shared<bw::Tracker>(loop.ex(), o);
  ASSERT_TRUE(tracker->Init().has_value());

  // Nothing counted: no request.
  EXPECT_TRUE(loop.Run([&] { return tracker->SendToAPI(); }).has_value());
  EXPECT_TRUE(api->bodies.empty());

  // The two entries for server 7 add up to 100 sent and 50 received; the entry with id 0 shows up
  // in neither report.
  tracker->Concat({{7, 100, 0}, {7, 0, 50}, {0, 999, 999}});
  api->status = 200;
  auto r = loop.Run([&] { return tracker->SendToAPI(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "200 - nope");
  // The failed report left 100 and 50 pending, so one more byte sent makes the next body say 101
  // and 50.
  tracker->Push({7, 1, 0});
  api->status = 201;
  EXPECT_TRUE(loop.Run([&] { return tracker->SendToAPI(); }).has_value());
  ASSERT_EQ(api->bodies.size(), 2u);
  EXPECT_EQ(api->bodies[0], R"({"sync_bandwidth_snapshots":[{"remote_server_id":7,"sync_bytes_sent":100,"sync_bytes_received":50}]})");
  EXPECT_EQ(api->bodies[1], R"({"sync_bandwidth_snapshots":[{"remote_server_id":7,"sync_bytes_sent":101,"sync_bytes_received":50}]})");
  EXPECT_EQ(api->keys[1], "k3yK3yk3yK3yk3yK3yk3y|/api/rest/v1/sync_bandwidth_snapshots/create_batch|norvane-test/1");
  EXPECT_TRUE(tracker->Pending().empty());
  EXPECT_EQ(sink->String().find("k3yK3yk3y"), std::string::npos);

  // A Receiving reader pushes every read call's count, 0 included.
  auto reader = tracker->Receiving(9, std::make_shared<files::BytesReader>("0123456789"));
  std::uint8_t buf[4];
  std::vector<std::size_t> counts;
  for (;;) {
    auto n = reader->Read(buf);
    ASSERT_TRUE(n.has_value());
    counts.push_back(*n);
    // The count is stored before this check, so the final 0 is part of the list compared below.
    if (*n == 0) break;
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 2, 0}));
  EXPECT_EQ(tracker->Pending().at(9).sync_bytes_received, 10);

  // Init stops at the first missing option, so filling in one field at a time brings out the next
  // message.
  bw::Tracker::Options missing;
  EXPECT_EQ(bw::Tracker(loop.ex(), missing).Init().error().Message(), "missing logger");
  missing.logger = logger;
  EXPECT_EQ(bw::Tracker(loop.ex(), missing).Init().error().Message(), "missing Hostname");
  missing.hostname = "http://x";
  EXPECT_EQ(bw::Tracker(loop.ex(), missing).Init().error().Message(), "missing UserAgent");
}
