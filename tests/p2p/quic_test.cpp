// Two hosts of ours over loopback QUIC: connecting, identify, ping, streams,
// half-close and reset, a wrong peer refused, a silent UDP port, keep-alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>

#include "host_test_util.hpp"
#include "p2p/host.hpp"
#include "p2p/identify.hpp"
#include "p2p/ping.hpp"
#include "p2p/stream_util.hpp"

namespace norvane::p2p {
namespace {

namespace asio = boost::asio;
using testing::Collector;
using testing::Echo;
using testing::EchoRoundTrip;
using testing::kEcho;
using testing::IoRunner;
using testing::PatternBytes;
using utils::Result;


// Runs two hosts in one process over loopback QUIC and checks what each side observes. MakePair
// builds a listener and a dialer on one shared runner and records their connect and disconnect
// notifications in collectors. The tests drive coroutines to completion with Run, then wait on a
// collector wherever the far side learns of a change in its own time. The fixture uses default
// QUIC options, while the dead-port and keep-alive tests build their own hosts to set short
// timeouts. Hosts are closed before the runner stops.
Multiaddr QuicAny() { return *Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"); }

// The host callbacks write to the collectors through a raw pointer to this struct, so a Pair must
// keep its address and outlive the notifications. That is why it is handed out by unique_ptr.
struct Pair {
  HostPtr listener;
  HostPtr dialer;
  Collector<bool> listener_events;  // true: connected
  // A connection that came and went leaves {true, false}, so waiting for a count of 2 means
  // waiting for the close.
  Collector<bool> dialer_events;
};

// Hosts with the given QUIC options on both sides.
std::unique_ptr<Pair> MakePair(IoRunner& io, const QuicOptions& q) {
  auto p = std::make_unique<Pair>();
  HostOptions lo;
  // UDP port 0 lets the system pick a free port, so the address to dial must be read back from
  // ListenAddrs().
  lo.listen_addrs = {QuicAny()};
  lo.quic = q;
  auto l = Host::Create(io.Ex(), lo);
  EXPECT_TRUE(l) << l.error().Message();
  // EXPECT_TRUE does not leave the function, so this return keeps a failed result from being
  // dereferenced. Callers assert on the pointer.
  if (!l) return nullptr;
  p->listener = *l;
  HostOptions dopts;
  dopts.quic = q;
  p->dialer = *Host::Create(io.Ex(), dopts);
  // The callbacks capture the object's address, which stays the same when the unique_ptr moves to
  // the caller; a reference to the local p would dangle.
  auto* raw = p.get();
  p->listener->Notify([raw](const ConnectionInfo&) { raw->listener_events.Add(true); },
                      [raw](const ConnectionInfo&) { raw->listener_events.Add(false); });
  p->dialer->Notify([raw](const ConnectionInfo&) { raw->dialer_events.Add(true); },
                    [raw](const ConnectionInfo&) { raw->dialer_events.Add(false); });
  return p;
}

class QuicHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = MakePair(io_, QuicOptions{});
    ASSERT_TRUE(pair_);
  }
  // gtest calls this even when SetUp failed its assertion, and then pair_ is null.
  void TearDown() override {
    if (pair_) {
      pair_->dialer->Close();
      pair_->listener->Close();
      pair_.reset();
    }
    io_.Stop();
  }
  Host& L() { return *pair_->listener; }
  Host& D() { return *pair_->dialer; }
  AddrInfo ListenerInfo() { return AddrInfo{L().ID(), L().ListenAddrs()}; }

