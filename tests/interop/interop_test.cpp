// Our libp2p host against js-libp2p (tools/testpeer), both directions, over
// TCP + Noise + yamux and over QUIC v1 (each test runs on both): identify,
// ping, HTTP over "/libp2p-http", many
// streams, half-close and reset, peer id checks, disconnect notifications.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "../p2p/host_test_util.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "js_peer.hpp"
#include "p2p/host.hpp"
#include "p2p/libp2p_http.hpp"
#include "p2p/perf.hpp"
#include "p2p/ping.hpp"
#include "p2p/stream_util.hpp"

namespace norvane::interop {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using p2p::testing::Collector;
using p2p::testing::IoRunner;
using p2p::testing::PatternBytes;
using p2p::testing::Sha256Hex;
using utils::Result;

// Spoken by both sides: the handler registered in SetUp sends back what it reads, and
// ManyConcurrentStreamsOnOneConnection also opens streams to js under this name.
constexpr std::string_view kEcho = "/norvane-test/echo/1.0.0";
constexpr std::string_view kResetMe = "/norvane-test/reset/1.0.0";
constexpr std::size_t k64MiB = 64 * 1024 * 1024;

// Compares whole strings and skips elements of other types. A value that is not an array gives
// false, so a reply of the wrong shape fails the expectation instead of throwing.
bool Contains(const json::value& arr, std::string_view s) {
  if (!arr.is_array()) return false;
  for (const auto& v : arr.as_array())
    if (v.is_string() && v.as_string() == s) return true;
  return false;
}

// Opens and closes both go into one collector, so an event's index tells its place in time: in
// RemoteClosingFiresDisconnected item 0 is the open and item 1 the close.
struct Event {
  bool connected;
  p2p::ConnectionInfo info;
};

// Reads a stream to its end, keeping a hash and a count.
asio::awaitable<Result<std::pair<std::size_t, std::string>>> HashBody(http::Body& body) {
  // The whole body is kept because Sha256Hex takes its input in one piece, so a 64 MiB transfer
  // holds at least that much memory besides the 256 KiB read buffer.
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await body.Read(buf);
    if (!n) co_return utils::Fail(n.error());
    // Zero bytes means the end of the body. A failed read has already returned above, so a
    // transfer that breaks off is never hashed as if it were a shorter body.
    if (*n == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + *n);
  }
  co_return std::pair{all.size(), Sha256Hex(all)};
}

// Our HTTP routes, the same as the js peer's.
void AddRoutes(http::Router& r) {
  r.GET("/hello", [](http::Exchange& ex) -> asio::awaitable<void> {
    // Sends the Host we received back to the caller, which is how HttpFromJsToUs checks what js
    // put in its request.
    ex.Header("X-Seen-Host", ex.Req().host);
    co_await ex.String(200, "hello from norvane");
  });
  r.POST("/upload", [](http::Exchange& ex) -> asio::awaitable<void> {
    auto got = co_await HashBody(*ex.Req().body);
    // A body that breaks off is answered with 400 and the read error, so the caller gets a reason
    // rather than a hash of part of the data.
    if (!got) {
      co_await ex.String(400, got.error().Message());
      co_return;
    }
    json::object o{{"length", got->first}, {"sha256", got->second}};
    co_await ex.JSON(200, o);
  });
  r.GET("/download", [](http::Exchange& ex) -> asio::awaitable<void> {
    // No size means an empty download. The pattern's seed is fixed at 1 here, so callers compare
    // with PatternBytes(size, 1); js's own route is asked for a seed in the query instead.
    auto size = std::stoull(ex.Query("size").empty() ? "0" : ex.Query("size"));
    auto data = PatternBytes(size, 1);
    ex.Header("Content-Type", "application/octet-stream");
    ex.Header("Content-Length", std::to_string(size));
    ex.Status(200);
    (void)co_await ex.Writer().Write(std::span<const std::uint8_t>(data));
  });
}

