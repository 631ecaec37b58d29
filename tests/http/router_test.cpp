// Routing, middleware order, not-found handling and the client address,
// through the real server on loopback.

#include <gtest/gtest.h>

#include <mutex>

#include "test_support.hpp"

namespace norvane::http {
namespace {

namespace asio = boost::asio;
using testing::BodyText;
using testing::Loop;
using testing::TestServer;

// Answers "<pattern>|<name>=<value>,..." so tests see what matched.
HandlerFunc Echo(std::string tag) {
  // The tag is captured by value because the handler is stored in the router and runs long after
  // Echo has returned.
  return [tag](Exchange& ex) -> asio::awaitable<void> {
    std::string out = tag + "|" + ex.FullPath() + "|";
    // Each parameter leaves a comma behind it, so one parameter gives "uuid=x," and a route
    // without parameters ends in the bare bar.
    for (const auto& [k, v] : ex.Params()) out += k + "=" + v + ",";
    co_await ex.String(200, out);
  };
}

// A plain copy of an answer, so that tests can check it after the response and its connection are
// gone.
struct Got {
  int status = 0;
  std::string body;
  Headers header;
};

// Runs one request to its end on the loop and hands the result back to ordinary blocking test
// code. The coroutine may capture by reference because Run returns its result before these locals
// go out of scope. Each call builds its own client and transport, so no connection is carried over
// from one Fetch to the next.
Got Fetch(Loop& loop, const std::string& method, const std::string& url) {
  auto client = Client(Transport::New(loop.ex()));
  return loop.Run([&]() -> asio::awaitable<Got> {
    auto req = NewRequest({}, method, url);
    auto r = co_await client.Do(*req);
    // A request that got no response becomes status -1 with the error text as its body, so a
    // failing comparison prints the reason.
    if (!r) co_return Got{-1, r.error().Message(), {}};
    // (No co_await inside braced initialisers: g++ 12 miscompiles them.)
    std::string body = co_await BodyText(*r);
    Got g;
    g.status = r->status;
    g.body = std::move(body);
    g.header = r->header;
    co_return g;
  });
}

TEST(Router, MatchesStaticParamAndCatchAllRoutes) {
  Loop loop;
  Router router;
  router.GET("/ping", Echo("ping"));
  router.GET("/norvane_rpc/enqueued", Echo("enqueued"));
  router.GET("/norvane_rpc/:uuid", Echo("job"));
  router.GET("/norvane_rpc/:uuid/log", Echo("log"));
  router.DELETE("/norvane_rpc/:uuid", Echo("delete"));
  router.GET("/files/*path", Echo("files"));
  router.GET("/", Echo("root"));
  TestServer srv(loop, router);

  // The expected body names the handler, the pattern and the parameters, so a row fails when the
  // wrong route answers, even if the status is 200.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/ping", 200, "ping|/ping|"},
      {"GET", "/norvane_rpc/enqueued", 200, "enqueued|/norvane_rpc/enqueued|"},  // static beats the parameter
      {"GET", "/norvane_rpc/abc123", 200, "job|/norvane_rpc/:uuid|uuid=abc123,"},
      {"GET", "/norvane_rpc/abc123/log", 200, "log|/norvane_rpc/:uuid/log|uuid=abc123,"},
      {"DELETE", "/norvane_rpc/x", 200, "delete|/norvane_rpc/:uuid|uuid=x,"},
      {"GET", "/files/a/b/c.txt", 200, "files|/files/*path|path=/a/b/c.txt,"},
      {"GET", "/", 200, "root|/|"},
      {"GET", "/norvane_rpc/enqueued/log", 200, "log|/norvane_rpc/:uuid/log|uuid=enqueued,"},  // backtracks
      {"GET", "/pong", 404, "404 page not found"},
      {"POST", "/ping", 404, "404 page not found"},  // no route for the method
      {"GET", "/norvane_rpc/", 404, "404 page not found"},  // an empty parameter does not match
      {"GET", "/ping/", 404, "404 page not found"},
      {"GET", "/ping?x=1", 200, "ping|/ping|"},
      {"GET", "/norvane%5Frpc/a%20b", 200, "job|/norvane_rpc/:uuid|uuid=a b,"},  // decoded path
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed method and path tell
  // which row failed.
  for (const auto& c : cases) {
    auto got = Fetch(loop, c.method, srv.url(c.path));
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, MiddlewareRunsInOrderAroundHandlersAndCanAbort) {
  Loop loop;
  std::mutex mu;
  std::vector<std::string> trace;
  // Handlers append here under the lock, so two of them running at once cannot corrupt the vector.
  auto mark = [&](std::string what) {
    std::lock_guard lk(mu);
    trace.push_back(std::move(what));
  };
  // Builds a middleware that records its way in before Next and its way out after it. The name is
  // copied because the parameter dies when mw returns, while mark is held by reference and lives
  // until the end of the test.
  auto mw = [&](std::string name) -> HandlerFunc {
    return [&, name](Exchange& ex) -> asio::awaitable<void> {
      mark(name + ">");
      co_await ex.Next();
      mark("<" + name);
    };
  };
  Router router;
  router.Use(mw("global1"), mw("global2"));
  auto api = router.Group("/api", mw("group"));
  // The chain for this route is global1, global2, group, route, then the handler: router-wide
  // first, then the group's, then the route's own.
  api.GET("/x", mw("route"), [&](Exchange& ex) -> asio::awaitable<void> {
    mark("handler");
    // Both errors are kept in the order they were added, and ErrorsText joins them with a line
    // feed.
    ex.AddError(utils::Error::New("first"));
    ex.AddError(utils::Error::New("second"));
    ex.Set("k", std::string("v"));
    co_await ex.String(200, ex.ErrorsText());
  });
  // The first handler aborts, so the second must not run, although both belong to the same route.
  api.GET("/guarded",
          [&](Exchange& ex) -> asio::awaitable<void> {
            mark("guard");
            boost::json::object body;
            body["error"] = "no";
            co_await ex.AbortWithStatusJSON(403, body);
          },
          [&](Exchange&) -> asio::awaitable<void> {
            mark("never");
            co_return;
          });
  // Middleware added after a route was registered does not apply to it.
  router.Use(mw("late"));
  TestServer srv(loop, router);

  auto got = Fetch(loop, "GET", srv.url("/api/x"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "first\nsecond");
  // The way out mirrors the way in, because each middleware is suspended in Next until everything
  // after it has finished.
  EXPECT_EQ(trace, (std::vector<std::string>{"global1>", "global2>", "group>", "route>", "handler", "<route", "<group",
                                             "<global2", "<global1"}));

  trace.clear();
  got = Fetch(loop, "GET", srv.url("/api/guarded"));
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, R"({"error":"no"})");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/json; charset=utf-8");
  // Aborting stops the handlers still to come, but the middleware already entered gets its way
  // out, so three closing marks follow "guard".
  EXPECT_EQ(trace, (std::vector<std::string>{"global1>", "global2>", "group>", "guard", "<group", "<global2", "<global1"}));

  // Unknown routes run the router-wide middleware (the late one included).
  trace.clear();
  got = Fetch(loop, "GET", srv.url("/nowhere"));
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"global1>", "global2>", "late>", "<late", "<global2", "<global1"}));
}

