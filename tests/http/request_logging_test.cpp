// Request logging in both directions, request ids, recovery, and request
// metrics in InfluxDB's line protocol, checked as parsed JSON lines and
// against hand-written protocol lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>

#include "http/gin_engine.hpp"
#include "http/influxdb.hpp"
#include "http/request_logging.hpp"
#include "test_support.hpp"
#include "utils/json.hpp"
#include "utils/log/log.hpp"
#include "utils/log/marshal.hpp"
#include "utils/panic_reporter.hpp"

namespace norvane::http {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace log = utils::log;
using namespace std::chrono_literals;
using testing::BodyText;
using testing::Loop;
using testing::TestServer;

// A JSON-lines logger into memory, with the request-id handler in front.
struct MemLog {
  std::shared_ptr<log::SafeBuffer> buf = std::make_shared<log::SafeBuffer>();
  log::Logger logger{std::make_shared<log::RequestIDHandler>(std::make_shared<log::JSONHandler>(buf, log::LevelDebug))};

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string all = buf->String();
    for (std::size_t p = 0; p < all.size();) {
      auto nl = all.find('\n', p);
      out.push_back(all.substr(p, nl - p));
      p = nl + 1;
    }
    return out;
  }
  // Lines whose "msg" or attributes mention `needle`.
  std::vector<std::string> With(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

// The top-level keys of a JSON line, in order (duplicates kept).
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  int depth = 0;
  bool in_str = false, esc = false, expect_key = false;
  std::string cur;
  for (char c : line) {
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
        if (expect_key) keys.push_back(cur);
        expect_key = false;
        continue;
      }
      if (expect_key) cur.push_back(c);
      continue;
    }
    if (c == '"') {
      in_str = true;
      cur.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
      if (depth == 1 && c == '{') expect_key = true;
      continue;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
      continue;
    }
    if (c != '"') expect_key = expect_key && (c == ' ');
  }
  return keys;
}

std::string S(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : "<not a string>"; }

bj::object Parse(const std::string& line) {
  auto v = utils::json::Parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v && v->is_object() ? v->as_object() : bj::object();
}

struct Got {
  int status = 0;
  std::string body;
  Headers header;
};

Got Send(Loop& loop, Client& client, RequestPtr req) {
  return loop.Run([&]() -> asio::awaitable<Got> {
    auto r = co_await client.Do(req);
    Got g;
    if (!r) {
      g.status = -1;
      g.body = r.error().Message();
      co_return g;
    }
    std::string body = co_await BodyText(*r);
    g.status = r->status;
    g.body = std::move(body);
    g.header = r->header;
    co_return g;
  });
}

class InboundLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = GinEngine(mem.logger);
    ASSERT_TRUE(r);
    router = std::move(*r);
    router->SetErrorOutput(errout);
    router->GET("/ok", [this](Exchange& ex) -> asio::awaitable<void> {
      mem.logger.InfoContext(&ex.Ctx(), "inside handler");
      inner_id = GetRequestID(ex.Ctx());
      seen_header = std::string(ex.GetHeader("X-Request-ID"));
      bj::object body;
      body["ok"] = true;
      co_await ex.JSON(200, body);
    });
    router->GET("/bad", [](Exchange& ex) -> asio::awaitable<void> {
      ex.AddError(utils::Error::New("bad input"));
      ex.AddError(utils::Error::New("and more"));
      co_await ex.String(400, "no");
    });
    router->GET("/fail", [](Exchange& ex) -> asio::awaitable<void> { co_await ex.String(503, "down"); });
    router->GET("/boom", [](Exchange&) -> asio::awaitable<void> {
      throw std::runtime_error("kaboom");
      co_return;
    });
    router->GET("/downloads/:id", [](Exchange&) -> asio::awaitable<void> {
      throw std::runtime_error("kaboom");
      co_return;
    });
    router->POST("/upload/:id", [](Exchange& ex) -> asio::awaitable<void> {
      (void)co_await ReadAll(*ex.Req().body, 1 << 20);
      ex.Header("Content-Length", "2");
      ex.Header("Content-Type", "text/plain");
      (void)co_await ex.Writer().Write(std::string_view("ok"));
    });
    server = std::make_unique<TestServer>(loop, *router);
  }
  void TearDown() override { utils::SetPanicReporter({}); }

  RequestPtr Req(std::string method, std::string path) {
    auto r = NewRequest({}, std::move(method), server->url(path));
    return *r;
  }

  Loop loop;
  MemLog mem;
  std::shared_ptr<log::SafeBuffer> errout = std::make_shared<log::SafeBuffer>();
  std::unique_ptr<Router> router;
  std::unique_ptr<TestServer> server;
  Client client{Transport::New(loop.ex())};
  std::string inner_id, seen_header;
};