// Gives each test its own js peer, host, HTTP server and HTTP client, all on the transport named
// by the parameter. Traffic from js reaches the stream handlers or server_ through host_; traffic
// to js starts from host_ directly or through client_. Results of our handlers and connection
// notifications arrive on other coroutines, so tests wait on the collectors before reading them.
class InteropTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The parameter is a C string, so it is wrapped in a string_view to compare characters; == on
  // the pointers would compare addresses.
  bool Quic() const { return std::string_view(GetParam()) == "quic"; }
  // What our ConnectionInfo must report. QUIC brings its own TLS and its own streams, so neither
  // Noise nor yamux is negotiated there.
  std::string Security() const { return Quic() ? "/tls/1.0.0" : "/noise"; }
  std::string Muxer() const { return Quic() ? "quic-v1" : "/yamux/1.0.0"; }

  void SetUp() override {
    // Skipping or failing an assertion here leaves SetUp early. The test body is then not run, but
    // TearDown still is, with the later members still null.
    if (auto why = JsPeerUnavailableReason(); !why.empty()) GTEST_SKIP() << "interop skipped: " << why;
    std::string err;
    std::vector<std::string> extra;
    if (Quic()) extra = {"--listen", "/ip4/127.0.0.1/udp/0/quic-v1"};
    js_ = JsPeer::Start(extra, &err);
    ASSERT_TRUE(js_) << "js peer: " << err;
    js_id_ = *p2p::PeerId::Parse(js_->PeerId());
    for (const auto& a : js_->Addrs()) {
      auto ma = *p2p::Multiaddr::Parse(a);
      // js may listen on both transports, so only addresses of the one under test are kept. In the
      // QUIC run a TCP address gives false == true and is dropped; in the TCP run it gives false
      // == false and stays.
      if (ma.HasProtocol(p2p::proto::kQuicV1) == Quic()) js_addrs_.push_back(ma);
    }
    ASSERT_FALSE(js_addrs_.empty());

    p2p::HostOptions o;
    // Port 0 lets the system choose a free port, so the address to dial has to be read from
    // ListenAddrs() afterwards, as OurAddr does.
    o.listen_addrs = {*p2p::Multiaddr::Parse(Quic() ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0")};
    auto h = p2p::Host::Create(io_.Ex(), o);
    ASSERT_TRUE(h) << h.error().Message();
    host_ = *h;
    // Registered before anyone dials, so the first connection's open event is not lost and tests
    // can rely on it being item 0.
    host_->Notify([this](const p2p::ConnectionInfo& i) { events_.Add({true, i}); },
                  [this](const p2p::ConnectionInfo& i) { events_.Add({false, i}); });
    host_->SetStreamHandler(std::string(kEcho), [this](p2p::StreamPtr s) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (!n) {
          // Tells a reset from a clean end: HalfCloseAndResetBothWays looks for an entry that
          // starts with "error", the stream tests count the "done" ones.
          echo_results_.Add("error: " + n.error().Message());
          co_return;
        }
        if (*n == 0) break;
        // A failed write ends the handler without an entry, so a test waiting for a number of
        // results comes up one short.
        if (!co_await s->WriteAll(std::span(buf.data(), *n))) co_return;
      }
      (void)co_await s->CloseWrite();
      // Added after the half-close, so js can have its full echo a moment before this entry
      // exists; tests wait for the count even when js has already replied. The entry says that our
      // input ended cleanly and was all written back.
      echo_results_.Add("done");
    });
    host_->SetStreamHandler(std::string(kResetMe), [](p2p::StreamPtr s) -> asio::awaitable<void> {
      // Waits for the peer's first bytes, its end or an error, whichever comes first, and then
      // resets without sending any data. That is why the QUIC branch of HalfCloseAndResetBothWays
      // can expect 0 bytes.
      std::vector<std::uint8_t> buf(1024);
      (void)co_await s->ReadSome(buf);
      s->Reset();
    });
    // Lets js run its half of PerfBothWays against us.
    p2p::EnablePerf(*host_);

    AddRoutes(router_);
    server_ = std::make_unique<http::Server>(io_.Ex(), router_);
    listener_ = p2p::StreamListener::Listen(host_);
    // Nothing waits for Serve, as it is detached. It runs on io_ until TearDown closes the
    // listener and the server, which therefore has to happen while the loop still runs.
    asio::co_spawn(io_.Ex(), server_->Serve(listener_), asio::detached);
    auto registry = std::make_shared<http::SchemeRegistry>();
    // The registry is given just this scheme, so requests from client_ travel as streams of host_,
    // on the same connection the other checks look at.
    registry->Register("libp2p", p2p::NewLibp2pTransport(host_));
    client_ = std::make_unique<http::Client>(registry);
  }

  // Works from the outside in: no new streams, then the server, the host and js, and the loop last
  // because the coroutines of the others run on it. The null checks cover a SetUp that stopped
  // early.
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_) server_->Close();
    if (host_) host_->Close();
    js_.reset();
    io_.Stop();
  }

  // The /p2p/ part names the identity js must find at that address;
  // PeerIdMismatchIsRefusedBothWays builds the same form with a wrong id and expects the dial to
  // fail.
  std::string OurAddr() { return host_->ListenAddrs()[0].ToString() + "/p2p/" + host_->ID().ToString(); }

  // Dials js and waits until js has the connection too (over QUIC our side
  // is done a moment before js has read our last handshake flight).
  Result<p2p::ConnectionPtr> DialJs() {
    auto c = io_.Run(host_->Connect(p2p::AddrInfo{js_id_, js_addrs_}, {}));
    if (c) {
      // This connection's open event: the one from our local port.
      const auto& local = (*c)->Info().local_addr;
      // The peer id alone does not pick out this connection: in RemoteClosingFiresDisconnected js
      // has already logged an open event for us. Our local port must equal the port js saw as
      // remote; an address that does not parse counts as no match.
      auto port = Quic() ? local.UdpPort() : local.TcpPort();
      auto open = js_->WaitEvent([&](const json::object& o) {
        if (Str(o, "event") != "connection:open" || Str(o, "peer") != host_->ID().ToString()) return false;
        auto remote = p2p::Multiaddr::Parse(Str(o, "remoteAddr"));
        return remote && (Quic() ? remote->UdpPort() : remote->TcpPort()) == port;
      });
      // Our side may well be connected at this point, but it is reported as a failure because the
      // tests go on to give js commands that need the connection.
      if (!open) return utils::Fail("js never saw our connection");
    }
    return c;
  }

  json::object JsDialUs() { return js_->Call({{"cmd", "dial"}, {"addr", OurAddr()}}); }

  // An HTTP exchange with the js peer; returns status, a header, and the
  // body's length and hash.
  struct Answer {
    int status = 0;
    std::string seen_host;
    std::size_t length = 0;
    std::string sha256;
    std::string text;
  };
  // No body and an empty body differ: nullopt builds a request without one, while an empty vector
  // still goes through NewRequestWithString. Any status js answers with is a success here; an
  // error means the exchange itself broke, so callers check the status themselves.
  Result<Answer> HttpToJs(std::string method, std::string path, std::optional<std::vector<std::uint8_t>> body = {},
                          std::string url_host = {}) {
    // The strings and the body are passed as parameters so that they live in the coroutine's own
    // frame. The client is a reference to the fixture's client_.
    auto run = [](http::Client& c, std::string url, std::string m, std::string host,
                  std::optional<std::vector<std::uint8_t>> b) -> asio::awaitable<Result<Answer>> {
      Result<http::RequestPtr> req = b ? http::NewRequestWithString({}, m, url, std::string(b->begin(), b->end()))
                                       : http::NewRequest({}, m, url);
      if (!req) co_return utils::Fail(req.error());
      (*req)->host = host;
      auto resp = co_await c.Do(*req);
      if (!resp) co_return utils::Fail(resp.error());
      Answer a;
      a.status = resp->status;
      a.seen_host = std::string(resp->header.Get("x-seen-host"));
      auto hb = co_await HashBody(*resp->body);
      if (!hb) co_return utils::Fail(hb.error());
      a.length = hb->first;
      a.sha256 = hb->second;
      co_return a;
    };
    // Without url_host the URL itself names js and the host field stays empty. With it, the URL
    // names another peer and the host field carries js's id, so an answer from js shows that the
    // host field decides where the request goes.
    std::string host = url_host.empty() ? std::string() : js_->PeerId();
    std::string url = "libp2p://" + (url_host.empty() ? js_->PeerId() : url_host) + path;
    return io_.Run(run(*client_, url, method, host, std::move(body)), std::chrono::seconds(120));
  }

  // Declared first, so destroyed last: the members below hold objects whose coroutines run on this
  // loop.
  IoRunner io_;
  std::unique_ptr<JsPeer> js_;
  p2p::PeerId js_id_;
  // Only addresses of the transport under test. SetUp asserts that there is at least one, which
  // the tests rely on when they take the first.
  std::vector<p2p::Multiaddr> js_addrs_;
  p2p::HostPtr host_;
  Collector<Event> events_;
  Collector<std::string> echo_results_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<p2p::StreamListener> listener_;
  std::unique_ptr<http::Client> client_;
};

