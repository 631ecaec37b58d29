// Two hosts of ours over loopback TCP: connecting, notifications, identify,
// streams by protocol, ping, perf, refusals and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host_test_util.hpp"
#include "p2p/host.hpp"
#include "p2p/identify.hpp"
#include "p2p/multistream.hpp"
#include "p2p/perf.hpp"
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


// Drives pairs of real hosts from the test thread, while their connection callbacks record what
// happened. A test runs one coroutine at a time to its result through io_.Run, but events arrive
// separately in a Collector, so it waits for a count before reading Items. Counts run over the
// whole test: connect and disconnect make 2, a reconnect makes 3. The flag tells which of the two
// callbacks fired, and the connection info lets a test match both events of one connection by id.
struct Event {
  bool connected;
  ConnectionInfo info;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions lo;
    // Port 0 lets the system pick a free port, so tests must take the real address from
    // ListenAddrs.
    lo.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto l = Host::Create(io_.Ex(), lo);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    auto d = Host::Create(io_.Ex(), HostOptions{});
    ASSERT_TRUE(d) << d.error().Message();
    dialer_ = *d;
    // Both hosts are watched before any test connects, so item 0 is the first connection's event.
    Watch(*listener_, listener_events_);
    Watch(*dialer_, dialer_events_);
  }
  // gtest runs this even when an assertion in SetUp failed, so either host may still be null. The
  // hosts are closed and released while io_ is still running, and before the collectors their
  // callbacks write to are destroyed.
  void TearDown() override {
    if (dialer_) dialer_->Close();
    if (listener_) listener_->Close();
    dialer_.reset();
    listener_.reset();
    io_.Stop();
  }

  // The callbacks hold a reference to the collector, which must outlive the registration. The
  // handle from Notify is dropped, so the registration lasts until the host closes.
  static void Watch(Host& h, Collector<Event>& events) {
    h.Notify([&events](const ConnectionInfo& i) { events.Add({true, i}); },
             [&events](const ConnectionInfo& i) { events.Add({false, i}); });
  }

  AddrInfo ListenerInfo() { return AddrInfo{listener_->ID(), listener_->ListenAddrs()}; }

  // Dials from dialer_ and blocks until the attempt ends. The default context is never cancelled.
  Result<ConnectionPtr> Connect(AddrInfo ai, utils::Context ctx = {}) {
    return io_.Run(dialer_->Connect(std::move(ai), ctx));
  }

  // Declared first and therefore destroyed last, after the hosts and collectors that depend on it.
  IoRunner io_;
  HostPtr listener_;
  HostPtr dialer_;
  Collector<Event> listener_events_;
  Collector<Event> dialer_events_;
};