TEST_F(InboundLog, NewRequestIdsAndTheLineForASuccessfulRequest) {
  auto req = Req("GET", "/ok?x=1");
  req->header.Set("User-Agent", "tester/1.0");
  auto got = Send(loop, client, req);
  ASSERT_EQ(got.status, 200);
  std::string id(got.header.Get("X-Request-ID"));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{15}"))) << id;
  EXPECT_EQ(inner_id, id);
  EXPECT_EQ(seen_header, id);  // handlers see it as a request header too

  auto lines = mem.With("Inbound request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"time", "level", "msg", "http-status", "method", "path", "route",
                                                      "ip", "latency", "user-agent", "time", "response-content-type",
                                                      "request-id"}));
  auto o = Parse(lines[0]);
  EXPECT_EQ(o["level"], "INFO");
  EXPECT_EQ(o["http-status"], 200);
  EXPECT_EQ(o["method"], "GET");
  EXPECT_EQ(o["path"], "/ok");
  EXPECT_EQ(o["route"], "/ok");
  EXPECT_EQ(o["ip"], "127.0.0.1");
  EXPECT_TRUE(o["latency"].is_int64());
  EXPECT_EQ(o["user-agent"], "tester/1.0");
  EXPECT_EQ(o["response-content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(S(o["request-id"]), id);
  // The line written inside the handler carries the id too.
  auto inner = mem.With("inside handler");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(S(Parse(inner[0])["request-id"]), id);
}

TEST_F(InboundLog, AGivenRequestIdIsKeptEverywhere) {
  auto req = Req("GET", "/ok");
  req->header.Set("X-Request-ID", "abc");
  auto got = Send(loop, client, req);
  EXPECT_EQ(got.header.Get("X-Request-ID"), "abc");
  EXPECT_EQ(inner_id, "abc");
  auto lines = mem.With("Inbound request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Parse(lines[0])["request-id"], "abc");
  auto inner = mem.With("inside handler");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(Parse(inner[0])["request-id"], "abc");
}

TEST_F(InboundLog, LevelsAndMessagesFollowTheStatus) {
  struct Case {
    std::string path;
    int status;
    std::string level, msg, route;
  } cases[] = {
      {"/bad", 400, "WARN", "bad input\nand more", "/bad"},
      {"/nowhere", 404, "WARN", "", ""},
      {"/fail", 503, "ERROR", "", "/fail"},
  };
  for (const auto& c : cases) {
    auto got = Send(loop, client, Req("GET", c.path));
    EXPECT_EQ(got.status, c.status);
  }
  auto lines = mem.Lines();
  // Lines of the three requests, in order, each with its status.
  std::vector<bj::object> logged;
  for (auto& l : lines)
    if (l.find("\"http-status\"") != std::string::npos) logged.push_back(Parse(l));
  ASSERT_EQ(logged.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(logged[i]["http-status"], cases[i].status);
    EXPECT_EQ(S(logged[i]["level"]), cases[i].level) << cases[i].path;
    EXPECT_EQ(S(logged[i]["msg"]), cases[i].msg) << cases[i].path;
    EXPECT_EQ(S(logged[i]["route"]), cases[i].route) << cases[i].path;
  }
}

TEST_F(InboundLog, BodiesAddTheirLengthsAndTypes) {
  auto req = *NewRequestWithString({}, "POST", server->url("/upload/7"), "hello world");
  req->header.Set("Content-Type", "application/octet-stream");
  auto got = Send(loop, client, req);
  EXPECT_EQ(got.status, 200);
  auto lines = mem.With("Inbound request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"time", "level", "msg", "http-status", "method", "path", "route",
                                                      "ip", "latency", "user-agent", "time", "request-content-length",
                                                      "request-content-type", "response-content-length",
                                                      "response-content-type", "request-id"}));
  auto o = Parse(lines[0]);
  EXPECT_EQ(o["route"], "/upload/:id");
  EXPECT_EQ(o["request-content-length"], 11);
  EXPECT_EQ(o["request-content-type"], "application/octet-stream");
  EXPECT_EQ(o["response-content-length"], 2);
  EXPECT_EQ(o["response-content-type"], "text/plain");
}