TEST_P(InteropTest, JsDialsUsAndSeesOurAgent) {
  auto r = JsDialUs();
  ASSERT_TRUE(Ok(r)) << json::serialize(r);
  if (!Quic()) {
    EXPECT_EQ(Str(r, "encryption"), "/noise");
    EXPECT_EQ(Str(r, "multiplexer"), "/yamux/1.0.0");
  }
  EXPECT_EQ(Str(r, "peer"), host_->ID().ToString());

  // js's reply does not tell whether our own notifier has run yet, so the event is waited for
  // before it is read.
  ASSERT_TRUE(events_.WaitCount(1));
  auto ev = events_.Items()[0];
  EXPECT_TRUE(ev.connected);
  EXPECT_EQ(ev.info.direction, p2p::Direction::kInbound);
  EXPECT_EQ(ev.info.remote_peer, js_id_);
  EXPECT_EQ(ev.info.security, Security());
  EXPECT_EQ(ev.info.muxer, Muxer());

  // js identified us...
  auto id = js_->Call({{"cmd", "identify"}, {"peer", host_->ID().ToString()}});
  ASSERT_TRUE(Ok(id)) << json::serialize(id);
  EXPECT_EQ(Str(id, "agentVersion"), "Norvane-Agent");
  EXPECT_EQ(Str(id, "protocolVersion"), "2");
  EXPECT_TRUE(Contains(id.at("protocols"), "/ipfs/id/1.0.0")) << json::serialize(id);
  EXPECT_TRUE(Contains(id.at("protocols"), "/ipfs/ping/1.0.0"));
  EXPECT_TRUE(Contains(id.at("protocols"), "/libp2p-http"));
  EXPECT_TRUE(Contains(id.at("listenAddrs"), host_->ListenAddrs()[0].ToString())) << json::serialize(id);
  // A prefix test: rfind with position 0 matches only at the start. js may add a /p2p/ part after
  // the address, and the check still holds for it.
  EXPECT_EQ(Str(id, "observedAddr").rfind(ev.info.remote_addr.ToString(), 0), 0u) << json::serialize(id);

  // ...and we identified js.
  auto info = io_.Run(host_->WaitPeerInfo(js_id_, std::chrono::milliseconds(10000)));
  // Identify runs after the connection opens, so the peer's details may not be there yet; this
  // waits up to 10 s for them.
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->agent_version, "norvane-testpeer/0.1.0");
  EXPECT_TRUE(std::ranges::count(info->protocols, "/libp2p-http"));
  EXPECT_TRUE(std::ranges::count(info->protocols, "/perf/1.0.0"));

  // Ping both ways over the one connection.
  auto p = js_->Call({{"cmd", "ping"}, {"peer", host_->ID().ToString()}});
  EXPECT_TRUE(Ok(p)) << json::serialize(p);
  auto rtt = io_.Run(p2p::Ping(*host_, js_id_, 3));
  EXPECT_TRUE(rtt) << rtt.error().Message();
}

