// The version check against a loopback file server: each answer and the log
// line it leads to.
#include <gtest/gtest.h>

#include "../../http/test_support.hpp"
#include "agent/outbound/version_check.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/writer.hpp"

namespace norvane::agent {
namespace {

namespace asio = boost::asio;

TEST(VersionCheck, AnswersAndTheirLogLines) {
  http::testing::Loop loop;
  http::Router router;
  int status = 200;
  std::string body;
  router.GET("/builds/norvane-agent-server/latest/version.txt",
             [&](http::Exchange& ex) -> asio::awaitable<void> { co_await ex.String(status, body); });
  router.GET("/moved/:n", [](http::Exchange& ex) -> asio::awaitable<void> {
    const int n = std::stoi(std::string(ex.Param("n")));
    ex.Header("Location", n == 0 ? "/builds/norvane-agent-server/latest/version.txt" : "/moved/" + std::to_string(n - 1));
    const int code = n % 2 ? 301 : 302;
    co_await ex.String(code, "");
  });
  http::testing::TestServer server(loop, router);

  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // a fragment of the one log line; "" for no line
    std::string path = "/builds/norvane-agent-server/latest/version.txt";
  };
  const std::vector<Case> cases = {
      {"the same version", 200, "2.0.7 2024-05-01T10:00:00Z\n", ""},
      {"a newer version", 200, "2.1.0 2024-06-01T10:00:00Z\n",
       R"("msg":"Newer version available","currentVersion":"2.0.7","latestVersion":"2.1.0","releaseDate":"2024-06-01T10:00:00Z")"},
      {"one word", 200, "2.1.0\n", R"("msg":"Unable to check for latest version","data":["2.1.0\n"])"},
      {"two blanks", 200, "2.1.0  2024-06-01T10:00:00Z", R"("data":["2.1.0","","2024-06-01T10:00:00Z"])"},
      {"not a date", 200, "2.1.0 yesterday", R"("msg":"Unable to check for latest version","error":)"},
      {"not found", 404, "", R"("msg":"Unable to check for latest version","status":404)"},
      {"a file larger than 4 KiB", 200, "2.1.0 " + std::string(5000, 'x'), R"("error":"http: request body too large")"},
      {"behind ten redirects", 200, "2.1.0 2024-06-01T10:00:00Z\n", R"("msg":"Newer version available")", "/moved/9"},
      {"behind eleven", 200, "2.1.0 2024-06-01T10:00:00Z\n", R"("error":"stopped after 10 redirects")", "/moved/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    body = c.body;
    auto buf = std::make_shared<utils::log::SafeBuffer>();
    loop.Run(VersionCheck({.url = server.url(c.path),
                           .current_version = "2.0.7",
                           .client = std::make_shared<http::Client>(http::Transport::New(loop.ex())),
                           .timeout = std::chrono::seconds(10),
                           .logger = utils::log::Logger(std::make_shared<utils::log::JSONHandler>(buf))}));
    const auto log = buf->String();
    if (c.want.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.want), std::string::npos) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
  }
}

}  // namespace
}  // namespace norvane::agent