TEST_F(InboundLog, PanicsAreRecoveredReportedAndNotLogged) {
  std::atomic<int> reported{0};
  std::string reported_path, reported_method, reported_text, reported_extra;
  utils::SetPanicReporter({[&](const utils::Error& err, const std::map<std::string, std::string>& tags,
                               const boost::json::object& extra) {
    reported_path = tags.at("path");
    reported_extra = boost::json::serialize(extra);
    reported_method = tags.at("method");
    reported_text = err.Message();
    ++reported;
    return std::string("event-1");
  }});
  auto got = Send(loop, client, Req("GET", "/boom"));
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(reported.load(), 1);
  EXPECT_EQ(reported_path, "/boom");
  EXPECT_EQ(reported_method, "GET");
  EXPECT_EQ(reported_text, "panic: kaboom");
  EXPECT_TRUE(mem.With("Inbound request").empty());
  EXPECT_TRUE(mem.With("/boom").empty());
  std::string printed = errout->String();
  EXPECT_NE(printed.find("[Recovery]"), std::string::npos) << printed;
  EXPECT_NE(printed.find("panic recovered:\nkaboom"), std::string::npos) << printed;
  // The connection and the server carry on.
  EXPECT_EQ(Send(loop, client, Req("GET", "/ok")).status, 200);

  // A path that holds a token is reported by its route, never as it came.
  EXPECT_EQ(Send(loop, client, Req("GET", "/downloads/eyJhbGciOiJFZERTQSJ9.s3cr3t?sig=s3cr3t")).status, 500);
  EXPECT_EQ(reported.load(), 2);
  EXPECT_EQ(reported_path, "/downloads/:id");
  EXPECT_EQ(reported_extra.find("s3cr3t"), std::string::npos) << reported_extra;
  EXPECT_EQ(reported_extra.find("eyJ"), std::string::npos) << reported_extra;
}