TEST_P(InteropTest, WeDialJs) {
  auto c = DialJs();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Info().direction, p2p::Direction::kOutbound);
  EXPECT_EQ((*c)->Info().security, Security());
  EXPECT_EQ((*c)->Info().muxer, Muxer());
  // The listen address may end in js's peer id, which the connection's remote address does not
  // carry, so that part is cut off before comparing.
  EXPECT_EQ((*c)->Info().remote_addr, js_addrs_[0].SplitP2P().first);

  // DialJs has already waited for this event, so this works only because the search covers events
  // received earlier.
  auto open = js_->WaitEvent([&](const json::object& o) {
    return Str(o, "event") == "connection:open" && Str(o, "peer") == host_->ID().ToString();
  });
  ASSERT_TRUE(open);
  EXPECT_EQ(Str(*open, "direction"), "inbound");
  if (!Quic()) {
    EXPECT_EQ(Str(*open, "encryption"), "/noise");
  }

  auto id = js_->Call({{"cmd", "identify"}, {"peer", host_->ID().ToString()}});
  ASSERT_TRUE(Ok(id)) << json::serialize(id);
  EXPECT_EQ(Str(id, "agentVersion"), "Norvane-Agent");
  auto info = io_.Run(host_->WaitPeerInfo(js_id_, std::chrono::milliseconds(10000)));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->agent_version, "norvane-testpeer/0.1.0");

  auto p = js_->Call({{"cmd", "ping"}, {"peer", host_->ID().ToString()}});
  EXPECT_TRUE(Ok(p)) << json::serialize(p);
  auto rtt = io_.Run(p2p::Ping(*host_, js_id_));
  EXPECT_TRUE(rtt) << rtt.error().Message();
}

