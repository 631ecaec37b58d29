// The agent's proxy connection and registration against a proxy peer of
// ours (the registration wire format itself is checked against the
// JavaScript development proxy in tests/e2e).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "agent/agent.hpp"
#include "agent/dev_limits.hpp"
#include "agent_test_util.hpp"
#include "http/router.hpp"
#include "p2p/autonat_message.hpp"
#include "p2p/libp2p_http.hpp"
#include "p2p/stream_util.hpp"
#include "utils/log/log.hpp"

namespace norvane::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace asio = boost::asio;

// A file that cannot be opened reads as an empty string, so a search in a log not yet written
// finds nothing instead of failing here.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> Base64Decode(std::string_view s) {
  std::vector<std::uint8_t> out(s.size());
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so the padding
  // has to come off afterwards: "QQ==" returns 3, pad is 2 and one byte is left. Malformed input
  // returns a negative number, and the empty result then fails the signature check.
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  std::size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// How the proxy answers /register_agent.
enum class Mode { kNonce, kForbidden, kNotJSON, kError, kInSetupTwice, kNonceLikeNoise, kVanish };

// One registration request as it arrived. It is recorded before the mode picks an answer, so
// refused calls are counted too.
struct Call {
  bj::object body;
  std::string user_agent;
};

// The service's proxy, played by a libp2p host of ours on loopback.
class FakeProxy {
 public:
  // Port 0 lets the kernel choose a free port, which Info() then reports through the host's listen
  // addresses. The route is added before Serve is spawned, so no request can meet a router without
  // it.
  explicit FakeProxy(asio::any_io_executor executor) : ex_(executor) {
    p2p::HostOptions o;
    o.listen_addrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    host_ = *p2p::Host::Create(executor, o);
    router_.POST("/register_agent", [this](http::Exchange& ex) -> asio::awaitable<void> { co_await Handle(ex); });
    server_ = std::make_unique<http::Server>(executor, router_);
    listener_ = p2p::StreamListener::Listen(host_);
    asio::co_spawn(executor, server_->Serve(listener_), asio::detached);
  }
  // Takes the pieces down in the reverse order of their construction, the host last because the
  // listener was opened on it. After kVanish the host has been closed once already when this runs.
  ~FakeProxy() {
    listener_->Close();
    server_->Close();
    host_->Close();
  }

  AddrInfo Info() const {
    AddrInfo ai;
    ai.id = host_->ID();
    ai.addrs = host_->ListenAddrs();
    return ai;
  }
  // Handle reads this at each request, so tests set it before they create the agent.
  Mode mode = Mode::kNonce;
  std::string nonce = "nonce-1234";