TEST(OutboundLog, FailuresStatusesAndContextAttributes) {
  Loop loop;
  MemLog mem;
  std::string seen_id;
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    seen_id = std::string(ex.GetHeader("X-Request-ID"));
    if (ex.Req().Path() == "/down") {
      co_await ex.String(503, "maintenance");
      co_return;
    }
    co_await ex.JSON(200, bj::value("fine"));
  });
  auto inner = std::make_shared<Client>(Transport::New(loop.ex()));
  LoggingClient client(inner, mem.logger);

  // Attributes from nested contexts, outer first.
  auto ctx = LogAttrsOutgoingRequest({}, {log::String("job_id", "j1")});
  ctx = LogAttrsOutgoingRequest(ctx, {log::String("site_id", "s1"), log::String("remote_server_id", "r1")});

  auto down = *NewRequestWithString(ctx, "POST", srv.url("/down?q=1"), "{}");
  down->header.Set("Content-Type", "application/json");
  loop.Run([&]() -> asio::awaitable<void> {
    auto r = co_await client.Do(down);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(r->status, 503);  // returned unchanged
      (void)co_await BodyText(*r);
    }
  });
  auto lines = mem.With("Outbound request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Keys(lines[0]),
            (std::vector<std::string>{"time", "level", "msg", "request-id", "time", "method", "path", "hostname",
                                      "latency", "request-content-length", "request-content-type", "job_id", "site_id",
                                      "remote_server_id", "response-content-length", "response-content-type",
                                      "http-status"}));
  auto o = Parse(lines[0]);
  EXPECT_EQ(o["level"], "ERROR");
  EXPECT_EQ(o["http-status"], 503);
  EXPECT_EQ(o["path"], "/down");
  EXPECT_EQ(o["hostname"], "127.0.0.1");
  EXPECT_EQ(o["request-content-length"], 2);
  EXPECT_EQ(o["job_id"], "j1");
  EXPECT_EQ(o["remote_server_id"], "r1");
  EXPECT_EQ(o["response-content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(std::regex_match(std::string(o["request-id"].as_string()), std::regex("[0-9a-f]{15}")));
  EXPECT_EQ(S(o["request-id"]), seen_id);  // the id went out with the request

  // A refused connection: error level, the error's text, no status.
  MemLog mem2;
  LoggingClient client2(inner, mem2.logger);
  std::uint16_t closed_port;
  {
    auto l = TcpListener::Listen(loop.ex(), "127.0.0.1:0");
    closed_port = (*l)->Port();
    (*l)->Close();
  }
  std::this_thread::sleep_for(20ms);
  auto refused = *NewRequest({}, "GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  refused->header.Set("X-Request-ID", "given");
  refused->host = "example.test";
  loop.Run([&]() -> asio::awaitable<void> {
    auto r = co_await client2.Do(refused);
    EXPECT_FALSE(r.has_value());
  });
  lines = mem2.With("Outbound request");
  ASSERT_EQ(lines.size(), 1u);
  o = Parse(lines[0]);
  EXPECT_EQ(o["level"], "ERROR");
  EXPECT_EQ(o["request-id"], "given");
  EXPECT_EQ(o["host"], "example.test");
  EXPECT_FALSE(o.contains("http-status"));
  EXPECT_NE(std::string(o["error"].as_string()).find("connection refused"), std::string::npos) << lines[0];

  // The transport form logs the same way; a 200 is info.
  MemLog mem3;
  Client via_transport(std::make_shared<RequestLoggingTransport>(mem3.logger, Transport::New(loop.ex())));
  loop.Run([&]() -> asio::awaitable<void> {
    auto r = co_await via_transport.Get({}, srv.url("/fine"));
    EXPECT_TRUE(r.has_value());
    if (r) (void)co_await BodyText(*r);
  });
  lines = mem3.With("Outbound request");
  ASSERT_EQ(lines.size(), 1u);
  o = Parse(lines[0]);
  EXPECT_EQ(o["level"], "INFO");
  EXPECT_EQ(o["http-status"], 200);
  EXPECT_EQ(o["response-content-length"], 6);
}

TEST(RequestID, ReadsBackFromDerivedContexts) {
  auto ctx = utils::Context::WithValue({}, "X-Request-ID", std::string("r-1"));
  auto [child, cancel] = utils::Context::WithCancel(ctx);
  EXPECT_EQ(GetRequestID(child), "r-1");
  EXPECT_EQ(GetRequestID({}), "");
  EXPECT_EQ(GetRequestID(utils::Context::WithValue({}, "X-Request-ID", 42)), "");
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) {
        setenv(k, v, 1);
      } else {
        unsetenv(k);
      }
    }
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(InfluxDBSettings, EnvironmentAndDefaults) {
  {
    EnvGuard env({{"INFLUXDB_URL", nullptr}, {"INFLUXDB_BUCKET", nullptr}, {"INFLUXDB_ORG", nullptr},
                  {"INFLUXDB_AUTH_TOKEN", nullptr}, {"DISABLE_METRICS", nullptr}});
    auto s = InfluxDB{}.Init();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->URL, "http://127.0.0.1:8505");
    EXPECT_EQ(s->Bucket, "telegraf");
    EXPECT_EQ(s->Org, "telegraf");
    EXPECT_EQ(s->AuthToken, "");
    EXPECT_FALSE(s->DisableMetrics);
    InfluxDB with_token;
    with_token.AuthToken = "kept";
    EXPECT_EQ(with_token.Init()->AuthToken, "kept");  // no default: the field's own value stays
  }
  {
    EnvGuard env({{"INFLUXDB_URL", "http://metrics:8086"}, {"INFLUXDB_BUCKET", "b"}, {"INFLUXDB_ORG", "o"},
                  {"INFLUXDB_AUTH_TOKEN", "t0k"}, {"DISABLE_METRICS", "TRUE"}});
    auto s = InfluxDB{}.Init();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->URL, "http://metrics:8086");
    EXPECT_EQ(s->Bucket, "b");
    EXPECT_EQ(s->Org, "o");
    EXPECT_EQ(s->AuthToken, "t0k");
    EXPECT_TRUE(s->DisableMetrics);
  }
  {
    EnvGuard env({{"DISABLE_METRICS", "maybe"}});
    auto s = InfluxDB{}.Init();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("parsing \"maybe\": invalid syntax"), std::string::npos) << s.error().Message();
  }
  // The secret never shows in a log form of the settings.
  InfluxDB secret;
  secret.AuthToken = "hunter2";
  secret.Org = "visible-org";
  auto logged = utils::log::MarshalLogs(secret);
  ASSERT_TRUE(logged) << logged.error().Message();
  const std::string text = boost::json::serialize(*logged);
  EXPECT_NE(text.find("visible-org"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(InfluxDBLine, EscapesAndOrdersLikeTheProtocol) {
  Point p;
  p.measurement = "http requests,x";
  p.tags = {{"route", "/a b,c=d"}, {"context", "request"}, {"empty", ""}};
  p.fields = {{"path", std::string("/say \"hi\" \\o/")}, {"duration", std::int64_t{12}}, {"ratio", 0.5}, {"ok", true}};
  p.time = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
  EXPECT_EQ(p.Line(),
            "http\\ requests\\,x,context=request,route=/a\\ b\\,c\\=d duration=12i,ok=true,path=\"/say \\\"hi\\\" "
            "\\\\o/\",ratio=0.5 1700000000123456789");
}

TEST(RequestMetrics, OnePointPerRequestToTheConfiguredServer) {
  Loop loop;
  std::mutex mu;
  std::vector<std::string> bodies, targets, auths;
  TestServer influx(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*ex.Req().body, 1 << 20);
    {
      std::lock_guard lk(mu);
      bodies.push_back(body.value_or("?"));
      targets.push_back(ex.Req().target);
      auths.push_back(std::string(ex.GetHeader("Authorization")));
    }
    ex.Status(204);
  });
  EnvGuard env({{"INFLUXDB_URL", influx.url().c_str()}, {"INFLUXDB_AUTH_TOKEN", "t0k"}, {"DISABLE_METRICS", nullptr}});
  InfluxDB settings;
  settings.Org = "my org";
  settings.Bucket = "requests";
  auto metrics = NewGinRequestMetrics(settings, "request", loop.ex());
  ASSERT_TRUE(metrics) << metrics.error().Message();
  MemLog mem;
  auto router = std::move(*GinEngine(mem.logger, {*metrics}));
  router->GET("/downloads/:id", [](Exchange& ex) -> asio::awaitable<void> { co_await ex.String(206, "bytes"); });
  TestServer app(loop, *router);
  Client client(Transport::New(loop.ex()));
  loop.Run([&]() -> asio::awaitable<void> {
    for (const char* path : {"/downloads/abc", "/missing"}) {
      auto r = co_await client.Get({}, app.url(path));
      if (r) (void)co_await BodyText(*r);
    }
  });
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(mu);
      std::string all;
      for (auto& b : bodies) all += b;
      if (std::count(all.begin(), all.end(), '\n') >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  std::string all;
  for (auto& b : bodies) all += b;
  EXPECT_TRUE(std::regex_match(
      all, std::regex("http_requests,context=request,route=/downloads/:id,status=206 duration=\\d+i,"
                      "path=\"/downloads/abc\",request_size=0i,response_size=5i \\d{19}\n"
                      // The router's own "404 page not found" comes after the chain.
                      "http_requests,context=request,status=404 duration=\\d+i,path=\"/missing\",request_size=0i,"
                      "response_size=0i \\d{19}\n")))
      << all;
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0], "/api/v2/write?org=my%20org&bucket=requests&precision=ns");
  EXPECT_EQ(auths[0], "Token t0k");
}