TEST_P(InteropTest, HttpFromUsToJs) {
  ASSERT_TRUE(DialJs());
  auto hello = HttpToJs("GET", "/hello");
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->status, 200);
  // Answer carries a length and a hash but HttpToJs does not keep the text, so the greeting is
  // checked by its 20 characters.
  EXPECT_EQ(hello->length, std::string_view("hello from js-libp2p").size());

  // The Host header names the peer even when the URL's host is another.
  auto other = p2p::Ed25519PrivateKey::Generate();
  // An id from a fresh key, which no running host has; only js can answer this request.
  auto elsewhere = p2p::PeerId::FromPublicKey(other->PublicKey()).ToString();
  auto viaHost = HttpToJs("GET", "/hello", std::nullopt, elsewhere);
  ASSERT_TRUE(viaHost) << viaHost.error().Message();
  EXPECT_EQ(viaHost->status, 200);
  EXPECT_EQ(viaHost->seen_host, js_->PeerId());

  auto data = PatternBytes(k64MiB, 7);
  auto up = HttpToJs("POST", "/upload", data);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->status, 200);
  // The js server answers {"length": n, "sha256": hex}; compare by hashing
  // what it should say.
  auto want = json::serialize(json::object{{"length", k64MiB}, {"sha256", Sha256Hex(data)}});
  EXPECT_EQ(up->sha256, Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(want.data()), want.size())));

  auto down = HttpToJs("GET", "/download?size=" + std::to_string(k64MiB) + "&seed=3");
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->length, k64MiB);
  EXPECT_EQ(down->sha256, Sha256Hex(PatternBytes(k64MiB, 3)));

  // Each exchange had its own stream, all on one connection.
  EXPECT_EQ(host_->ConnsToPeer(js_id_).size(), 1u);
}