  // Returns a copy made under the lock, so a test can look through it while Handle goes on
  // appending.
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Waits until n registrations were verified.
  void WaitVerified(int n) {
    // The count runs from the proxy's creation and is never reset: waiting for 2 means the second
    // registration ever, and returns at once if that has already happened. There is no time limit
    // here; WaitVerifiedFor has one.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return verified_ >= n; });
  }
  bool WaitVerifiedFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return verified_ >= n; });
  }
  int Verified() {
    std::lock_guard l(mu_);
    return verified_;
  }
  // Only the connections are closed. The host keeps listening, so unlike in kVanish the agents can
  // dial again and succeed.
  void DropAgents() {
    for (auto& p : host_->Peers()) host_->ClosePeer(p);
  }
  const p2p::HostPtr& Host() const { return host_; }

 private:
  // An empty nonce leaves the key out altogether, as in the "complete" answer.
  static bj::value Status(std::string status, std::string n) {
    bj::object o;
    o["status"] = status;
    if (!n.empty()) o["nonce"] = n;
    return o;
  }
  // Plays both halves of a registration. A call without "signed_nonce" is answered with "in_setup"
  // and a nonce; the agent signs that and calls again, and a good signature is answered with
  // "complete". One successful registration therefore adds two entries to calls_, which the tests
  // rely on when they count.
  asio::awaitable<void> Handle(http::Exchange& ex) {
    // Reads at most 65536 bytes. A failed read is treated as an empty object, and so as an
    // unsigned call.
    auto text = co_await http::ReadAll(*ex.Req().body, 1 << 16);
    Call c;
    c.body = bj::parse(text.value_or("{}")).as_object();
    c.user_agent = std::string(ex.GetHeader("User-Agent"));
    bool signed_call = c.body.contains("signed_nonce");
    {
      // The inner block gives the mutex back before the co_awaits below. A coroutine may resume on
      // another thread, and a std::mutex has to be unlocked by the thread that locked it.
      std::lock_guard l(mu_);
      calls_.push_back(c);
    }
    // These modes answer without looking for a signature, so the very first call already meets the
    // refusal.
    switch (mode) {
      case Mode::kForbidden: co_await ex.String(403, "agent unknown"); co_return;
      case Mode::kNotJSON: co_await ex.String(200, "<html>oops</html>"); co_return;
      case Mode::kError: co_await ex.JSON(200, bj::parse(R"({"error":"agent disabled"})")); co_return;
      case Mode::kVanish:
        // The proxy goes away before answering, and stays away.
        host_->Close();
        co_return;
      default: break;
    }
    if (!signed_call) {
      // This nonce begins with the prefix that libp2p's Noise handshake signs. An agent that
      // signed it anyway would still fail, since the check below uses the member nonce, but with
      // "bad signature" instead of its own refusal.
      std::string n = mode == Mode::kNonceLikeNoise ? "noise-libp2p-static-key:abc" : nonce;
      co_await ex.JSON(200, Status("in_setup", n));
      co_return;
    }
    // The signature is not checked in this mode: the signed call gets "in_setup" once more, where
    // the agent can only accept an end to the exchange.
    if (mode == Mode::kInSetupTwice) {
      co_await ex.JSON(200, Status("in_setup", nonce));
      co_return;
    }
    // Verify the signature with the key the peer id names.
    auto peer = p2p::PeerId::Parse(std::string(c.body.at("peer_id").as_string()));
    bool ok = false;
    if (peer) {
      // An Ed25519 peer id contains the public key itself, so the id in the request is enough to
      // check the signature and no key has to be exchanged beforehand.
      if (auto key = peer->ExtractPublicKey()) {
        auto sig = Base64Decode(std::string(c.body.at("signed_nonce").as_string()));
        auto v = key->Verify(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(nonce.data()),
                                                           nonce.size()),
                             sig);
        // Two things must hold: the verification ran without an error, and its verdict was that
        // the signature matches.
        ok = v && *v;
      }
    }
    if (!ok) {
      co_await ex.String(401, "bad signature");
      co_return;
    }
    {
      std::lock_guard l(mu_);
      ++verified_;
    }
    // Waiters wake before the "complete" answer is sent. A test that returns from WaitVerified
    // knows what the proxy has seen, not that the agent already regards itself as registered;
    // WaitTellRegistered is the call for that.
    cv_.notify_all();
    co_await ex.JSON(200, Status("complete", ""));
  }

  asio::any_io_executor ex_;
  p2p::HostPtr host_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<p2p::StreamListener> listener_;
  // Guards calls_ and verified_. The condition variable announces changes of verified_ only, so
  // nothing can wait on a new entry in calls_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  int verified_ = 0;
};

// Gives each test its own directory for the agent's root and log, plus the executor its hosts run
// on. Proxies and agents are locals of the test bodies, so they are gone before TearDown deletes
// the directory and before io_ is destroyed.
class AgentRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel processes out of
    // each other's directories. Process ids get reused, hence the remove_all before the directory
    // is made.
    dir_ = fs::temp_directory_path() / fs::path("agent-runtime-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The private key is read from a fixed test file, so agents made from this configuration have
  // the same peer id in every run. The given proxies are the ones the agent dials; tests that only
  // set up logging pass none.
  Config MakeConfig(std::vector<AddrInfo> proxies) {
    Config c;
    c.id = 77;
    c.root = (dir_ / "root").string();
    c.permission_set = "read_write";
    c.private_key_str = ReadFile(fs::path(NORVANE_SOURCE_DIR) / "tests/config/testdata/ed25519_seed07_openssh.key");
    c.subdomain = "acme";
    c.environment = Environment::kDevelopment;
    c.development.environment_str = "development";
    c.log_level = "debug";
    c.log_file = (dir_ / "agent.log").string();
    c.development.custom_addrinfo = std::move(proxies);
    return c;
  }
  // An agent of this proxy that listens on its public addresses at port.
  Config ListenerConfig(const FakeProxy& proxy, std::uint16_t port) {
    Config c = MakeConfig({proxy.Info()});
    c.development.allow_public_listeners = true;
    c.development.public_listener_port = port;
    return c;
  }
  // Limits short enough for failing paths to end quickly. The 300 ms deadline also appears in an
  // error text that LostBeforeFirstRegistrationEndsAtTheFirstConnectionDeadline expects, so the
  // two have to change together.
  AgentOptions Fast() {
    AgentOptions o;
    o.version_check_url = "";
    o.backoff_step = std::chrono::milliseconds(5);
    o.first_connection_deadline = std::chrono::milliseconds(300);
    o.network_threads = 2;
    // Listener mode maps ports on the NAT: no gateway here (tests stay off
    // the real network).
    o.port_mapping = [](p2p::PortMapperOptions& m) {
      m.discover = [] { return utils::Result<p2p::NatGatewayPtr>(utils::Fail("no gateway in tests")); };
    };
    return o;
  }
  std::string Log() { return ReadFile(dir_ / "agent.log"); }

  p2p::testing::IoRunner io_;
  fs::path dir_;
};