TEST(RequestMetrics, DisabledMetricsOnlyPassThrough) {
  Loop loop;
  // A server address that cannot even be parsed: enabled metrics refuse it,
  // disabled ones never build a client to notice.
  EnvGuard env({{"INFLUXDB_URL", "::not a url::"}, {"DISABLE_METRICS", nullptr}});
  InfluxDB settings;
  EXPECT_FALSE(NewGinRequestMetrics(settings, "request", loop.ex()));
  settings.DisableMetrics = true;
  auto metrics = NewGinRequestMetrics(settings, "request", loop.ex());
  ASSERT_TRUE(metrics) << metrics.error().Message();
  MemLog mem;
  auto router = std::move(*GinEngine(mem.logger, {*metrics}));
  router->GET("/x", [](Exchange& ex) -> asio::awaitable<void> {
    ex.Header("X-Handler", "reached");
    co_await ex.String(206, "from the handler");
  });
  TestServer app(loop, *router);
  Client client(Transport::New(loop.ex()));
  auto got = loop.Run([&]() -> asio::awaitable<std::string> {
    auto r = co_await client.Get({}, app.url("/x"));
    if (!r) co_return "error: " + r.error().Message();
    auto body = co_await BodyText(*r);
    co_return std::to_string(r->status) + " " + std::string(r->header.Get("X-Handler")) + " " + body;
  });
  EXPECT_EQ(got, "206 reached from the handler");
}

}  // namespace
}  // namespace norvane::http