TEST_P(InteropTest, HttpFromJsToUs) {
  ASSERT_TRUE(Ok(JsDialUs()));
  auto peer = host_->ID().ToString();
  auto hello = js_->Call({{"cmd", "http"}, {"peer", peer}, {"method", "GET"}, {"path", "/hello"}, {"host", peer}});
  ASSERT_TRUE(Ok(hello)) << json::serialize(hello);
  EXPECT_EQ(hello.at("status").as_int64(), 200);
  EXPECT_EQ(Str(hello, "text"), "hello from norvane");
  // JSON keys are case-sensitive, and js hands header names over in lower case although the route
  // sets X-Seen-Host.
  EXPECT_EQ(json::value_to<std::string>(hello.at("headers").at("x-seen-host")), peer);

  // js makes the 64 MiB itself from the size and seed, so the data does not pass through the
  // command. This needs its pattern generator to agree byte for byte with PatternBytes.
  auto up = js_->Call({{"cmd", "http"}, {"peer", peer}, {"method", "POST"}, {"path", "/upload"},
                       {"bodySize", k64MiB}, {"seed", 5}},
                      std::chrono::seconds(120));
  ASSERT_TRUE(Ok(up)) << json::serialize(up);
  EXPECT_EQ(up.at("status").as_int64(), 200);
  auto answer = json::parse(Str(up, "text")).as_object();
  // The parser stores a number this small as a signed integer, so as_uint64 would throw; to_number
  // converts from either kind.
  EXPECT_EQ(answer.at("length").to_number<std::uint64_t>(), k64MiB);
  EXPECT_EQ(Str(answer, "sha256"), Sha256Hex(PatternBytes(k64MiB, 5)));

  auto down = js_->Call({{"cmd", "http"}, {"peer", peer}, {"method", "GET"},
                         {"path", "/download?size=" + std::to_string(k64MiB)}},
                        std::chrono::seconds(120));
  ASSERT_TRUE(Ok(down)) << json::serialize(down);
  EXPECT_EQ(down.at("status").as_int64(), 200);
  EXPECT_EQ(down.at("length").to_number<std::uint64_t>(), k64MiB);
  EXPECT_EQ(Str(down, "sha256"), Sha256Hex(PatternBytes(k64MiB, 1)));

  auto missing = js_->Call({{"cmd", "http"}, {"peer", peer}, {"method", "GET"}, {"path", "/nope"}});
  // Ok means that the exchange was completed, which holds for an error status too; the 404 is
  // checked separately.
  ASSERT_TRUE(Ok(missing));
  EXPECT_EQ(missing.at("status").as_int64(), 404);
}

TEST_P(InteropTest, ManyConcurrentStreamsOnOneConnection) {
  ASSERT_TRUE(DialJs());
  // js opens 256 echo streams to us at once, each half-closed after writing.
  auto r = js_->Call({{"cmd", "echo"}, {"peer", host_->ID().ToString()}, {"n", 256}, {"size", 32 * 1024}},
                     std::chrono::seconds(120));
  ASSERT_TRUE(Ok(r)) << json::serialize(r);
  EXPECT_EQ(r.at("streams").as_int64(), 256);
  ASSERT_TRUE(echo_results_.WaitCount(256));
  EXPECT_EQ(std::ranges::count(echo_results_.Items(), std::string("done")), 256);

  // And we open 256 to js's echo.
  Collector<bool> ours;
  for (int i = 0; i < 256; ++i) {
    auto one = [](p2p::HostPtr h, p2p::PeerId peer, int seed) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      std::vector<std::string> protos{std::string(kEcho)};
      auto s = co_await h->NewStream(peer, std::move(protos));
      if (!s) co_return false;
      // Each stream gets its own seed, 1 to 256, so data that strayed from one stream into another
      // would show as a mismatch.
      auto data = PatternBytes(32 * 1024, seed);
      auto write = [](p2p::Stream& st, std::span<const std::uint8_t> d) -> asio::awaitable<bool> {
        if (!co_await st.WriteAll(d)) co_return false;
        co_return co_await st.CloseWrite() ? true : false;
      };
      auto w = write(**s, data);
      // The limit is one byte above the 32768 expected, so an echo that is too long is not cut
      // down to one that looks right.
      auto rd = p2p::ReadToEnd(**s, data.size() + 1);
      // Writing and reading run side by side, so the echo is drained while we still send and
      // neither direction has to wait for the other to finish. A false from the write is a plain
      // value, not an exception, so the read is still waited for; both must succeed.
      auto [wrote, back] = co_await (std::move(w) && std::move(rd));
      co_return wrote && back && *back == data;
    };
    // If the coroutine throws, ok arrives as false, so the stream still counts towards the 256 and
    // fails the check below.
    asio::co_spawn(io_.Ex(), one(host_, js_id_, i + 1), [&ours](std::exception_ptr, bool ok) { ours.Add(ok); });
  }
  ASSERT_TRUE(ours.WaitCount(256, std::chrono::milliseconds(60000)));
  EXPECT_EQ(std::ranges::count(ours.Items(), true), 256);
  EXPECT_EQ(host_->ConnsToPeer(js_id_).size(), 1u);
}