// Follows one whole registration, then a second one after the proxy has closed the connection.
TEST_F(AgentRuntime, RegistersWithTheSignedNonceAndRegistersAgainAfterADrop) {
  FakeProxy proxy(io_.Ex());
  Agent a(MakeConfig({proxy.Info()}), Fast());
  ASSERT_TRUE(a.Init(utils::Context()));
  ASSERT_TRUE(a.WaitTellRegistered(utils::Context()));
  EXPECT_EQ(a.DownstreamPeer(), proxy.Info().id);

  auto calls = proxy.Calls();
  // One unsigned call that fetches the nonce and one that returns it signed.
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> keys;
  // A boost::json object keeps its members in the order they were parsed, so the comparison pins
  // the order of the fields on the wire as well as their names.
  for (auto& kv : calls[0].body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peer_id", "id", "agent_version", "agent_hostname", "agent_platform",
                                             "root", "permission_set"}));
  EXPECT_EQ(calls[0].body.at("id").as_int64(), 77);
  EXPECT_EQ(calls[0].body.at("permission_set").as_string(), "read_write");
  EXPECT_FALSE(calls[0].body.contains("signed_nonce"));
  EXPECT_TRUE(calls[1].body.contains("signed_nonce"));
  EXPECT_TRUE(calls[0].user_agent.starts_with("agent-server/2.0.")) << calls[0].user_agent;

  // The proxy drops the agent: it dials again and registers anew.
  proxy.DropAgents();
  // Waiting for the second verified registration comes first, as the calls below are complete only
  // then. Four calls are two registrations of two calls each; a further attempt in between would
  // make it more.
  proxy.WaitVerified(2);
  EXPECT_EQ(proxy.Calls().size(), 4u);
  EXPECT_NE(Log().find("Disconnected from Norvane Agent Proxy"), std::string::npos);
}