TEST_F(HostTest, ConnectNotifiesBothSidesAndIdentifiesBothWays) {
  ASSERT_EQ(listener_->ListenAddrs().size(), 1u);
  auto conn = Connect(ListenerInfo());
  ASSERT_TRUE(conn) << conn.error().Message();

  // A successful Connect speaks for the dialling side only, so each side's event is awaited on its
  // own.
  ASSERT_TRUE(dialer_events_.WaitCount(1));
  ASSERT_TRUE(listener_events_.WaitCount(1));
  auto out = dialer_events_.Items()[0];
  auto in = listener_events_.Items()[0];
  EXPECT_TRUE(out.connected);
  EXPECT_EQ(out.info.direction, Direction::kOutbound);
  EXPECT_EQ(out.info.remote_peer, listener_->ID());
  EXPECT_EQ(out.info.remote_addr, listener_->ListenAddrs()[0]);
  EXPECT_EQ(out.info.security, "/noise");
  EXPECT_EQ(out.info.muxer, "/yamux/1.0.0");
  EXPECT_EQ(out.info.transport, "tcp");
  EXPECT_EQ(DirectionName(out.info.direction), "outbound");
  EXPECT_TRUE(in.connected);
  EXPECT_EQ(in.info.direction, Direction::kInbound);
  EXPECT_EQ(in.info.remote_peer, dialer_->ID());
  // Loopback translates no addresses, so the listener sees exactly the dialer's local address.
  EXPECT_EQ(in.info.remote_addr, out.info.local_addr);

  EXPECT_EQ(dialer_->Peers(), std::vector<PeerId>{listener_->ID()});
  EXPECT_EQ(listener_->Peers(), std::vector<PeerId>{dialer_->ID()});

  // Connecting again reuses the connection.
  auto again = Connect(ListenerInfo());
  ASSERT_TRUE(again);
  // An equal id proves reuse; a second connection to the same peer would carry its own.
  EXPECT_EQ((*again)->Info().id, (*conn)->Info().id);

  for (auto [self, other] : {std::pair{dialer_, listener_}, std::pair{listener_, dialer_}}) {
    // Identify may still be running when Connect returns, hence the wait of up to five seconds.
    auto info = io_.Run(self->WaitPeerInfo(other->ID(), std::chrono::milliseconds(5000)));
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->agent_version, "Norvane-Agent");
    EXPECT_EQ(info->protocol_version, "2");
    EXPECT_TRUE(std::ranges::count(info->protocols, std::string(kIdentifyProtocol)));
    EXPECT_TRUE(std::ranges::count(info->protocols, std::string(kPingProtocol)));
    ASSERT_TRUE(info->public_key.has_value());
    EXPECT_TRUE(other->ID().MatchesPublicKey(*info->public_key));
    EXPECT_EQ(info->listen_addrs, other->ListenAddrs());
  }
  // What the listener observed is where the dialer's connection came from.
  auto seen = dialer_->GetPeerInfo(listener_->ID());
  // No wait is needed here, as the loop above has already waited for this peer's info.
  ASSERT_TRUE(seen && seen->observed_addr);
  EXPECT_EQ(*seen->observed_addr, out.info.local_addr);
}

// A NAT mapping's external address goes out with identify after the listen
// addresses, once, and the dialler learns it.
TEST_F(HostTest, IdentifyAnnouncesExtraAddressesAfterTheListenAddresses) {
  auto ext = *Multiaddr::Parse("/ip4/11.22.33.44/tcp/8801");
  // The listen address is passed in again on purpose: the announced list must hold two entries,
  // not three. This happens before connecting so that the identify exchange of the new connection
  // carries it.
  listener_->SetExtraAnnouncedAddrs({ext, listener_->ListenAddrs()[0]});
  auto want = listener_->ListenAddrs();
  want.push_back(ext);
  EXPECT_EQ(listener_->AnnouncedAddrs(), want);
  ASSERT_TRUE(Connect(ListenerInfo()));
  auto info = io_.Run(dialer_->WaitPeerInfo(listener_->ID(), std::chrono::milliseconds(5000)));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->listen_addrs, want);
  listener_->SetExtraAnnouncedAddrs({});
  EXPECT_EQ(listener_->AnnouncedAddrs(), listener_->ListenAddrs());
}

