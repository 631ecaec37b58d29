// HTTP over "/libp2p-http" between two hosts of ours: the stream listener's
// waiting and closing rules, and the client transport for libp2p:// URLs.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "host_test_util.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "p2p/host.hpp"
#include "p2p/libp2p_http.hpp"
#include "p2p/multistream.hpp"
#include "p2p/stream_util.hpp"

namespace norvane::p2p {
namespace {

namespace asio = boost::asio;
using testing::IoRunner;
using utils::Result;

class HttpOverLibp2pTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions lo;
    lo.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    server_host_ = *Host::Create(io_.Ex(), lo);
    client_host_ = *Host::Create(io_.Ex(), HostOptions{});
    auto c = io_.Run(client_host_->Connect(AddrInfo{server_host_->ID(), server_host_->ListenAddrs()}, {}));
    ASSERT_TRUE(c) << c.error().Message();
  }
  void TearDown() override {
    client_host_->Close();
    server_host_->Close();
    io_.Stop();
  }

  // Opens a /libp2p-http stream and sends a few bytes.
  Result<StreamPtr> OpenAndSend(std::string text) {
    return io_.Run([](HostPtr h, PeerId peer, std::string t) -> asio::awaitable<Result<StreamPtr>> {
      auto s = co_await DialHttpStream(*h, peer);
      if (!s) co_return utils::Fail(s.error());
      auto* raw = static_cast<Stream*>(s->release());
      StreamPtr st(raw);
      auto w = co_await st->WriteAll(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
      if (!w) co_return utils::Fail(w.error());
      co_return st;
    }(client_host_, server_host_->ID(), std::move(text)));
  }

  IoRunner io_;
  HostPtr server_host_;
  HostPtr client_host_;
};

TEST_F(HttpOverLibp2pTest, ListenerHandsOverWaitingStreamsNamedByPeerIds) {
  auto listener = StreamListener::Listen(server_host_);
  EXPECT_EQ(listener->Address(), server_host_->ID().ToString());

  // Nobody accepts yet: the stream waits, and is handed over later intact.
  auto s = OpenAndSend("GET");
  ASSERT_TRUE(s) << s.error().Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto got = io_.Run(listener->Accept());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->RemoteAddress(), client_host_->ID().ToString());
  EXPECT_EQ((*got)->LocalAddress(), server_host_->ID().ToString());
  EXPECT_EQ((*got)->Network(), "libp2p");
  std::vector<std::uint8_t> buf(3);
  auto full = io_.Run(ReadFull(**got, buf));
  ASSERT_TRUE(full && *full);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "GET");
  listener->Close();
}

TEST_F(HttpOverLibp2pTest, ClosingResetsWaitingStreamsAndRemovesTheHandler) {
  auto listener = StreamListener::Listen(server_host_);
  auto waiting = OpenAndSend("x");
  ASSERT_TRUE(waiting);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  listener->Close();

  // The waiting stream was reset: reading fails rather than ending cleanly.
  auto read = io_.Run(ReadToEnd(**waiting, 1024));
  EXPECT_FALSE(read);
  // New streams of the protocol are refused, and Accept fails.
  auto again = io_.Run(DialHttpStream(*client_host_, server_host_->ID()));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ProtocolNotSupportedError())) << again.error().Message();
  EXPECT_FALSE(io_.Run(listener->Accept()));
  EXPECT_FALSE(std::ranges::count(server_host_->Protocols(), std::string(kLibp2pHttpProtocol)));
}

TEST_F(HttpOverLibp2pTest, ClientTransportForLibp2pUrls) {
  http::Router router;
  router.GET("/who", [](http::Exchange& ex) -> asio::awaitable<void> {
    co_await ex.String(200, ex.Req().host + " " + ex.Req().remote_addr);
  });
  http::Server server(io_.Ex(), router);
  auto listener = StreamListener::Listen(server_host_);
  asio::co_spawn(io_.Ex(), server.Serve(listener), asio::detached);

  auto registry = std::make_shared<http::SchemeRegistry>();
  registry->Register("libp2p", NewLibp2pTransport(client_host_));
  http::Client client(registry);
  auto get = [](http::Client& c, std::string url, std::string host) -> asio::awaitable<Result<std::string>> {
    auto req = http::NewRequest({}, "GET", url);
    if (!req) co_return utils::Fail(req.error());
    (*req)->host = host;
    auto resp = co_await c.Do(*req);
    if (!resp) co_return utils::Fail(resp.error());
    auto body = co_await http::ReadAll(*resp->body, 4096);
    if (!body) co_return utils::Fail(body.error());
    co_return std::to_string(resp->status) + " " + *body;
  };
  const auto server_id = server_host_->ID().ToString();
  const auto client_id = client_host_->ID().ToString();

  auto plain = io_.Run(get(client, "libp2p://" + server_id + "/who", ""));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "200 " + server_id + " " + client_id);

  // The Host header wins over the URL's host.
  auto other = Ed25519PrivateKey::Generate();
  auto nobody = PeerId::FromPublicKey(other->PublicKey()).ToString();
  auto via_host = io_.Run(get(client, "libp2p://" + nobody + "/who", server_id));
  ASSERT_TRUE(via_host) << via_host.error().Message();
  EXPECT_EQ(*via_host, "200 " + server_id + " " + client_id);

  // A peer we cannot reach fails the request; so does a host that is no peer id.
  EXPECT_FALSE(io_.Run(get(client, "libp2p://" + nobody + "/who", "")));
  EXPECT_FALSE(io_.Run(get(client, "libp2p://example.com/who", "")));

  listener->Close();
  server.Close();
}

