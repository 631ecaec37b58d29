// The client against loopback servers: TLS verification, cancellation and
// deadlines, error kinds, connection reuse, pluggable transports and the
// blocking forms.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "http/errors.hpp"
#include "http/tls.hpp"
#include "test_support.hpp"
#include "utils/context_asio.hpp"

namespace norvane::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BodyText;
using testing::Loop;
using testing::TestServer;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A throw-away CA and a server certificate for "localhost" signed by it.
class Certs {
 public:
  Certs() {
    dir_ = fs::temp_directory_path() / ("norvane-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=norvane-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem");
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout server.key -out server.csr");
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
    Run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.pem");
  }
  ~Certs() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

 private:
  void Run(const std::string& cmd) {
    std::string full = "cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  static inline int counter_ = 0;
  fs::path dir_;
};

TEST(ClientTLS, VerifiesTheChainAndTheHostName) {
  Certs certs;
  Loop loop;
  auto server_ctx = MakeServerTlsContext(certs.Path("server.pem"), certs.Path("server.key"));
  ASSERT_TRUE(server_ctx) << server_ctx.error().Message();
  auto tcp = TcpListener::Listen(loop.ex(), "127.0.0.1:0");
  ASSERT_TRUE(tcp);
  auto port = (*tcp)->Port();
  auto listener = std::make_shared<TlsListener>(*tcp, *server_ctx);
  Server server(loop.ex(), [](Exchange& ex) -> asio::awaitable<void> { co_await ex.String(200, "secret " + ex.Req().host); });
  auto served = asio::co_spawn(loop.io(), [&]() -> asio::awaitable<void> { (void)co_await server.Serve(listener); },
                               asio::use_future);

  TransportOptions trusting;
  trusting.ca_file = certs.Path("ca.pem");
  Client good(Transport::New(loop.ex(), trusting));
  Client system(Transport::New(loop.ex()));  // the system store does not know our CA
  std::string port_s = std::to_string(port);

  loop.Run([&]() -> asio::awaitable<void> {
    auto r = co_await good.Get({}, "https://localhost:" + port_s + "/x");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (r) {
      std::string body = co_await BodyText(*r);
      EXPECT_EQ(body, "secret localhost:" + port_s);
    }
    // The certificate names localhost, not the address.
    auto wrong_name = co_await good.Get({}, "https://127.0.0.1:" + port_s + "/x");
    EXPECT_FALSE(wrong_name.has_value());
    if (!wrong_name) {
      EXPECT_TRUE(IsTLSHostnameError(wrong_name.error())) << wrong_name.error().Message();
      EXPECT_FALSE(IsTLSCertificateError(wrong_name.error()));
    }
    auto untrusted = co_await system.Get({}, "https://localhost:" + port_s + "/x");
    EXPECT_FALSE(untrusted.has_value());
    if (!untrusted) {
      EXPECT_TRUE(IsTLSCertificateError(untrusted.error())) << untrusted.error().Message();
      EXPECT_NE(untrusted.error().Message().find("certificate"), std::string::npos);
    }
  });
  server.Close();
  served.wait_for(5s);
}

TEST(Client, ContextCancellationAndDeadlinesAbandonTheExchange) {
  Loop loop;
  TestServer srv(loop, [](Exchange& ex) -> asio::awaitable<void> {
    if (ex.Req().Path() == "/trickle") {
      (void)co_await ex.Writer().Write(std::string_view("first"));
      (void)co_await ex.Writer().Flush();
    }
    co_await utils::AsyncWait(ex.Ctx());  // until the client goes away
  });
  Client client(Transport::New(loop.ex()));
  loop.Run([&]() -> asio::awaitable<void> {
    {
      auto [ctx, cancel] = utils::Context::WithTimeout({}, 150ms);
      auto t0 = std::chrono::steady_clock::now();
      auto r = co_await client.Get(ctx, srv.url("/hang"));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_TRUE(IsTimeout(r.error()));
        EXPECT_EQ(r.error().Message(), "Get \"" + srv.url("/hang") + "\": context deadline exceeded");
      }
    }
    {
      auto [ctx, cancel] = utils::Context::WithCancelCause({});
      auto stopper = std::thread([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c(utils::Error::New("shutting down"));
      });
      auto r = co_await client.Get(ctx, srv.url("/hang"));
      stopper.join();
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_FALSE(IsTimeout(r.error()));
        EXPECT_NE(r.error().Message().find("shutting down"), std::string::npos) << r.error().Message();
      }
    }
    {
      // A body being read fails once the context ends.
      auto [ctx, cancel] = utils::Context::WithCancel({});
      auto r = co_await client.Get(ctx, srv.url("/trickle"));
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      std::uint8_t buf[16];
      auto n = co_await r->body->Read(buf);
      EXPECT_EQ(n.value_or(0), 5u);
      cancel();
      auto more = co_await r->body->Read(buf);
      EXPECT_FALSE(more.has_value());
      if (!more) {
        EXPECT_EQ(more.error().Message(), "context canceled");
      }
    }
  });
}