TEST_F(AgentRuntime, RefusedRegistrationEndsTheAgentWithItsCause) {
  struct Case {
    Mode mode;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {Mode::kForbidden, {"failed to register agent with API\nagent unknown\nfailed to register agent with API - 403 "
                          "Forbidden - libp2p://"}},
      {Mode::kNotJSON, {"failed to register agent with API\n<html>oops</html>\n"}},
      {Mode::kError, {"failed to register agent with API\nagent disabled"}},
      {Mode::kInSetupTwice, {"failed to register agent with API\nunexpected status - in_setup"}},
      {Mode::kNonceLikeNoise, {"failed to register agent with API\nrefusing to sign a nonce shaped like a libp2p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Each case gets a new proxy and a new agent, so no connection or registration carries over
    // from the case before.
    FakeProxy proxy(io_.Ex());
    proxy.mode = c.mode;
    Agent a(MakeConfig({proxy.Info()}), Fast());
    // Init succeeds in every case, because it is the connection that it needs and not the
    // registration. The refusal comes out of Run.
    ASSERT_TRUE(a.Init(utils::Context()));
    auto r = a.Run(utils::Context());
    ASSERT_FALSE(r);
    for (auto& t : c.texts) EXPECT_NE(r.error().Message().find(t), std::string::npos) << r.error().Message();
    EXPECT_FALSE(a.Registered());
    EXPECT_TRUE(a.Host()->ConnsToPeer(proxy.Info().id).empty()) << "the proxy connection is closed";
  }
}

// A port free on the wildcard address the listening agent binds: a port free
// on loopback alone may still be held elsewhere (a connection in TIME_WAIT).
std::uint16_t FreeWildcardPort() {
  asio::io_context probe;
  // Port 0 makes the kernel pick a free one. The acceptor closes on return, so that the agent
  // itself can bind the port.
  asio::ip::tcp::acceptor free(probe, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  return free.local_endpoint().port();
}

// The development listener announces the wildcard address and the host
// name's own addresses on one port; where the host name resolves to an IPv4
// address (127.0.1.1 on Debian, 127.0.0.1 here) binding both failed with
// "address already in use". The wildcard takes them all.
TEST_F(AgentRuntime, PublicListenersOpenOnceOnTheirPort) {
  FakeProxy proxy(io_.Ex());
  asio::io_context probe;
  const auto port = FreeWildcardPort();
  Agent a(ListenerConfig(proxy, port), Fast());
  auto r = a.Init(utils::Context());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(a.WaitTellRegistered(utils::Context()));
  // The wildcard listener answers on loopback.
  asio::ip::tcp::socket s(probe);
  boost::system::error_code ec;
  // A synchronous connect does its work in the calling thread, so nobody has to run probe's event
  // loop.
  s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// What the host listens on for the listener mode's addresses: UDP ones are
// served by QUIC v1 on their port (they were announced and never opened),
// the wildcard covers its port's IPv4 TCP addresses, duplicates bind once.
TEST(ListenAddresses, UdpIsServedByQuicAndEachAddressBindsOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    // Compared as a whole, so the order of the addresses counts too.
    std::vector<std::string> want;  // empty with bad: an error
    bool bad = false;
  };
  const Case cases[] = {
      {"host name and public_listener",
       {"/ip4/0.0.0.0/tcp/8801", "/ip4/127.0.1.1/tcp/8801", "/ip6/::1/tcp/8801", "/ip4/127.0.0.1/tcp/8801",
        "/ip4/127.0.1.1/udp/8801", "/ip6/::1/udp/8801", "/ip4/127.0.0.1/udp/8801"},
       {"/ip4/0.0.0.0/tcp/8801", "/ip6/::1/tcp/8801", "/ip4/127.0.1.1/udp/8801/quic-v1",
        "/ip6/::1/udp/8801/quic-v1", "/ip4/127.0.0.1/udp/8801/quic-v1"}},
      {"public_listener equal to a resolved address",
       {"/ip4/0.0.0.0/tcp/4001", "/ip4/10.0.0.5/udp/4001", "/ip4/10.0.0.5/udp/4001"},
       {"/ip4/0.0.0.0/tcp/4001", "/ip4/10.0.0.5/udp/4001/quic-v1"}},
      {"a TCP address on another port than the wildcard's",
       {"/ip4/0.0.0.0/tcp/4001", "/ip4/10.0.0.5/tcp/4002"},
       {"/ip4/0.0.0.0/tcp/4001", "/ip4/10.0.0.5/tcp/4002"}},
      {"neither TCP nor UDP", {"/ip4/10.0.0.5"}, {}, true},
      {"not an address", {"/ip4/999.0.0.1/tcp/1"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ListenMultiaddrs(c.in);
    if (c.bad) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> texts;
    for (auto& m : *got) texts.push_back(m.ToString());
    EXPECT_EQ(texts, c.want);
  }
}

// Listening on public addresses, the agent serves HTTP only to the proxies
// it expects; a stranger that dials the listener is connected (identify and
// ping still answer) but its "/libp2p-http" streams are reset unread.
TEST_F(AgentRuntime, ListenerServesHttpOnlyToTheExpectedProxies) {
  FakeProxy proxy(io_.Ex());
  const auto port = FreeWildcardPort();
  Config c = ListenerConfig(proxy, port);
  // Worked out here because c is moved into the agent on the next line.
  auto agent_id = p2p::PeerId::FromPublicKey(c.GetPrivateKey()->PublicKey());
  Agent a(std::move(c), Fast());
  auto [run_ctx, stop] = utils::Context::WithCancel({});
  ASSERT_TRUE(a.Init(run_ctx));
  ASSERT_TRUE(a.WaitTellRegistered(utils::Context()));
  // Run keeps its thread until run_ctx ends, so it gets one of its own while the test talks to the
  // agent.
  std::thread serving([&a, ctx = run_ctx] { (void)a.Run(ctx); });

  auto ask = [this](p2p::HostPtr from, p2p::PeerId to) {
    // The coroutine takes host and peer as parameters because those are copied into its frame.
    // Captures would stay in the lambda object, which the coroutine does not keep alive.
    return io_.Run([](p2p::HostPtr h, p2p::PeerId peer) -> asio::awaitable<utils::Result<std::string>> {
      // Only a peer id is given, no address, so a connection must exist beforehand: the proxy uses
      // the one the agent made, and the stranger has to call Connect first.
      auto s = co_await p2p::DialHttpStream(*h, peer);
      if (!s) co_return utils::Fail(s.error());
      std::string req = "GET /ping HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
      auto w = co_await (*s)->WriteAll(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
      if (!w) co_return utils::Fail(w.error());
      // The status line's start is enough: whoever answers is the HTTP server.
      std::vector<std::uint8_t> head(9);
      // Three outcomes are kept apart: a read error, a stream that ended before nine bytes had
      // come, and a full buffer. Nine is the length of "HTTP/1.1 " with its blank.
      auto full = co_await p2p::ReadFull(**s, head);
      if (!full) co_return utils::Fail(full.error());
      if (!*full) co_return utils::Fail("the stream ended before an answer");
      co_return std::string(head.begin(), head.end());
    }(std::move(from), std::move(to)));
  };
  // The expected proxy asks first with the same request, which shows that the stranger's refusal
  // below depends on who is asking.
  auto served = ask(proxy.Host(), agent_id);
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_TRUE(served->starts_with("HTTP/1.1 ")) << *served;

  auto stranger = *p2p::Host::Create(io_.Ex(), p2p::HostOptions{});
  // This must succeed: the agent turns the stranger away at the HTTP stream, not at the
  // connection.
  auto dialled = io_.Run(stranger->Connect(
      p2p::AddrInfo{agent_id, {*p2p::Multiaddr::Parse(fmt::format("/ip4/127.0.0.1/tcp/{}", port))}}, {}));
  ASSERT_TRUE(dialled) << dialled.error().Message();
  auto refused = ask(stranger, agent_id);
  // An error at any step of the request passes, as does an answer that is not HTTP. Just an HTTP
  // status line, whatever its code, fails the test.
  EXPECT_FALSE(refused && refused->starts_with("HTTP/")) << (refused ? *refused : refused.error().Message());

  // AutoNAT answers every peer as well; from loopback, under the agent's
  // rule (dial back public addresses only), with a refusal.
  auto autonat = io_.Run([](p2p::HostPtr h, p2p::PeerId peer) -> asio::awaitable<utils::Result<p2p::AutonatMessage>> {
    std::vector<std::string> protos{std::string(p2p::kAutonatProtocol)};
    auto s = co_await h->NewStream(peer, protos);
    if (!s) co_return utils::Fail(s.error());
    p2p::AutonatMessage req;
    req.type = static_cast<std::uint64_t>(p2p::AutonatType::kDial);
    // Both levels are optional, so emplace creates the dial part and then the peer inside it
    // before the fields are filled.
    auto& info = req.dial.emplace().peer.emplace();
    info.id = h->ID().Bytes();
    // A loopback address is not a public one, so the agent's rule rejects it whether or not
    // something listens there.
    info.addrs.push_back(p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001")->Bytes());
    auto frame = p2p::EncodeAutonatFrame(req);
    if (auto w = co_await (*s)->WriteAll(frame); !w) co_return utils::Fail(w.error());
    (void)co_await (*s)->CloseWrite();
    auto answer = co_await p2p::ReadToEnd(**s, p2p::kMaxAutonatMessage + 16);
    if (!answer) co_return utils::Fail(answer.error());
    co_return p2p::DecodeAutonatFrame(*answer);
  }(stranger, agent_id));
  ASSERT_TRUE(autonat) << autonat.error().Message();
  ASSERT_TRUE(autonat->dial_response);
  EXPECT_EQ(autonat->dial_response->status, static_cast<std::uint64_t>(p2p::AutonatStatus::kDialRefused));
  stranger->Close();
  // Run returns once its context has ended, so the join would wait forever if it came before this.
  stop();
  serving.join();
}

// The proxy takes the first call and then closes its host, so the agent was connected but never
// registered and every further dial fails. Run must then give up at the deadline instead of
// retrying without end.
TEST_F(AgentRuntime, LostBeforeFirstRegistrationEndsAtTheFirstConnectionDeadline) {
  FakeProxy proxy(io_.Ex());
  proxy.mode = Mode::kVanish;
  Agent a(MakeConfig({proxy.Info()}), Fast());
  ASSERT_TRUE(a.Init(utils::Context()));
  auto r = a.Run(utils::Context());
  ASSERT_FALSE(r);
  // The 300ms comes from first_connection_deadline in Fast().
  EXPECT_TRUE(r.error().Message().starts_with("failed to make connection to agent proxy server after 300ms\n"))
      << r.error().Message();
  EXPECT_NE(Log().find("\"msg\":\"Proxy lookup\""), std::string::npos);
}

// A drop that lands after the retry loop's dial succeeded but before the
// loop let go of its flag found "a loop is running" and was never redialled.
TEST_F(AgentRuntime, DropJustAfterTheRetryLoopsDialIsRedialled) {
  FakeProxy proxy(io_.Ex());
  // mu guards disconnects and verified_at_hook. These locals are captured by reference in the hook
  // and the disconnect handler, so they are declared before the agent and outlive it.
  std::mutex mu;
  std::condition_variable cv;
  int disconnects = 0;
  // Stays at -1 until the hook has finished; a count of verified registrations is never negative,
  // so the test can wait for zero or more.
  int verified_at_hook = -1;
  std::atomic<bool> hooked{false};
  AgentOptions o = Fast();
  // The hook may hold the loop for up to twenty seconds, far beyond the 300 ms of Fast().
  o.first_connection_deadline = std::chrono::seconds(30);
  o.after_retry_connect = [&] {
    // exchange returns the earlier value, so only the first call goes on. Later dials, including
    // the one this test waits for, pass without another drop.
    if (hooked.exchange(true)) return;
    // Drop the connection the loop has just made, and hold the loop here
    // until the agent has seen the drop.
    // The new connection registers first (the second verified one).
    proxy.WaitVerifiedFor(2, std::chrono::seconds(10));
    std::unique_lock l(mu);
    // The count is taken under the lock and before the drop. The disconnect handler needs the same
    // lock to raise it, which it gets only when wait_for lets go, so the notice cannot slip by
    // unseen.
    int seen = disconnects;
    proxy.DropAgents();
    cv.wait_for(l, std::chrono::seconds(10), [&] { return disconnects > seen; });
    // Read after the drop, as the base for what follows. Normally the first registration makes 1
    // and the loop's dial makes 2, so the base is 2 and the test waits for 3.
    verified_at_hook = proxy.Verified();
    cv.notify_all();
  };
  Agent a(MakeConfig({proxy.Info()}), o);
  ASSERT_TRUE(a.Init(utils::Context()));
  ASSERT_TRUE(a.WaitTellRegistered(utils::Context()));
  // Registered after the agent's own handlers, so it runs after them.
  auto handle = a.Host()->Notify(nullptr, [&](const p2p::ConnectionInfo&) {
    std::lock_guard l(mu);
    ++disconnects;
    cv.notify_all();
  });
  // This first drop sets the retry loop going. Its successful dial then calls the hook, which
  // makes the second drop, the one under test.
  proxy.DropAgents();
  int base = -1;
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return verified_at_hook >= 0; }));
    base = verified_at_hook;
  }
  // After the hook's drop, a verified registration can only come from a dial
  // made once the loop had ended.
  bool again = proxy.WaitVerifiedFor(base + 1, std::chrono::seconds(10));
  a.Host()->StopNotify(handle);
  EXPECT_TRUE(hooked.load());
  EXPECT_TRUE(again) << "the agent never dialled again after the drop";
  EXPECT_FALSE(a.Host()->Peers().empty());
}

// Start-up dialled every address with the host's own limits (15 s for a
// peer that takes the TCP connection and never speaks), so a long address
// list held start-up for hours. The first-connection deadline bounds it.
TEST_F(AgentRuntime, StartUpDiallingEndsAtTheFirstConnectionDeadline) {
  // Never run: the acceptors only have to exist, since the listen backlog accepts connections
  // without any code of ours.
  asio::io_context silent_io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> silent;
  AddrInfo ai;
  // The key is generated and dropped at once, so no host answers to this peer id.
  ai.id = p2p::PeerId::FromPublicKey(p2p::Ed25519PrivateKey::Generate()->PublicKey());
  for (int i = 0; i < 4; ++i) {
    // The kernel completes the TCP handshake; nobody ever answers.
    silent.push_back(std::make_unique<asio::ip::tcp::acceptor>(
        silent_io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    ai.addrs.push_back(*p2p::Multiaddr::Parse(fmt::format("/ip4/127.0.0.1/tcp/{}", silent.back()->local_endpoint().port())));
  }
  Config cfg = MakeConfig({ai});
  cfg.prefer_protocol = "tcp";
  Agent a(cfg, Fast());
  auto start = std::chrono::steady_clock::now();
  auto r = a.Init(utils::Context());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(std::string(CannotConnect().Message()))) << r.error().Message();
  // Five seconds leaves ample room above the 300 ms deadline, yet is less than the 15 s that even
  // one silent address would take with the host's own limit.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(AgentRuntime, DialsPreferredTransportFirstAndNamesEveryFailure) {
  auto id_a = p2p::PeerId::FromPublicKey(p2p::Ed25519PrivateKey::Generate()->PublicKey());
  auto id_b = p2p::PeerId::FromPublicKey(p2p::Ed25519PrivateKey::Generate()->PublicKey());
  AddrInfo a;
  a.id = id_a;
  // Peer a has a QUIC and a TCP address, peer b only a QUIC one. The preference thus shows across
  // peers: with "tcp" a's TCP address comes before b's, with "udp" it comes after, although a is
  // listed first.
  a.addrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/udp/9/quic-v1"), *p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/9")};
  AddrInfo b;
  b.id = id_b;
  b.addrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/udp/10/quic-v1")};
  for (std::string pref : {"tcp", "udp"}) {
    SCOPED_TRACE(pref);
    Config cfg = MakeConfig({a, b});
    cfg.prefer_protocol = pref;
    // The log is searched for the order of attempts, so lines from the previous round must not be
    // in it.
    fs::remove(dir_ / "agent.log");
    Agent agent(cfg, Fast());
    auto r = agent.Init(utils::Context());
    ASSERT_FALSE(r);
    std::string text = r.error().Message();
    EXPECT_TRUE(text.starts_with(std::string(CannotConnect().Message()) +
                                 "\nfailed to connect to any https://acme.dev.norvane.example agent proxy servers\n"))
        << text;
    // Each entry has a single address in its brackets: a peer's addresses are dialled and reported
    // one at a time, not as a group.
    for (auto& key : {fmt::format("{}: [/ip4/127.0.0.1/udp/9/quic-v1]", id_a.ToString()),
                      fmt::format("{}: [/ip4/127.0.0.1/tcp/9]", id_a.ToString()),
                      fmt::format("{}: [/ip4/127.0.0.1/udp/10/quic-v1]", id_b.ToString())}) {
      EXPECT_NE(Log().find("\"msg\":\"failed to connect to downstream agent proxy\",\"address\":\"{" + key + "}\""),
                std::string::npos)
          << key;
    }
    // The order of the attempts.
    std::string log = Log();
    auto tcp = log.find("\"msg\":\"connecting to downstream agent proxy\",\"address\":\"{" + id_a.ToString() +
                        ": [/ip4/127.0.0.1/tcp/9]");
    auto udp10 = log.find("\"msg\":\"connecting to downstream agent proxy\",\"address\":\"{" + id_b.ToString());
    // npos is the largest value of its type, so a missing line would otherwise pass for one that
    // comes last.
    ASSERT_NE(tcp, std::string::npos);
    ASSERT_NE(udp10, std::string::npos);
    // Checks both directions at once: TCP first when it is preferred, and not first when it isn't.
    EXPECT_EQ(pref == "tcp", tcp < udp10);
  }
}

TEST_F(AgentRuntime, LogLevelsAndTheTerminalCopyOfStatusLines) {
  // An empty level is accepted and case does not matter. "warning" and "fatal" are unknown names,
  // while "info+2" gets a different error text from those two.
  const std::vector<std::pair<std::string, std::string>> levels = {
      {"", ""},
      {"DEBUG", ""},
      {"Warn", ""},
      {"error", ""},
      {"warning", "slog: level string \"warning\": unknown name"},
      {"fatal", "slog: level string \"fatal\": unknown name"},
      {"info+2", "unrecognized level: \"info+2\""},
  };
  for (const auto& [level, err] : levels) {
    Config cfg = MakeConfig({});
    cfg.log_level = level;
    // LoggerSetup is called without Init, so no proxy is needed.
    Agent a(cfg, Fast());
    auto r = a.LoggerSetup();
    EXPECT_EQ(r.has_value(), err.empty()) << level;
    if (!r) {
      EXPECT_EQ(r.error().Message(), err);
    }
  }
  // Status lines reach the terminal too, except in development (and when the
  // log itself goes to standard output).
  for (auto env : {Environment::kProduction, Environment::kDevelopment}) {
    Config cfg = MakeConfig({});
    cfg.environment = env;
    auto term = std::make_shared<utils::log::SafeBuffer>();
    AgentOptions o = Fast();
    o.stdout_writer = term;
    Agent a(cfg, o);
    ASSERT_TRUE(a.LoggerSetup());
    a.LogStdout("Successfully connected to Norvane Agent Proxy");
    // The terminal gets the bare message and a newline, whereas the log file gets a JSON record
    // with level and message.
    EXPECT_EQ(term->String(), env == Environment::kProduction ? "Successfully connected to Norvane Agent Proxy\n" : "");
    EXPECT_NE(Log().find("\"level\":\"INFO\",\"msg\":\"Successfully connected to Norvane Agent Proxy\""),
              std::string::npos);
  }
}

TEST(DevLimits, NameEqualsDurationPairs) {
  AgentOptions o;
  // The empty item between the two commas is skipped, and fractions count: 1.5ms is 1500
  // microseconds.
  ASSERT_TRUE(ApplyDevLimits("first_connection_deadline=3s,registration_timeout=500ms,,backoff_step=1.5ms", o));
  EXPECT_EQ(o.first_connection_deadline, std::chrono::seconds(3));
  EXPECT_EQ(o.registration_timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(o.backoff_step, std::chrono::microseconds(1500));
  EXPECT_EQ(o.backoff_max, std::chrono::seconds(30)) << "untouched";
  EXPECT_FALSE(o.port_mapping) << "untouched";
  AgentOptions off;
  ASSERT_TRUE(ApplyDevLimits("port_mapping=off,backoff_step=1s", off));
  ASSERT_TRUE(off.port_mapping);
  p2p::PortMapperOptions mapper;
  // Switching port mapping off does not set a flag in AgentOptions. It installs a callback that
  // edits the mapper's options, so the test has to call it to see the effect.
  off.port_mapping(mapper);
  EXPECT_FALSE(mapper.use_upnp || mapper.use_natpmp);
  // Zero is refused along with text that is no duration, and each message quotes the offending
  // name or value.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"port_mapping=maybe", "NORVANE_DEV_LIMITS: port_mapping: \"on\" or \"off\", not \"maybe\""},
      {"bogus=1s", "NORVANE_DEV_LIMITS: unknown limit \"bogus\""},
      {"backoff_step=0s", "NORVANE_DEV_LIMITS: backoff_step: not a positive duration: \"0s\""},
      {"backoff_step=fast", "NORVANE_DEV_LIMITS: backoff_step: not a positive duration: \"fast\""},
      {"backoff_step", "NORVANE_DEV_LIMITS: \"backoff_step\" is not name=duration"},
  };
  for (const auto& [text, want] : bad) {
    AgentOptions x;
    auto r = ApplyDevLimits(text, x);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(DevelopmentSettings, TheConfiguredProxyPeerIdCountsInDevelopmentOnly) {
  const std::string mine = "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7";
  for (auto env : {Environment::kDevelopment, Environment::kProduction}) {
    Config c;
    c.environment = env;
    c.development.proxy_peer_id = mine;
    auto id = c.DownstreamPeerID();
    ASSERT_TRUE(id);
    // The two sides are equal in both rounds: in development the configured id is used, in
    // production it must not be.
    EXPECT_EQ(id->ToString() == mine, env == Environment::kDevelopment);
    EXPECT_EQ(id->ToString(), env == Environment::kDevelopment ? mine : std::string(SettingsFor(env).proxy_peer_id));
  }
}

TEST(Nonce, OnlyWhatANonceCanBeIsSigned) {
  struct Case {
    std::string nonce;
    bool ok;
  };
  // The agent signs nonces with its identity key, so a nonce must not be something whose signature
  // has a meaning elsewhere. The libp2p prefixes belong to handshakes, and two parts joined by a
  // dot are what a JWT signature covers; "version.1" is refused as well. The length limit lies
  // between 1024 and 1025 characters. The last case gives its length of 7 explicitly, as the
  // string would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"3f9a0c1e-77b2-4c55-9d0e-2a1b3c4d5e6f", true},
      {"", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {"noise-libp2p-static-key:\x01\x02", false},
      {"libp2p-tls-handshake:abc", false},
      {"eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ4In0", false},
      // A header that starts with a blank (" {...}") encodes as "IHsi...".
      {"IHsiYWxnIjoiRWREU0EifQ.eyJzdWIiOiJ4In0", false},
      {"version.1", false},
      {"eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ4In0.sig", false},
      {"bm9uY2UtZnJvbS10aGUtcHJveHk_-", true},  // base64url, as the proxy hands them out
      {"nonce with blanks", false},
      {"n\u00f6nce", false},
      {std::string("nonce\0x", 7), false},
  };
  // The failure text shows at most 40 characters, which keeps the two nonces of about a thousand
  // letters readable.
  for (const auto& c : cases) EXPECT_EQ(CheckNonce(c.nonce).has_value(), c.ok) << c.nonce.substr(0, 40);
}

}  // namespace
}  // namespace norvane::agent