TEST_P(InteropTest, ThousandConcurrentStreamsFromJsAreAllServed) {
  ASSERT_TRUE(DialJs());
  // Within both sides' stream limit (1,024): none may be reset.
  auto r = js_->Call({{"cmd", "echo"}, {"peer", host_->ID().ToString()}, {"n", 1000}, {"size", 1024}},
                     std::chrono::seconds(120));
  ASSERT_TRUE(Ok(r)) << json::serialize(r);
  EXPECT_EQ(r.at("streams").as_int64(), 1000);
  ASSERT_TRUE(echo_results_.WaitCount(1000));
  // js counts the streams it finished and our handlers report on their own, so a stream that
  // failed on either side shows in one of the two numbers.
  EXPECT_EQ(std::ranges::count(echo_results_.Items(), std::string("done")), 1000);
}

TEST_P(InteropTest, HalfCloseAndResetBothWays) {
  ASSERT_TRUE(DialJs());
  auto peer = host_->ID().ToString();

  // Half-close: js writes, closes its write side, still reads our echo.
  auto echo = js_->Call({{"cmd", "echo"}, {"peer", peer}, {"n", 1}, {"size", 300000}});
  EXPECT_TRUE(Ok(echo)) << json::serialize(echo);

  // js resets a stream to us: our handler's read fails instead of ending.
  auto rst = js_->Call({{"cmd", "reset"}, {"peer", peer}, {"protocol", std::string(kEcho)}});
  EXPECT_TRUE(Ok(rst)) << json::serialize(rst);
  // Searches the entries instead of counting them, since the echo above has its own "done" in the
  // same collector.
  ASSERT_TRUE(echo_results_.WaitUntil([](const std::vector<std::string>& v) {
    return std::ranges::any_of(v, [](const std::string& s) { return s.starts_with("error"); });
  })) << "our handler never saw the reset";

  // We reset a stream to js: js's reader sees a reset, not an end.
  auto ours = js_->Call({{"cmd", "expectReset"}, {"peer", peer}, {"protocol", std::string(kResetMe)}});
  ASSERT_TRUE(Ok(ours)) << json::serialize(ours);
  // js-libp2p-quic reports a peer's RESET_STREAM to its reader as a plain
  // end of stream, so over QUIC js cannot tell; no data came either way.
  if (Quic()) {
    EXPECT_EQ(ours.at("bytes").as_int64(), 0) << json::serialize(ours);
  } else {
    EXPECT_TRUE(ours.at("reset").as_bool()) << json::serialize(ours);
  }

  // js resets a stream we read from: our read fails.
  auto readErr = io_.Run([](p2p::HostPtr h, p2p::PeerId js) -> asio::awaitable<bool> {
    std::vector<std::string> protos{std::string(kResetMe)};
    auto s = co_await h->NewStream(js, std::move(protos));
    // A failure to open or write gives false, so only an error from the read that follows can pass
    // as the reset.
    if (!s) co_return false;
    std::string hello = "please reset";
    if (!co_await (*s)->WriteAll(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())))
      co_return false;
    auto got = co_await p2p::ReadToEnd(**s, 1024);
    co_return !got.has_value();  // an error, not a clean end
  }(host_, js_id_));
  EXPECT_TRUE(readErr);
}

TEST_P(InteropTest, PeerIdMismatchIsRefusedBothWays) {
  auto other = p2p::Ed25519PrivateKey::Generate();
  auto wrong = p2p::PeerId::FromPublicKey(other->PublicKey());
  // js's real address with another peer's id: the connection reaches js, whose handshake then
  // proves a different key, and Connect must fail for that reason.
  auto r = io_.Run(host_->Connect(p2p::AddrInfo{wrong, {js_addrs_[0].SplitP2P().first}}, {}));
  EXPECT_FALSE(r);
  EXPECT_TRUE(host_->Peers().empty());

  auto js = js_->Call({{"cmd", "dial"},
                       {"addr", host_->ListenAddrs()[0].ToString() + "/p2p/" + wrong.ToString()}});
  EXPECT_FALSE(Ok(js)) << json::serialize(js);
  // Neither side kept a connection.
  auto conns = js_->Call({{"cmd", "connections"}});
  EXPECT_TRUE(conns.at("connections").as_array().empty()) << json::serialize(conns);
}