TEST_F(HostTest, ClosingAPeerFiresDisconnectedOnBothSides) {
  ASSERT_TRUE(Connect(ListenerInfo()));
  ASSERT_TRUE(dialer_events_.WaitCount(1));
  ASSERT_TRUE(listener_events_.WaitCount(1));
  // Only the dialer closes; the listener has to notice by itself that the connection is gone.
  dialer_->ClosePeer(listener_->ID());
  ASSERT_TRUE(dialer_events_.WaitCount(2));
  ASSERT_TRUE(listener_events_.WaitCount(2));
  for (auto* c : {&dialer_events_, &listener_events_}) {
    auto items = c->Items();
    EXPECT_TRUE(items[0].connected);
    EXPECT_FALSE(items[1].connected);
    // The same id in both events ties the disconnection to the connection that was opened.
    EXPECT_EQ(items[0].info.id, items[1].info.id);
  }
  EXPECT_TRUE(dialer_->Peers().empty());
  EXPECT_TRUE(listener_->Peers().empty());

  // A host that closes takes its connections down with it.
  ASSERT_TRUE(Connect(ListenerInfo()));
  // Events 1 and 2 were the first connection's start and end, so this is the reconnect, and the
  // listener's closing brings the fourth.
  ASSERT_TRUE(dialer_events_.WaitCount(3));
  listener_->Close();
  ASSERT_TRUE(dialer_events_.WaitCount(4));
  EXPECT_FALSE(dialer_events_.Items()[3].connected);
  // The address comes from the reconnect's event, not from the closed host, so the dial aims at
  // the port that was really in use.
  EXPECT_FALSE(Connect(AddrInfo{listener_->ID(), {dialer_events_.Items()[2].info.remote_addr}}));
}

// Once StopNotify or Close returns, no callback of the registration runs:
// what they write to may be destroyed right after.
TEST_F(HostTest, NoNotificationAfterStopNotifyOrClose) {
  Collector<Event> stopped;
  auto h = listener_->Notify([&stopped](const ConnectionInfo& i) { stopped.Add({true, i}); },
                             [&stopped](const ConnectionInfo& i) { stopped.Add({false, i}); });
  // Ends this registration only; the one made in SetUp goes on and must still report the
  // connection below.
  listener_->StopNotify(h);
  ASSERT_TRUE(Connect(ListenerInfo()));
  // Both sides must have recorded the connection before Close, or the count of 1 checked below
  // could not tell a missed connection from a suppressed disconnection.
  ASSERT_TRUE(listener_events_.WaitCount(1));
  ASSERT_TRUE(dialer_events_.WaitCount(1));

  // The disconnection Close causes is not delivered on the closed host.
  listener_->Close();
  // The dialer's second event shows that the connection is really down, so the listener's count is
  // read after there was something to report.
  ASSERT_TRUE(dialer_events_.WaitCount(2));
  EXPECT_FALSE(dialer_events_.Items()[1].connected);
  EXPECT_EQ(listener_events_.Items().size(), 1u);
  EXPECT_TRUE(stopped.Items().empty());
}

TEST_F(HostTest, StreamsAreNegotiatedByProtocol) {
  listener_->SetStreamHandler(std::string(kEcho), Echo);
  ASSERT_TRUE(Connect(ListenerInfo()));

  // 3 MiB and 7 bytes, 3145735 in all, is far beyond yamux's initial 256 KiB stream window, so the
  // transfer completes only if windows are refilled. The 7 keeps the size off any round buffer
  // boundary.
  auto data = PatternBytes(3 * 1024 * 1024 + 7);
  auto back = io_.Run(EchoRoundTrip(*dialer_, listener_->ID(), data));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == data);

  // Many streams at once on the one connection.
  Collector<bool> many;
  for (int i = 0; i < 64; ++i) {
    // Each stream sends a pattern with its own seed, i + 1, so data that strayed between streams
    // would fail the comparison. A failed round trip is recorded as false, which lets the wait
    // reach 64 and leaves the verdict to the count of successes.
    asio::co_spawn(io_.Ex(), EchoRoundTrip(*dialer_, listener_->ID(), PatternBytes(20000, i + 1)),
                   [&many, i](std::exception_ptr, Result<std::vector<std::uint8_t>> r) {
                     many.Add(r && *r == PatternBytes(20000, i + 1));
                   });
  }
  ASSERT_TRUE(many.WaitCount(64, std::chrono::milliseconds(30000)));
  EXPECT_EQ(std::ranges::count(many.Items(), true), 64);
  EXPECT_EQ(dialer_->ConnsToPeer(listener_->ID()).size(), 1u);

  // The stream's ends are named by peer ids.
  Collector<std::vector<std::string>> seen;
  listener_->SetStreamHandler("/test/who/1.0.0", [&seen](StreamPtr s) -> asio::awaitable<void> {
    // This runs on the listener, so the local address is the listener's id and the remote one the
    // dialer's.
    seen.Add({s->LocalAddress(), s->RemoteAddress(), s->Network(), s->Protocol()});
    (void)co_await s->CloseWrite();
  });
  auto who = io_.Run(dialer_->NewStream(listener_->ID(), {"/test/who/1.0.0"}));
  ASSERT_TRUE(who) << who.error().Message();
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_EQ(seen.Items()[0], (std::vector<std::string>{listener_->ID().ToString(), dialer_->ID().ToString(),
                                                        "libp2p", "/test/who/1.0.0"}));
  EXPECT_EQ((*who)->RemoteAddress(), listener_->ID().ToString());

  // Unknown protocols are refused; a removed handler is unknown.
  auto none = io_.Run(dialer_->NewStream(listener_->ID(), {"/nothing/here"}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ProtocolNotSupportedError())) << none.error().Message();
  // Removal must show in both places: negotiation refuses the protocol, and the host no longer
  // lists it.
  listener_->RemoveStreamHandler(kEcho);
  EXPECT_FALSE(io_.Run(dialer_->NewStream(listener_->ID(), {std::string(kEcho)})));
  EXPECT_FALSE(std::ranges::count(listener_->Protocols(), std::string(kEcho)));
}

