// A listening host under load and abuse from raw clients of our own: many
// handshakes at once, silent sockets from one address.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "host_test_util.hpp"
#include "p2p/host.hpp"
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

}  // namespace
}  // namespace norvane::p2p