TEST(Router, NoRouteHandlersMayAnswerThemselves) {
  Loop loop;
  Router router;
  // Replaces the plain "404 page not found" text. The handler sets the status itself, and Path
  // gives the requested path since no pattern matched.
  router.NoRoute([](Exchange& ex) -> asio::awaitable<void> {
    boost::json::object body;
    body["error"] = "route " + ex.Req().Path() + " not found";
    co_await ex.JSON(404, body);
  });
  TestServer srv(loop, router);
  auto got = Fetch(loop, "GET", srv.url("/missing"));
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, R"({"error":"route /missing not found"})");
}

TEST(Router, ConflictingRoutesAreRefusedAtRegistration) {
  Router router;
  router.GET("/jobs/:uuid", Echo("a"));
  // The same position already has a parameter called uuid, so a second name for it is refused even
  // though this pattern is longer.
  EXPECT_THROW(router.GET("/jobs/:id/log", Echo("b")), std::logic_error);
  EXPECT_THROW(router.GET("/jobs/:uuid", Echo("c")), std::logic_error);
  // A catch-all takes the rest of the path, so nothing may follow it in a pattern.
  EXPECT_THROW(router.GET("/files/*rest/more", Echo("d")), std::logic_error);
  // Routes are kept per method, so the same pattern under POST is no duplicate.
  EXPECT_NO_THROW(router.POST("/jobs/:uuid", Echo("e")));
  // The refused registrations must leave no trace in the list.
  EXPECT_EQ(router.Routes(), (std::vector<std::string>{"GET /jobs/:uuid", "POST /jobs/:uuid"}));
}

// Calls ClientIP on hand-made requests, since connections over loopback could not supply these
// remote addresses.
TEST(Router, PlatformHeaderIsBelievedOnlyFromTrustedProxies) {
  Router router;
  router.SetTrustedPlatform("X-Real-IP");
  ASSERT_TRUE(router.SetTrustedProxies({"10.0.0.0/8", "192.168.1.7", "::1", "12D3KooWProxyPeer"}));

  struct Case {
    std::string remote, header, want;
  } cases[] = {
      {"10.1.2.3:5000", "203.0.113.9", "203.0.113.9"},   // inside the trusted network
      {"192.168.1.7:80", " 203.0.113.9 ", "203.0.113.9"},
      {"192.168.1.8:80", "203.0.113.9", "192.168.1.8"},  // not trusted: the header is ignored
      {"[::1]:443", "2001:db8::1", "2001:db8::1"},
      {"[::ffff:10.0.0.1]:1", "198.51.100.1", "198.51.100.1"},  // mapped IPv4 counts as IPv4
      {"10.1.2.3:5000", "", "10.1.2.3"},                 // trusted but no header
      {"12D3KooWProxyPeer", "198.51.100.7", "198.51.100.7"},  // a trusted libp2p peer
      {"12D3KooWOtherPeer", "198.51.100.7", ""},         // an untrusted peer: no IP at all
      {"12D3KooWProxyPeer", "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.remote_addr = c.remote;
    // An empty string in the table means that the header is left out, not that it is sent empty.
    if (!c.header.empty()) req.header.Set("X-Real-IP", c.header);
    EXPECT_EQ(router.ClientIP(req), c.want) << c.remote << " / " << c.header;
  }

  // Without a platform header the connection's address is the answer.
  router.SetTrustedPlatform("");
  // The address lies in the trusted network, so the header is ignored here for want of a platform
  // setting and not for want of trust.
  Request req;
  req.remote_addr = "10.1.2.3:5000";
  req.header.Set("X-Real-IP", "203.0.113.9");
  EXPECT_EQ(router.ClientIP(req), "10.1.2.3");

  // An IPv4 prefix has at most 32 bits, and its length must be a number.
  EXPECT_FALSE(router.SetTrustedProxies({"10.0.0.0/33"}));
  EXPECT_FALSE(router.SetTrustedProxies({"10.0.0.0/x"}));
}

}  // namespace
}  // namespace norvane::http
