// A listening host under load and abuse from raw clients of our own: many
// handshakes at once, silent sockets from one address, abandoned QUIC
// Initials.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <set>

#include "host_test_util.hpp"
#include "p2p/host.hpp"
#include "p2p/quic/transport.hpp"
#include "p2p/tcp_transport.hpp"
#include "p2p/upgrade.hpp"

namespace norvane::p2p {
namespace {

namespace asio = boost::asio;
using testing::Collector;
using testing::IoRunner;
using utils::Result;

class HostAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions lo;
    lo.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    auto l = Host::Create(io_.Ex(), lo);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    listener_->Notify([this](const ConnectionInfo&) { connected_.Add(true); }, nullptr);
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    listener_.reset();
    io_.Stop();
  }

  IoRunner io_;
  HostPtr listener_;
  Collector<bool> connected_;
};

// 200 peers whose sockets are all connected before any starts its
// handshake: more handshakes than run at once, far fewer connections than
// the cap. They wait for a slot; none is closed.
TEST_F(HostAbuseTest, HandshakesBeyondTheRunningSlotsWaitAndAllSucceed) {
  constexpr int kPeers = 200;
  auto key = *Ed25519PrivateKey::Generate();
  std::vector<std::unique_ptr<TcpStream>> raws;
  for (int i = 0; i < kPeers; ++i) {
    auto raw = io_.Run(TcpDial(io_.Ex(), listener_->ListenAddrs()[0], {}, std::chrono::milliseconds(5000)));
    ASSERT_TRUE(raw) << raw.error().Message();
    raws.push_back(std::move(*raw));
  }
  UpgradeOptions uo;
  uo.expected_remote = listener_->ID();
  Collector<Result<UpgradedConnection>> results;
  for (auto& raw : raws) {
    auto ex = raw->GetExecutor();
    asio::co_spawn(ex, UpgradeOutbound(std::move(raw), key, uo),
                   [&results](std::exception_ptr, Result<UpgradedConnection> r) { results.Add(std::move(r)); });
  }
  ASSERT_TRUE(results.WaitCount(kPeers, std::chrono::seconds(60)));
  int ok = 0;
  for (auto& r : results.Items()) {
    if (r) {
      ++ok;
      r->session->Close();
    } else {
      ADD_FAILURE() << r.error().Message();
    }
  }
  EXPECT_EQ(ok, kPeers);
  EXPECT_TRUE(connected_.WaitCount(kPeers));
}

// Silent sockets from one address fill that address's handshake slots but
// not everyone's: a peer from another address connects at once.
TEST_F(HostAbuseTest, SilentSocketsFromOneAddressDoNotStarveOthers) {
  asio::io_context sync;
  auto port = TcpTargetOf(listener_->ListenAddrs()[0])->port;
  asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 160; ++i) {
    asio::ip::tcp::socket s(sync);
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address("127.0.0.2"), 0});
    s.connect(target);
    silent.push_back(std::move(s));
  }
  auto dialer = *Host::Create(io_.Ex(), HostOptions{});
  auto c = io_.Run(dialer->Connect(AddrInfo{listener_->ID(), listener_->ListenAddrs()}, {}));
  EXPECT_TRUE(c) << c.error().Message();
  dialer->Close();
}

// Silent sockets queued behind running handshakes are closed once the
// handshake limit has passed since they were accepted, not since their turn
// came: 160 from one address are all gone within about one limit.
TEST(HostAbuse, QueuedSilentSocketsAreClosedAtTheLimitCountedFromAccept) {
  IoRunner io;
  HostOptions lo;
  lo.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  lo.upgrade_timeout = std::chrono::milliseconds(1000);
  auto listener = *Host::Create(io.Ex(), lo);
  auto port = TcpTargetOf(listener->ListenAddrs()[0])->port;
  asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);

  asio::io_context sync;
  constexpr int kSilent = 160;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < kSilent; ++i) {
    asio::ip::tcp::socket s(sync);
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address("127.0.0.2"), 0});
    s.connect(target);
    silent.push_back(std::move(s));
  }
  auto connected = std::chrono::steady_clock::now();
  // Each socket's read ends when the host closes it; the last end is
  // measured against the limit. Queued in turns of 16, the old way took
  // ten limits.
  int ended = 0;
  std::vector<std::uint8_t> buf(64);
  for (auto& s : silent) {
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) {
      if (ec) ++ended;
    });
  }
  sync.run_for(std::chrono::seconds(30));
  auto took = std::chrono::steady_clock::now() - connected;
  EXPECT_EQ(ended, kSilent);
  EXPECT_LT(took, 3 * lo.upgrade_timeout) << "the last silent socket was closed after "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                          << " ms";
  listener->Close();
}

