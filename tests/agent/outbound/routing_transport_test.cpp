// The outbound routing transport: what goes direct, what is relayed through
// the proxy's "/proxy" endpoint and in which form, the switch to relaying on
// a blocked network, and body replay.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "agent/outbound/reach.hpp"
#include "agent/outbound/routing_transport.hpp"
#include "../agent_test_util.hpp"
#include "http/errors.hpp"
#include "http/exchange.hpp"

namespace norvane::agent {
namespace {

using testing::MakeResponse;
using testing::Scripted;
namespace asio = boost::asio;

const p2p::PeerId& ProxyID() {
  static const p2p::PeerId id = *p2p::PeerId::Parse("12D3KooWDRTjAqtUiw4W9hAjBRisAJZwggLEWzpkg8KvAJVS4Fb1");
  return id;
}

// A loopback port nobody listens on.
std::uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

struct Fixture {
  p2p::testing::IoRunner io{1};
  std::shared_ptr<Scripted> direct;
  std::shared_ptr<Scripted> proxied =
      std::make_shared<Scripted>([](const http::Request&) { return utils::Result<http::Response>(MakeResponse(200, "relayed")); });
  std::shared_ptr<CurrentProxy> proxy = std::make_shared<CurrentProxy>(ProxyID());
  std::shared_ptr<RoutingTransport> rt;

  explicit Fixture(http::RoundTripperPtr direct_rt = nullptr, bool proxy_all = false) { Init(std::move(direct_rt), proxy_all); }
  // A real direct transport runs on the fixture's own io_context. On an
  // io_context of its own it would still be handing the body's last read
  // back to this one (and holding work on it) when the test destroys it.
  using MakeDirect = std::function<http::RoundTripperPtr(asio::any_io_executor)>;
  explicit Fixture(const MakeDirect& make_direct) { Init(make_direct(io.Ex()), false); }