TEST_P(InteropTest, RemoteClosingFiresDisconnected) {
  ASSERT_TRUE(Ok(JsDialUs()));
  ASSERT_TRUE(events_.WaitCount(1));
  auto h = js_->Call({{"cmd", "hangup"}, {"peer", host_->ID().ToString()}});
  ASSERT_TRUE(Ok(h)) << json::serialize(h);
  ASSERT_TRUE(events_.WaitCount(2));
  auto ev = events_.Items()[1];
  EXPECT_FALSE(ev.connected);
  EXPECT_EQ(ev.info.remote_peer, js_id_);
  EXPECT_EQ(ev.info.direction, p2p::Direction::kInbound);
  // Read straight after the close event, so the host has to drop the peer before it calls the
  // notifier.
  EXPECT_TRUE(host_->Peers().empty());

  // And the other way: we close, js sees its connection go.
  ASSERT_TRUE(DialJs());
  host_->ClosePeer(js_id_);
  auto closed = js_->WaitEvent([&](const json::object& o) {
    // The first connection was dialled by js and so is outbound on its side. Asking for inbound
    // keeps its earlier close event from being taken for this one.
    return Str(o, "event") == "connection:close" && Str(o, "direction") == "inbound";
  });
  EXPECT_TRUE(closed) << [&] {
    std::string all;
    for (const auto& e : js_->Events()) all += json::serialize(e) + "\n";
    return all;
  }();
}

TEST_P(InteropTest, PerfBothWays) {
  ASSERT_TRUE(DialJs());
  auto ours = io_.Run(p2p::RunPerf(*host_, js_id_, 8 << 20, 8 << 20));
  ASSERT_TRUE(ours) << ours.error().Message();
  // 8 << 20 is 8388608 bytes, asked for in each direction.
  EXPECT_EQ(ours->downloaded, 8u << 20);
  auto js = js_->Call({{"cmd", "perf"}, {"peer", host_->ID().ToString()}, {"upload", 8 << 20}, {"download", 8 << 20}});
  EXPECT_TRUE(Ok(js)) << json::serialize(js);
}

// js writes a request, closes its write side and reads the answer: the
// whole answer comes, then the stream's end (a FIN), never a reset.
TEST_P(InteropTest, HalfClosedRequestFromJsEndsWithAFin) {
  ASSERT_TRUE(Ok(JsDialUs()));
  auto peer = host_->ID().ToString();
  struct Case {
    std::size_t size;
    bool connection_close;
  };
  // A small and a 4 MiB answer (4194304 bytes), each with the connection kept open and with
  // Connection: close, so the stream's end is checked for both ways of finishing a response.
  const Case cases[] = {{100, false}, {100, true}, {4 << 20, false}, {4 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, Connection: close " << c.connection_close);
    // Written out by hand so that js can send exactly these bytes and then close its write side.
    // The last "\r\n" is the blank line that ends the headers, with or without the Connection line
    // before it.
    std::string req = "GET /download?size=" + std::to_string(c.size) + " HTTP/1.1\r\nHost: " + peer + "\r\n" +
                      (c.connection_close ? "Connection: close\r\n" : "") + "\r\n";
    auto r = js_->Call({{"cmd", "halfClosedHttp"}, {"peer", peer}, {"request", req}}, std::chrono::seconds(60));
    ASSERT_TRUE(Ok(r)) << json::serialize(r);
    ASSERT_FALSE(r.at("reset").as_bool()) << json::serialize(r);
    EXPECT_TRUE(Str(r, "head").starts_with("HTTP/1.1 200 OK")) << json::serialize(r);
    EXPECT_EQ(r.at("bodyLength").to_number<std::uint64_t>(), c.size);
    EXPECT_EQ(Str(r, "bodySha256"), Sha256Hex(PatternBytes(c.size, 1)));
  }
}

// Runs every test of the suite once per transport. The name function makes the tests end in /tcp
// and /quic, as in Transports/InteropTest.WeDialJs/quic, where the default would be an index.
INSTANTIATE_TEST_SUITE_P(Transports, InteropTest, ::testing::Values("tcp", "quic"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace norvane::interop