// A port nobody listens on: bind one, note it, close it (0 when none could
// be bound).
std::uint16_t ClosedPort(Loop& loop) {
  auto l = TcpListener::Listen(loop.ex(), "127.0.0.1:0");
  if (!l) return 0;
  const std::uint16_t port = (*l)->Port();
  (*l)->Close();
  return port;
}

TEST(Client, NetworkFailuresKeepTheirKind) {
  Loop loop;
  const std::uint16_t closed_port = ClosedPort(loop);
  ASSERT_NE(closed_port, 0);
  std::this_thread::sleep_for(20ms);
  Client client(Transport::New(loop.ex()));
  loop.Run([&]() -> asio::awaitable<void> {
    auto refused = co_await client.Get({}, "http://127.0.0.1:" + std::to_string(closed_port) + "/");
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_TRUE(IsConnectionRefused(refused.error())) << refused.error().Message();
      EXPECT_FALSE(IsTimeout(refused.error()));
      EXPECT_NE(refused.error().Message().find("dial tcp 127.0.0.1:"), std::string::npos) << refused.error().Message();
    }
    auto unknown = co_await client.Get({}, "http://no-such-host.invalid/");
    EXPECT_FALSE(unknown.has_value());
    if (!unknown) {
      EXPECT_TRUE(IsHostNotFound(unknown.error())) << unknown.error().Message();
    }
    auto scheme = co_await client.Get({}, "ftp://127.0.0.1/");
    EXPECT_FALSE(scheme.has_value());
    if (!scheme) {
      EXPECT_EQ(scheme.error().Message(), "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
    }
  });
}

// Error texts reach the agent's log and error reports: a presigned URL's
// query and a URL's userinfo never appear in them, whichever step failed.
TEST(Client, ErrorTextsShowURLsRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/p", "https://h.example/p"},
      {"https://h.example/p?X-Amz-Signature=s3cr3t&X-Amz-Credential=AKIA", "https://h.example/p?REDACTED"},
      {"https://user:pa55@h.example:8443/p?a=1#frag", "https://xxxxx@h.example:8443/p?REDACTED"},
      {"https://token@h.example", "https://xxxxx@h.example"},
      {"https://h.example/a@b?c", "https://h.example/a@b?REDACTED"},  // an '@' in the path is no userinfo
      {"https://h.example/p?", "https://h.example/p"},
      {"https://h.example/p#sig=s3cr3t", "https://h.example/p"},
      {"libp2p://12D3KooWPeer/proxy?url=https%3A%2F%2Fh%2Fp%3Fsig%3Ds3cr3t", "libp2p://12D3KooWPeer/proxy?REDACTED"},
      {"not a url ?s3cr3t", "not a url ?REDACTED"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;

  Loop loop;
  const std::uint16_t closed_port = ClosedPort(loop);
  ASSERT_NE(closed_port, 0);
  Client client(Transport::New(loop.ex()));
  const std::string port = std::to_string(closed_port);
  loop.Run([&]() -> asio::awaitable<void> {
    // Refused by the network, and refused before any dial.
    auto refused = co_await client.Get({}, "http://user:pa55@127.0.0.1:" + port + "/f?X-Amz-Signature=s3cr3t");
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      const auto text = refused.error().Message();
      EXPECT_TRUE(text.starts_with("Get \"http://xxxxx@127.0.0.1:" + port + "/f?REDACTED\": dial tcp")) << text;
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
      EXPECT_EQ(text.find("pa55"), std::string::npos) << text;
    }
    auto scheme = co_await client.Get({}, "ftp://127.0.0.1/f?sig=s3cr3t");
    EXPECT_FALSE(scheme.has_value());
    if (!scheme) {
      EXPECT_EQ(scheme.error().Message(), "Get \"ftp://127.0.0.1/f?REDACTED\": unsupported protocol scheme \"ftp\"");
    }
  });
}