  // Declared before pair_, so it is destroyed after the hosts that run on it.
  IoRunner io_;
  std::unique_ptr<Pair> pair_;
};

TEST_F(QuicHostTest, ConnectsIdentifiesPingsAndCarriesStreams) {
  L().SetStreamHandler(std::string(kEcho), Echo);
  ASSERT_EQ(L().ListenAddrs().size(), 1u);
  EXPECT_TRUE(L().ListenAddrs()[0].HasProtocol(proto::kQuicV1));
  auto conn = io_.Run(D().Connect(ListenerInfo(), {}));
  ASSERT_TRUE(conn) << conn.error().Message();
  const auto& info = (*conn)->Info();
  EXPECT_EQ(info.transport, "quic-v1");
  EXPECT_EQ(info.security, "/tls/1.0.0");
  EXPECT_EQ(info.remote_peer, L().ID());
  EXPECT_EQ(info.remote_addr, L().ListenAddrs()[0]);
  EXPECT_EQ(info.direction, Direction::kOutbound);
  // Connect completes on the dialer; the listener reports the connection through its own callback,
  // so this has to wait.
  ASSERT_TRUE(pair_->listener_events.WaitCount(1));

  // Identify must work in both directions: each host learns the other's agent string and a public
  // key that matches the peer ID.
  for (auto [self, other] : {std::pair{&D(), &L()}, std::pair{&L(), &D()}}) {
    auto pi = io_.Run(self->WaitPeerInfo(other->ID(), std::chrono::milliseconds(5000)));
    ASSERT_TRUE(pi) << (self == &D() ? "dialer: " : "listener: ") << pi.error().Message();
    EXPECT_EQ(pi->agent_version, "Norvane-Agent");
    ASSERT_TRUE(pi->public_key);
    EXPECT_TRUE(other->ID().MatchesPublicKey(*pi->public_key));
  }
  auto rtt = io_.Run(Ping(D(), L().ID(), 3));
  ASSERT_TRUE(rtt) << rtt.error().Message();

  // One large stream, beyond the initial windows both ways.
  auto data = PatternBytes(8 * 1024 * 1024 + 3);
  // The size is 8 MiB plus 3 bytes, 8388611 in all, so the last piece does not fall on a
  // power-of-two boundary.
  auto back = io_.Run(EchoRoundTrip(D(), L().ID(), data));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == data);

  // Many streams at once on the one connection.
  constexpr int kStreams = 256;
  Collector<bool> many;
  for (int i = 0; i < kStreams; ++i) {
    // Each stream passes its own i + 1 and the completion handler rebuilds the pattern from the
    // same number, so the reply is compared with what that very stream sent.
    asio::co_spawn(io_.Ex(), EchoRoundTrip(D(), L().ID(), PatternBytes(20000, i + 1)),
                   [&many, i](std::exception_ptr, Result<std::vector<std::uint8_t>> r) {
                     many.Add(r && *r == PatternBytes(20000, i + 1));
                   });
  }
  // Failed round trips are counted here too; the next check requires that all 256 succeeded.
  ASSERT_TRUE(many.WaitCount(kStreams, std::chrono::milliseconds(30000)));
  EXPECT_EQ(std::ranges::count(many.Items(), true), kStreams);
  EXPECT_EQ(D().ConnsToPeer(L().ID()).size(), 1u);

  // Closing ends the connection on both sides.
  D().ClosePeer(L().ID());
  // Counts are cumulative: the connect was the first event, so the close is the second.
  ASSERT_TRUE(pair_->dialer_events.WaitCount(2));
  ASSERT_TRUE(pair_->listener_events.WaitCount(2));
  EXPECT_TRUE(D().Peers().empty());
}

TEST_F(QuicHostTest, ResetsReachTheOtherSideBothWays) {
  // The listener resets after reading one byte.
  L().SetStreamHandler("/test/reset-here", [](StreamPtr s) -> asio::awaitable<void> {
    std::uint8_t b[1];
    (void)co_await s->ReadSome(b);
    s->Reset();
  });
  // The listener reports how its read ended when the dialer resets.
  Collector<bool> read_failed;
  L().SetStreamHandler("/test/reset-there", [&read_failed](StreamPtr s) -> asio::awaitable<void> {
    // The dialer writes only 1000 bytes, so the 1 MiB limit cannot be what makes this read fail.
    auto r = co_await ReadToEnd(*s, 1 << 20);
    read_failed.Add(!r.has_value());
  });
  ASSERT_TRUE(io_.Run(D().Connect(ListenerInfo(), {})));

  // The lambda captures nothing and takes its inputs as parameters, which live in the coroutine
  // frame for as long as the coroutine runs.
  auto here = [](Host& d, PeerId p) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    std::vector<std::string> protos{"/test/reset-here"};
    auto s = co_await d.NewStream(p, std::move(protos));
    if (!s) co_return utils::Fail(s.error());
    std::uint8_t one[1] = {7};
    if (auto w = co_await (*s)->WriteAll(one); !w) co_return utils::Fail(w.error());
    co_return co_await ReadToEnd(**s, 1 << 20);
  };
  auto r = io_.Run(here(D(), L().ID()));
  EXPECT_FALSE(r) << "a reset stream must not read as a clean end";

  auto there = [](Host& d, PeerId p) -> asio::awaitable<Result<void>> {
    std::vector<std::string> protos{"/test/reset-there"};
    auto s = co_await d.NewStream(p, std::move(protos));
    if (!s) co_return utils::Fail(s.error());
    std::vector<std::uint8_t> some(1000, 1);
    if (auto w = co_await (*s)->WriteAll(some); !w) co_return w;
    (*s)->Reset();
    // Success here only says that the dialer wrote and reset; how the listener saw it arrives
    // through read_failed.
    co_return utils::Ok();
  };
  ASSERT_TRUE(io_.Run(there(D(), L().ID())));
  ASSERT_TRUE(read_failed.WaitCount(1));
  EXPECT_TRUE(read_failed.Items()[0]);
}