TEST_F(HostTest, PingAndPerf) {
  ASSERT_TRUE(Connect(ListenerInfo()));
  auto rtt = io_.Run(Ping(*dialer_, listener_->ID(), 3));
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_GT(rtt->count(), 0);
  // And the other way round, over the same connection.
  auto back = io_.Run(Ping(*listener_, dialer_->ID()));
  ASSERT_TRUE(back) << back.error().Message();

  // Perf is off unless asked for.
  EXPECT_FALSE(io_.Run(RunPerf(*dialer_, listener_->ID(), 10, 10)));
  EnablePerf(*listener_);
  // Uploads 1 << 20 = 1048576 bytes and asks for 5 << 20 = 5242880 back. The two sizes differ so
  // that swapped counters would show.
  auto r = io_.Run(RunPerf(*dialer_, listener_->ID(), 1 << 20, 5 << 20));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->uploaded, 1u << 20);
  EXPECT_EQ(r->downloaded, 5u << 20);
  // The total time includes the upload, so it can equal the upload time but not be less.
  EXPECT_GE(r->total_time, r->upload_time);
}

TEST_F(HostTest, RefusesAPeerThatIsNotTheOneExpected) {
  auto other = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(other);
  auto wrong = PeerId::FromPublicKey(other->PublicKey());
  // The address is good and leads to the listener, but the expected id belongs to a different key,
  // so the mismatch shows only once the listener has proved its identity.
  auto r = Connect(AddrInfo{wrong, listener_->ListenAddrs()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(wrong.ToString()), std::string::npos) << r.error().Message();
  EXPECT_TRUE(dialer_->Peers().empty());
  // The refused connection must never surface as a notification.
  EXPECT_TRUE(dialer_events_.Items().empty());

  // An address that names another peer is refused before dialling.
  auto addr = listener_->ListenAddrs()[0].Encapsulate(Multiaddr::FromPeerId(listener_->ID()));
  auto r2 = Connect(AddrInfo{wrong, {addr}});
  ASSERT_FALSE(r2);
  // The wording tells this refusal apart from the one above, where the listener had to be reached
  // first.
  EXPECT_NE(r2.error().Message().find("another peer"), std::string::npos) << r2.error().Message();
}

TEST_F(HostTest, DialFailuresListEveryAddress) {
  // A port nobody listens on: bind one, note it, close it.
  HostOptions po;
  // Binding port 0 yields a port that was free a moment ago; once the probe is closed, a dial to
  // it should be refused.
  po.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto probe = Host::Create(io_.Ex(), po);
  ASSERT_TRUE(probe);
  // Copied out before the probe is closed and released.
  auto dead = (*probe)->ListenAddrs()[0];
  (*probe)->Close();
  probe->reset();

  // Draft QUIC (not v1) has no transport here.
  auto udp = *Multiaddr::Parse("/ip4/127.0.0.1/udp/4001/quic");
  auto r = Connect(AddrInfo{listener_->ID(), {dead, udp}});
  ASSERT_FALSE(r);
  const auto msg = r.error().Message();
  EXPECT_NE(msg.find("failed to dial " + listener_->ID().ToString()), std::string::npos) << msg;
  EXPECT_NE(msg.find(dead.ToString()), std::string::npos) << msg;
  // The error gives each address with its own reason, so an address without a transport is listed,
  // not silently dropped.
  EXPECT_NE(msg.find(udp.ToString() + ": no transport"), std::string::npos) << msg;

  // Addresses are tried in order: a good one after a dead one works.
  auto ok = Connect(AddrInfo{listener_->ID(), {dead, listener_->ListenAddrs()[0]}});
  EXPECT_TRUE(ok) << ok.error().Message();

  // An ended context stops the dial.
  dialer_->ClosePeer(listener_->ID());
  // The connection was closed just above because Connect would otherwise return the existing one
  // without dialling, and the cancelled context would go untested.
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context());
  cancel();
  auto c = Connect(ListenerInfo(), ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(utils::Canceled())) << c.error().Message();
}