TEST(Client, KeptAliveConnectionsAreReusedAndStaleOnesReplaced) {
  Loop loop;
  std::mutex mu;
  std::set<std::string> peers;
  ServerOptions opts;
  opts.idle_timeout = 100ms;
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      peers.insert(ex.Req().remote_addr);
    }
    std::string body = "n/a";
    auto all = co_await ReadAll(*ex.Req().body, 1 << 20);
    if (all) body = *all;
    co_await ex.String(200, body);
  }, opts);
  auto transport = Transport::New(loop.ex());
  Client client(transport);
  loop.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await client.Get({}, srv.url("/"));
      EXPECT_TRUE(r.has_value());
      if (r) (void)co_await BodyText(*r);
    }
    EXPECT_EQ(peers.size(), 1u);
    EXPECT_EQ(transport->IdleConnections(), 1u);
    // The server drops the idle connection; the next request (with a body
    // that can be made again) goes through on a new one.
    co_await Sleep(400ms);
    auto r = co_await client.Post({}, srv.url("/"), "text/plain", "again");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (r) {
      std::string body = co_await BodyText(*r);
      EXPECT_EQ(body, "again");
    }
    EXPECT_EQ(peers.size(), 2u);
  });
}

TEST(Client, HeadResponsesAndSchemesFromTheRegistry) {
  Loop loop;
  TestServer srv(loop, [](Exchange& ex) -> asio::awaitable<void> {
    ex.Header("Content-Length", "1234");
    if (ex.Req().method != "HEAD") (void)co_await ex.Writer().Write(std::string(1234, 'x'));
  });
  // A transport for a made-up scheme whose streams come from a custom dialer.
  std::atomic<int> dialled{0};
  auto custom = Transport::WithDialer(
      loop.ex(), [&](const utils::Context& ctx, const boost::urls::url_view&)
                     -> asio::awaitable<utils::Result<utils::ByteStreamPtr>> {
        ++dialled;
        auto s = co_await DialTcp(co_await asio::this_coro::executor, "127.0.0.1", srv.port(), ctx);
        if (!s) co_return utils::Fail(s.error());
        co_return utils::ByteStreamPtr(std::move(*s));
      });
  auto registry = std::make_shared<SchemeRegistry>();
  registry->Register("http", Transport::New(loop.ex()));
  registry->Register("libp2p", custom);
  Client client(registry);
  loop.Run([&]() -> asio::awaitable<void> {
    auto head = NewRequest({}, "HEAD", srv.url("/file"));
    auto r = co_await client.Do(*head);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(r->content_length, 1234);
      std::string body = co_await BodyText(*r);
      EXPECT_EQ(body, "");
    }
    auto p2p = co_await client.Get({}, "libp2p://12D3KooWPeer/file");
    EXPECT_TRUE(p2p.has_value());
    if (p2p) {
      std::string body = co_await BodyText(*p2p);
      EXPECT_EQ(body.size(), 1234u);
    }
    EXPECT_EQ(dialled.load(), 1);
    auto unknown = co_await client.Get({}, "gopher://x/");
    EXPECT_FALSE(unknown.has_value());
  });
}

// A response head larger than the connection's first read buffer (16 KiB)
// makes the buffer grow with the head's bytes intact (and comes in several
// reads), and the body after it still arrives whole.
TEST(Client, ResponseHeadsLongerThanTheReadBuffer) {
  Loop loop;
  std::string long_value;
  for (int i = 0; long_value.size() < 40000; ++i) long_value += std::to_string(i) + ",";
  TestServer srv(loop, [&](Exchange& ex) -> asio::awaitable<void> {
    ex.Header("X-Long", long_value);
    co_await ex.String(200, std::string(30000, 'b'));
  });
  Client client(Transport::New(loop.ex()));
  loop.Run([&]() -> asio::awaitable<void> {
    auto r = co_await client.Get({}, srv.url("/"));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (!r) co_return;
    EXPECT_EQ(r->header.Get("X-Long"), long_value);
    std::string body = co_await BodyText(*r);
    EXPECT_EQ(body, std::string(30000, 'b'));
  });
}