TEST_F(QuicHostTest, AnotherPeerAtTheAddressIsRefused) {
  // The address is right but the peer ID comes from a fresh key that the listener does not hold,
  // so only the identity check can refuse.
  auto other = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(other);
  AddrInfo wrong{PeerId::FromPublicKey(other->PublicKey()), L().ListenAddrs()};
  auto conn = io_.Run(D().Connect(std::move(wrong), {}));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("peer id mismatch"), std::string::npos) << conn.error().Message();
  EXPECT_TRUE(D().Conns().empty());
}

// A port that never answers can only time out, within the handshake limit;
// a closed one is refused at once (the kernel's ICMP report), long before
// the limit, so a blocked QUIC path falls through to TCP quickly.
TEST(QuicDial, DeadUdpPortsFailQuickly) {
  struct Case {
    const char* name;
    bool keep_socket;  // bound and silent, or closed before the dial
    // The two limits sit on either side of the 3 second bound below: 300 ms lets the timeout pass
    // it, while 30 s means a closed port passes only if it fails before the limit.
    std::chrono::milliseconds limit;
    const char* error;
  } cases[] = {
      {"silent", true, std::chrono::milliseconds(300), "timed out"},
      {"closed", false, std::chrono::seconds(30), "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoRunner io;
    std::optional<asio::ip::udp::socket> sock;
    sock.emplace(io.Io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = sock->local_endpoint().port();
    // Destroying the socket closes the port whose number was just read, leaving nothing bound to
    // it.
    if (!c.keep_socket) sock.reset();
    HostOptions o;
    o.quic.handshake_timeout = c.limit;
    auto h = Host::Create(io.Ex(), o);
    ASSERT_TRUE(h);
    auto peer = Ed25519PrivateKey::Generate();
    AddrInfo target{PeerId::FromPublicKey(peer->PublicKey()),
                    {*Multiaddr::Parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", port))}};
    auto start = std::chrono::steady_clock::now();
    auto r = io.Run((*h)->Connect(std::move(target), {}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_LT(took, std::chrono::seconds(3));
    (*h)->Close();
    io.Stop();
  }
}

TEST(QuicKeepAlive, AnIdleConnectionOutlivesTheIdleTimeout) {
  IoRunner io;
  QuicOptions with;
  // With a 150 ms interval, about four keep-alives fit into the 600 ms idle window, so a single
  // late one does not end the connection.
  with.max_idle_timeout = std::chrono::milliseconds(600);
  with.keepalive_interval = std::chrono::milliseconds(150);
  QuicOptions without = with;
  without.keepalive_interval = std::chrono::milliseconds(0);
  auto kept = MakePair(io, with);
  auto idle = MakePair(io, without);
  ASSERT_TRUE(kept && idle);
  for (auto* p : {kept.get(), idle.get()}) {
    auto c = io.Run(p->dialer->Connect(AddrInfo{p->listener->ID(), p->listener->ListenAddrs()}, {}));
    ASSERT_TRUE(c) << c.error().Message();
  }
  // The pair without keep-alive goes idle and closes: by then the other
  // pair has been quiet just as long.
  ASSERT_TRUE(idle->dialer_events.WaitCount(2, std::chrono::milliseconds(10000)));
  EXPECT_FALSE(idle->dialer_events.Items()[1]);
  // One event means only the connect was seen, with no disconnect.
  EXPECT_EQ(kept->dialer_events.Items().size(), 1u);
  EXPECT_EQ(kept->dialer->Peers(), std::vector<PeerId>{kept->listener->ID()});
  // A round trip shows that the connection still carries data and is not merely listed.
  auto rtt = io.Run(Ping(*kept->dialer, kept->listener->ID(), 1));
  EXPECT_TRUE(rtt) << rtt.error().Message();
  for (auto* p : {kept.get(), idle.get()}) {
    p->dialer->Close();
    p->listener->Close();
  }
  io.Stop();
}

}  // namespace
}  // namespace norvane::p2p