TEST_F(HostTest, NewStreamRedialsAKnownPeer) {
  listener_->SetStreamHandler(std::string(kEcho), Echo);
  ASSERT_TRUE(Connect(ListenerInfo()));
  dialer_->ClosePeer(listener_->ID());
  // Waits until the old connection is gone, so the round trip below cannot run over it.
  ASSERT_TRUE(dialer_events_.WaitCount(2));
  // Only the peer id is passed, so the host must redial with an address it kept from the first
  // Connect.
  auto back = io_.Run(EchoRoundTrip(*dialer_, listener_->ID(), PatternBytes(100)));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(dialer_->Peers().size(), 1u);

  // A peer never met cannot be reached.
  auto other = Ed25519PrivateKey::Generate();
  // No address was ever learned for this id, so there is nothing to dial.
  auto r = io_.Run(dialer_->NewStream(PeerId::FromPublicKey(other->PublicKey()), {std::string(kEcho)}));
  EXPECT_FALSE(r);
}

TEST_F(HostTest, InboundConnectionsAreCapped) {
  HostOptions lo;
  lo.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  lo.max_inbound_connections = 1;
  auto capped = Host::Create(io_.Ex(), lo);
  ASSERT_TRUE(capped);
  AddrInfo target{(*capped)->ID(), (*capped)->ListenAddrs()};
  auto first = io_.Run(dialer_->Connect(target, {}));
  ASSERT_TRUE(first) << first.error().Message();
  // A separate host is needed for the second attempt, as dialer_ would just reuse the connection
  // it has.
  auto other = Host::Create(io_.Ex(), HostOptions{});
  ASSERT_TRUE(other);
  auto second = io_.Run((*other)->Connect(target, {}));
  // The cap must reach the refused side as a failed Connect.
  EXPECT_FALSE(second);
  // Room again once the first one is gone.
  dialer_->ClosePeer((*capped)->ID());
  ASSERT_TRUE(dialer_events_.WaitCount(2));
  // The dialer's event does not prove that the capped host has freed its slot, and no collector
  // watches that host. Its peer list is polled instead, at most 100 times 10 ms, about one second.
  for (int i = 0; i < 100 && !(*capped)->Peers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto third = io_.Run((*other)->Connect(target, {}));
  EXPECT_TRUE(third) << third.error().Message();
  (*other)->Close();
  (*capped)->Close();
}

}  // namespace
}  // namespace norvane::p2p