// Real QUIC Initials, each from a dial that is then abandoned: a silent UDP
// socket stands in for the server and keeps the first datagram of each.
std::vector<std::vector<std::uint8_t>> CaptureInitials(IoRunner& io, int count) {
  asio::io_context sync;
  asio::ip::udp::socket sink(sync, {asio::ip::make_address("127.0.0.1"), 0});
  auto sink_addr = *Multiaddr::Parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", sink.local_endpoint().port()));
  auto key = *Ed25519PrivateKey::Generate();
  auto [ctx, cancel] = utils::Context::WithCancel({});
  for (int i = 0; i < count; ++i)
    asio::co_spawn(io.Ex(), QuicDial(io.Ex(), sink_addr, key, std::nullopt, QuicOptions{}, ctx), asio::detached);
  // A dial repeats its Initial when unanswered: keep one per connection id
  // (byte 5 is its length, the id follows).
  std::set<std::vector<std::uint8_t>> ids;
  std::vector<std::vector<std::uint8_t>> initials;
  std::vector<std::uint8_t> buf(2048);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (static_cast<int>(initials.size()) < count && std::chrono::steady_clock::now() < deadline) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    sink.non_blocking(false);
    auto n = sink.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec || n < 6 || n < 6u + buf[5]) continue;
    std::vector<std::uint8_t> id(buf.begin() + 6, buf.begin() + 6 + buf[5]);
    if (ids.insert(id).second) initials.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  cancel();
  return initials;
}

// Initials from many ports of one address, never continued, fill the
// listener's handshake table. A new client from that address still gets
// through: past the threshold it is sent a Retry, and once it returns the
// token its handshake takes a place (when the table is full, that of the
// oldest unvalidated one).
TEST(HostAbuse, AbandonedQuicInitialsDoNotLockOutANewClient) {
  struct Case {
    const char* name;
    std::size_t retry_threshold;
    std::size_t max_handshaking;
  };
  for (auto c : {Case{"retry from half the table", 8, 16}, Case{"retry only once the table is full", 16, 16}}) {
    SCOPED_TRACE(c.name);
    IoRunner io;
    HostOptions lo;
    lo.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")};
    // The abandoned handshakes stay for the whole test.
    lo.quic.handshake_timeout = std::chrono::seconds(60);
    lo.quic.retry_threshold = c.retry_threshold;
    lo.quic.max_handshaking = c.max_handshaking;
    auto listener = *Host::Create(io.Ex(), lo);

    auto initials = CaptureInitials(io, 48);
    ASSERT_EQ(initials.size(), 48u);
    asio::io_context sync;
    asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), listener->ListenAddrs()[0].UdpPort().value());
    std::vector<asio::ip::udp::socket> flood;
    for (auto& pkt : initials) {
      flood.emplace_back(sync, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      flood.back().send_to(asio::buffer(pkt), target);
    }

    HostOptions dopts;
    dopts.quic.handshake_timeout = std::chrono::seconds(5);
    auto dialer = *Host::Create(io.Ex(), dopts);
    auto conn = io.Run(dialer->Connect(AddrInfo{listener->ID(), listener->ListenAddrs()}, {}));
    EXPECT_TRUE(conn) << conn.error().Message();
    dialer->Close();
    listener->Close();
  }
}

}  // namespace
}  // namespace norvane::p2p