// Closing (or reading to its end) the answer's body closes the stream in
// order: the serving side reads a clean end of stream, not a reset.
TEST_F(HttpOverLibp2pTest, AnExchangeEndsWithAHalfCloseNotAReset) {
  auto listener = StreamListener::Listen(server_host_);
  // Answers one request by hand, then reports how the client's side ended.
  auto serve = [](std::shared_ptr<StreamListener> l) -> asio::awaitable<Result<std::string>> {
    auto s = co_await l->Accept();
    if (!s) co_return utils::Fail(s.error());
    std::string head;
    std::vector<std::uint8_t> buf(4096);
    std::span<std::uint8_t> view(buf);
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await (*s)->ReadSome(view);
      if (!n || *n == 0) co_return utils::Fail("request head cut short");
      head.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    auto w = co_await (*s)->WriteAll(out);
    if (!w) co_return utils::Fail(w.error());
    for (;;) {
      auto n = co_await (*s)->ReadSome(view);
      if (!n) co_return std::string("reset: ") + n.error().Message();
      if (*n == 0) co_return std::string("end of stream");
    }
  };
  auto served = asio::co_spawn(io_.Ex(), serve(listener), asio::use_future);

  auto registry = std::make_shared<http::SchemeRegistry>();
  registry->Register("libp2p", NewLibp2pTransport(client_host_));
  http::Client client(registry);
  auto get = [](http::Client& c, std::string url) -> asio::awaitable<Result<std::string>> {
    auto req = http::NewRequest({}, "GET", url);
    if (!req) co_return utils::Fail(req.error());
    auto resp = co_await c.Do(*req);
    if (!resp) co_return utils::Fail(resp.error());
    co_return co_await http::ReadAll(*resp->body, 4096);
  };
  auto body = io_.Run(get(client, "libp2p://" + server_host_->ID().ToString() + "/x"));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "ok");
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto how = served.get();
  ASSERT_TRUE(how) << how.error().Message();
  EXPECT_EQ(*how, "end of stream");
  listener->Close();
}

// A client that half-closes after its request (the usual end of a request
// on a libp2p stream) gets the whole answer and then a FIN, not a reset: our
// yamux reader, like go-yamux, fails a stream that is reset while it reads,
// so an RST after the answer would show here as an error or a cut body.
TEST_F(HttpOverLibp2pTest, HalfClosedRequestGetsTheWholeAnswerAndAFin) {
  http::Router router;
  router.GET("/data", [](http::Exchange& ex) -> asio::awaitable<void> {
    auto data = testing::PatternBytes(std::stoull(ex.Query("size")), 9);
    ex.Header("Content-Length", std::to_string(data.size()));
    ex.Status(200);
    (void)co_await ex.Writer().Write(std::span<const std::uint8_t>(data));
  });
  http::Server server(io_.Ex(), router);
  auto listener = StreamListener::Listen(server_host_);
  asio::co_spawn(io_.Ex(), server.Serve(listener), asio::detached);

  struct Case {
    std::size_t size;
    bool connection_close;
  };
  const Case cases[] = {{100, false}, {100, true}, {4 << 20, false}, {4 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, Connection: close " << c.connection_close);
    std::string req = "GET /data?size=" + std::to_string(c.size) + " HTTP/1.1\r\nHost: x\r\n" +
                      (c.connection_close ? "Connection: close\r\n" : "") + "\r\n";
    auto got = io_.Run([](HostPtr h, PeerId peer, std::string r) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
      auto s = co_await DialHttpStream(*h, peer);
      if (!s) co_return utils::Fail(s.error());
      auto w = co_await (*s)->WriteAll(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
      if (!w) co_return utils::Fail(w.error());
      if (auto cw = co_await (*s)->CloseWrite(); !cw) co_return utils::Fail(cw.error());
      co_return co_await ReadToEnd(**s, 8 << 20);
    }(client_host_, server_host_->ID(), req));
    ASSERT_TRUE(got) << got.error().Message();
    std::string text(got->begin(), got->end());
    auto end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text.substr(0, end);
    std::vector<std::uint8_t> body(got->begin() + static_cast<std::ptrdiff_t>(end + 4), got->end());
    EXPECT_EQ(body, testing::PatternBytes(c.size, 9));
  }
  listener->Close();
  server.Close();
}

}  // namespace
}  // namespace norvane::p2p