  void Init(http::RoundTripperPtr direct_rt, bool proxy_all) {
    direct = std::make_shared<Scripted>(
        [](const http::Request&) { return utils::Result<http::Response>(MakeResponse(200, "direct")); });
    rt = std::make_shared<RoutingTransport>(RoutingTransportOptions{
        .direct = direct_rt ? direct_rt : direct,
        .proxied = proxied,
        .proxy = proxy,
        .user_agent = "agent-server/2.0.7/42/aa:bb",
        .proxy_all_outbound = proxy_all,
        .debug_mode = false,
        .logger = {},
    });
  }
  utils::Result<std::string> Send(http::RequestPtr req) {
    return io.Run([](std::shared_ptr<RoutingTransport> rt, http::RequestPtr r) -> asio::awaitable<utils::Result<std::string>> {
      auto resp = co_await rt->RoundTrip(r);
      if (!resp) co_return utils::Fail(resp.error());
      auto body = co_await http::ReadAll(*resp->body, 4096);
      co_return body ? *body : std::string();
    }(rt, std::move(req)));
  }
};

http::RequestPtr Get(std::string url) {
  auto r = http::NewRequest({}, "GET", url);
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

TEST(RoutingTransport, RelayedRequestForm) {
  struct Case {
    std::string name, url, host, host_header;
    std::string want_url, want_forwarded;
  };
  const std::string base = "libp2p://" + ProxyID().ToString() + "/proxy?url=";
  const std::vector<Case> cases = {
      {"port and query kept, form-encoded", "https://files.example.com:8443/a%20b/c?x=1&y=%2F#f", "", "",
       base + "https%3A%2F%2Ffiles.example.com%3A8443%2Fa%2520b%2Fc%3Fx%3D1%26y%3D%252F%23f", ""},
      {"Host header travels as X-Forwarded-Host", "http://10.0.0.7/x", "", "upstream.example", base + "http%3A%2F%2F10.0.0.7%2Fx",
       "upstream.example"},
      {"a request Host other than the URL's", "http://10.0.0.7:81/", "virtual.example", "", base + "http%3A%2F%2F10.0.0.7%3A81%2F",
       "virtual.example"},
      {"an IPv6 literal", "http://[::1]:9000/p", "", "", base + "http%3A%2F%2F%5B%3A%3A1%5D%3A9000%2Fp", ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Get(c.url);
    req->host = c.host;
    if (!c.host_header.empty()) req->header.Set("Host", c.host_header);
    req->header.Set("X-Keep", "1");
    auto out = f.rt->ProxyRequest(*req);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(std::string((*out)->url.buffer()), c.want_url);
    EXPECT_EQ((*out)->host, ProxyID().ToString());
    EXPECT_EQ((*out)->header.Get("X-Forwarded-Host"), c.want_forwarded);
    EXPECT_FALSE((*out)->header.Has("Host"));
    EXPECT_EQ((*out)->header.Get("X-Keep"), "1");
    EXPECT_EQ((*out)->method, "GET");
  }
}

TEST(RoutingTransport, WhatGoesDirectAndWhatIsRelayed) {
  struct Case {
    std::string name, url;
    bool proxy_all;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a host name goes direct", "https://example.com/x", false, "direct"},
      {"an IPv4 literal is always relayed", "http://93.184.216.34/x", false, "relayed"},
      {"an IPv6 literal is always relayed", "http://[2001:db8::1]:8080/x", false, "relayed"},
      {"proxy_all_outbound relays host names", "https://example.com/x", true, "relayed"},
      {"libp2p URLs go to the peer as they are", "libp2p://" + ProxyID().ToString() + "/send_compliance_logs", false,
       "relayed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(nullptr, c.proxy_all);
    auto req = Get(c.url);
    req->header.Set("User-Agent", "curl/8");
    auto got = f.Send(req);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto seen = c.want == "direct" ? f.direct->seen() : f.proxied->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].req->header.Values("User-Agent").size(), 1u);
    EXPECT_EQ(seen[0].req->header.Get("User-Agent"), "agent-server/2.0.7/42/aa:bb");
    if (c.url.starts_with("libp2p:")) {
      EXPECT_EQ(std::string(seen[0].req->url.buffer()), c.url);
    }
  }
}

// A loopback HTTP server that answers "direct" to every request and counts
// the connections it took.
class LoopbackServer {
 public:
  LoopbackServer() {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        ++accepted_;
        asio::streambuf head;
        asio::read_until(s, head, "\r\n\r\n", ec);
        asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect")), ec);
        s.close(ec);
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    asio::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The service names the URLs the agent fetches. Whatever name or numeric
// shorthand leads to this machine is never dialled by the agent: the
// request goes to the proxy, as an IP literal does, and relaying does not
// switch on for later requests.
TEST(RoutingTransport, NamesThatLeadToThisMachineAreRelayed) {
  LoopbackServer server;
  const std::string port = std::to_string(server.port());
  http::TransportOptions topts;
  DirectReach reach;
  topts.check_address = [reach](const asio::ip::address& a) { return reach.Check(a); };
  Fixture f([&](asio::any_io_executor ex) { return http::Transport::New(ex, topts); });
  for (std::string host : {"localhost", "127.1", "2130706433", "0x7f.0.0.1"}) {
    SCOPED_TRACE(host);
    auto got = f.Send(Get("http://" + host + ":" + port + "/x?sig=s3cr3t"));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "relayed");
  }
  EXPECT_EQ(server.accepted(), 0) << "the agent dialled a local address itself";
  EXPECT_FALSE(f.rt->ProxyAllOutbound());
  ASSERT_EQ(f.proxied->seen().size(), 4u);
  EXPECT_EQ(std::string(f.proxied->seen()[1].req->url.encoded_query()),
            "url=" + FormEncode("http://127.1:" + port + "/x?sig=s3cr3t"));

  // Without the check the same request goes straight to the server.
  Fixture open([](asio::any_io_executor ex) { return http::Transport::New(ex); });
  auto direct = open.Send(Get("http://127.1:" + port + "/x"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, "direct");
}

TEST(DirectReach, WhatIsNeverDialledDirectly) {
  DirectReach reach{.own_addresses = [] {
    return std::vector<asio::ip::address>{asio::ip::make_address("10.9.9.9"), asio::ip::make_address("2001:db8::9")};
  }};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1 is a loopback address"},
      {"127.255.0.7", "127.255.0.7 is a loopback address"},
      {"::1", "::1 is a loopback address"},
      {"::ffff:127.0.0.1", "127.0.0.1 is a loopback address"},
      {"0.0.0.0", "0.0.0.0 is an unspecified address"},
      {"::", ":: is an unspecified address"},
      {"169.254.169.254", "169.254.169.254 is a link-local address"},
      {"fe80::1", "fe80::1 is a link-local address"},
      {"10.9.9.9", "10.9.9.9 is an address of this machine"},
      {"::ffff:10.9.9.9", "10.9.9.9 is an address of this machine"},
      {"2001:db8::9", "2001:db8::9 is an address of this machine"},
      // LAN and internet addresses are fetched directly.
      {"10.9.9.8", ""},
      {"192.168.1.10", ""},
      {"93.184.216.34", ""},
      {"2001:db8::8", ""},
  };
  for (const auto& [addr, want] : cases) {
    auto r = reach.Check(asio::ip::make_address(addr));
    EXPECT_EQ(r.has_value(), want.empty()) << addr;
    if (!r) {
      EXPECT_TRUE(r.error().Is(http::ErrAddressRefused())) << addr;
      EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
    }
  }
}

TEST(RoutingTransport, RefusedDirectRequestSwitchesToRelayingForGood) {
  // The real internet transport, dialling a port where nobody listens.
  Fixture f([](asio::any_io_executor ex) { return http::Transport::New(ex); });
  const std::string url = "http://localhost:" + std::to_string(ClosedPort()) + "/status";
  auto first = f.Send(Get(url));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "relayed");
  EXPECT_TRUE(f.rt->ProxyAllOutbound());
  // Every later request is relayed without trying the direct way.
  auto second = f.Send(Get("http://example.invalid/"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "relayed");
  ASSERT_EQ(f.proxied->seen().size(), 2u);
  EXPECT_EQ(std::string(f.proxied->seen()[0].req->url.encoded_query()), "url=" + FormEncode(url));
}

TEST(RoutingTransport, BodyReplayAfterABlockedAttempt) {
  auto refused = [](std::string op) {
    return [op](const http::Request& r) -> utils::Result<http::Response> {
      return utils::Fail(http::MakeURLError(r.method, r.url.buffer(),
                                            http::MakeNetError(op, "tcp", "198.51.100.1:443",
                                                               op == "dial" ? http::NetFailure::kConnectionRefused
                                                                            : http::NetFailure::kTimeout,
                                                               "x")));
    };
  };
  struct Case {
    std::string name, method, failing_op;
    bool replayable;
    bool want_relayed;
  };
  const std::vector<Case> cases = {
      {"POST refused at connect, body can be produced again", "POST", "dial", true, true},
      {"POST refused at connect, body cannot be produced again", "POST", "dial", false, false},
      {"POST timed out after it was sent is not repeated", "POST", "read", true, false},
      {"GET timed out is repeated through the proxy", "GET", "read", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(std::make_shared<Scripted>(refused(c.failing_op)));
    http::RequestPtr req;
    if (c.method == "GET") {
      req = Get("https://api.example.com/v1/x");
    } else {
      req = *http::NewRequestWithString({}, c.method, "https://api.example.com/v1/x", "payload");
      if (!c.replayable) req->get_body = nullptr;
    }
    auto got = f.Send(req);
    EXPECT_TRUE(f.rt->ProxyAllOutbound());
    if (!c.want_relayed) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(DetectBlockedRequest(got.error()));
      EXPECT_TRUE(f.proxied->seen().empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(f.proxied->seen().size(), 1u);
    EXPECT_EQ(f.proxied->seen()[0].body, c.method == "POST" ? "payload" : "");
  }
}

TEST(RoutingTransport, FailuresThatDoNotLookBlockedAndNoProxyYet) {
  Fixture f(std::make_shared<Scripted>([](const http::Request&) -> utils::Result<http::Response> {
    return utils::Fail(http::MakeNetError("read", "tcp", "x:1", http::NetFailure::kClosed, "connection reset by peer"));
  }));
  auto got = f.Send(Get("https://example.com/"));
  ASSERT_FALSE(got);
  EXPECT_FALSE(f.rt->ProxyAllOutbound());
  EXPECT_TRUE(f.proxied->seen().empty());

  // Before the first registration a relayed request fails at once.
  f.proxy->Store(p2p::PeerId());
  auto none = f.Send(Get("http://192.0.2.1/"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no proxy is registered yet"), std::string::npos) << none.error().Message();
  EXPECT_TRUE(f.proxied->seen().empty());
}

// End to end: the agent's outbound client relays through a peer that serves
// "/proxy" over libp2p, and reaches the peer's own routes by libp2p URL.
TEST(RoutingTransport, RelaysThroughAProxyPeer) {
  p2p::testing::IoRunner io(2);
  testing::ProxyPeer peer(io);
  http::Router router;
  router.Handle("PUT", "/proxy", {[](http::Exchange& ex) -> asio::awaitable<void> {
    auto body = co_await http::ReadAll(*ex.Req().body, 4096);
    co_await ex.String(200, ex.Query("url") + "|" + std::string(ex.GetHeader("X-Forwarded-Host")) + "|" +
                                std::string(ex.GetHeader("User-Agent")) + "|" + body.value_or("?"));
  }});
  router.GET("/hello", [](http::Exchange& ex) -> asio::awaitable<void> { co_await ex.String(200, "hi " + ex.Req().host); });
  ASSERT_TRUE(peer.Serve(router));

  auto holder = std::make_shared<CurrentProxy>(peer.id());
  auto out = NewOutboundClient(io.Ex(), peer.agent_host(),
                               {.proxy = holder,
                                .user_agent = "agent-server/2.0.7/42/aa:bb",
                                .proxy_all_outbound = true,
                                .debug_mode = false,
                                .logger = {},
                                .direct_transport = {}});
  auto send = [&](http::RequestPtr req) {
    return io.Run([](std::shared_ptr<http::Doer> c, http::RequestPtr r) -> asio::awaitable<utils::Result<std::string>> {
      auto resp = co_await c->Do(r);
      if (!resp) co_return utils::Fail(resp.error());
      auto body = co_await http::ReadAll(*resp->body, 4096);
      co_return std::to_string(resp->status) + " " + body.value_or("?");
    }(out.client, std::move(req)));
  };
  auto put = *http::NewRequestWithString({}, "PUT", "https://files.example.com:8443/up?sig=a%2Bb", "bytes");
  put->header.Set("Host", "cdn.example.com");
  auto relayed = send(put);
  ASSERT_TRUE(relayed) << relayed.error().Message();
  EXPECT_EQ(*relayed, "200 https://files.example.com:8443/up?sig=a%2Bb|cdn.example.com|agent-server/2.0.7/42/aa:bb|bytes");

  auto direct = send(Get("libp2p://" + peer.id().ToString() + "/hello"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, "200 hi " + peer.id().ToString());
}

}  // namespace
}  // namespace norvane::agent