// Answers that arrive in small pieces, split inside the status line, between
// it and the fields and everywhere else, read the same as answers in one
// piece (including interim answers before the real one).
TEST(Client, AnswersArrivingInPiecesReadWhole) {
  const std::string head = "HTTP/1.1 201 Created\r\nX-One: 1\r\nX-Two: two\r\nContent-Length: 5\r\n\r\nhello";
  const std::string interim_first = "HTTP/1.1 100 Continue\r\n\r\n" + head;
  struct Case {
    const std::string& answer;
    std::size_t piece;
  } cases[] = {
      {head, 1}, {head, 2}, {head, 7},
      {head, 30},            // the first read ends among the fields
      {interim_first, 64},   // ... and so does the real answer's first part
      {interim_first, 1}, {head, 1000},
  };
  Loop loop(1);
  for (const Case& c : cases) {
    auto written = std::make_shared<std::string>();
    auto transport = Transport::WithDialer(
        loop.ex(), [&](const utils::Context&, const boost::urls::url_view&)
                       -> asio::awaitable<utils::Result<utils::ByteStreamPtr>> {
          co_return utils::ByteStreamPtr(std::make_unique<testing::PieceStream>(loop.ex(), c.answer, c.piece, written));
        });
    Client client(transport);
    loop.Run([&]() -> asio::awaitable<void> {
      auto r = co_await client.Get({}, "pieces://peer/x");
      EXPECT_TRUE(r.has_value()) << "piece " << c.piece << ": " << (r ? "" : r.error().Message());
      if (!r) co_return;
      EXPECT_EQ(r->status, 201) << c.piece;
      EXPECT_EQ(r->header.Get("X-Two"), "two") << c.piece;
      EXPECT_EQ(co_await BodyText(*r), "hello") << c.piece;
    });
    EXPECT_EQ(written->rfind("GET /x HTTP/1.1\r\n", 0), 0u) << c.piece;
  }
}

// Large bodies of known length are read straight into the caller's
// buffer; that read stops at the body's end, so the next answer on the kept
// connection stays whole (both answers come from one stream, back to back).
TEST(Client, DirectBodyReadsStopAtTheBodysEnd) {
  std::string first(40000, 'a'), second(30000, 'b');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>('A' + i % 26);
  const std::string answers = "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + first +
                              "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + second;
  Loop loop(1);
  for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 20}) {
    auto written = std::make_shared<std::string>();
    int dials = 0;
    auto transport = Transport::WithDialer(
        loop.ex(), [&](const utils::Context&, const boost::urls::url_view&)
                       -> asio::awaitable<utils::Result<utils::ByteStreamPtr>> {
          ++dials;
          co_return utils::ByteStreamPtr(std::make_unique<testing::PieceStream>(loop.ex(), answers, piece, written));
        });
    Client client(transport);
    loop.Run([&]() -> asio::awaitable<void> {
      for (const std::string* want : {&first, &second}) {
        auto r = co_await client.Get({}, "pieces://peer/x");
        EXPECT_TRUE(r.has_value()) << "piece " << piece << ": " << (r ? "" : r.error().Message());
        if (!r) co_return;
        auto body = co_await BodyText(*r);
        EXPECT_EQ(body.size(), want->size()) << piece;
        EXPECT_TRUE(body == *want) << piece;
      }
    });
    EXPECT_EQ(dials, 1) << "the second answer came on the kept connection";
  }
}

TEST(Client, BlockingFormsWorkFromOtherThreads) {
  Loop loop;
  TestServer srv(loop, [](Exchange& ex) -> asio::awaitable<void> { co_await ex.String(201, "made"); });
  Client client(Transport::New(loop.ex()));
  auto req = NewRequest({}, "GET", srv.url("/"));
  auto r = DoBlocking(client, loop.ex(), *req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 201);
  auto body = ReadAllBlocking(loop.ex(), *r->body, 100);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "made");
}

}  // namespace
}  // namespace norvane::http
