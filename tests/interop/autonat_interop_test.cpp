// Our AutoNAT service against js-libp2p's AutoNAT client (@libp2p/autonat in
// tools/testpeer): the client's verdict on an address we can dial back (over
// TCP and QUIC) and on one we cannot, and our refusals as js decodes them
// (another IP, another peer's id, an oversized frame, the per-peer limit).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../p2p/host_test_util.hpp"
#include "js_peer.hpp"
#include "p2p/autonat.hpp"
#include "p2p/host.hpp"

namespace norvane::interop {
namespace {

namespace json = boost::json;
using p2p::testing::IoRunner;


TEST(AutonatInteropTest, JsClientVerdictsAndOurRefusals) {
  if (auto why = JsPeerUnavailableReason(); !why.empty()) GTEST_SKIP() << "interop skipped: " << why;
  std::string err;
  auto js = JsPeer::Start({"--listen", "/ip4/127.0.0.1/udp/0/quic-v1", "--autonat"}, &err);
  ASSERT_TRUE(js) << "js peer: " << err;
  std::string js_tcp, js_quic;
  for (const auto& a : js->Addrs()) {
    auto ma = *p2p::Multiaddr::Parse(a);
    (ma.HasProtocol(p2p::proto::kQuicV1) ? js_quic : js_tcp) = ma.SplitP2P().first.ToString();
  }
  ASSERT_FALSE(js_tcp.empty());
  ASSERT_FALSE(js_quic.empty());

  IoRunner io;
  p2p::HostOptions o;
  o.listen_addrs = {*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = p2p::Host::Create(io.Ex(), o);
  ASSERT_TRUE(h) << h.error().Message();
  auto host = *h;
  p2p::AutonatOptions ao;
  ao.policy.allow_loopback = true;  // everything here is on 127.0.0.1
  ao.limits.per_peer_per_interval = 4;
  p2p::AutonatService::Register(host, ao);
  // A port nobody listens on: a host that listened there and is gone.
  std::string closed;
  {
    auto gone = p2p::Host::Create(io.Ex(), o);
    ASSERT_TRUE(gone);
    closed = (*gone)->ListenAddrs()[0].ToString();
    (*gone)->Close();
  }

  const std::string ours = host->ID().ToString();
  auto dial = js->Call({{"cmd", "dial"}, {"addr", host->ListenAddrs()[0].ToString() + "/p2p/" + ours}});
  ASSERT_TRUE(Ok(dial)) << json::serialize(dial);

  // js's client asks us to dial back its own listen addresses: one success
  // convinces it of a listen address.
  for (const auto& addr : {js_tcp, js_quic}) {
    SCOPED_TRACE(addr);
    auto v = js->Call({{"cmd", "autonatVerify"}, {"peer", ours}, {"verify", addr}});
    ASSERT_TRUE(Ok(v)) << json::serialize(v);
    EXPECT_EQ(Str(v, "verdict"), "reachable") << json::serialize(v);
  }
  // An address nobody answers on: our E_DIAL_ERROR is the eighth failure the
  // client needs (seven stand for other servers' answers).
  auto bad = js->Call({{"cmd", "autonatVerify"}, {"peer", ours}, {"verify", closed}, {"priorFailures", 7}});
  ASSERT_TRUE(Ok(bad)) << json::serialize(bad);
  EXPECT_EQ(Str(bad, "verdict"), "unreachable") << json::serialize(bad);

  struct Case {
    const char* name;
    json::object cmd;
    std::string status;
    std::string text;
  };
  std::string oversized_hex = "812001";  // a length of 4097, then a byte
  const std::vector<Case> cases = {
      {"another ip", {{"cmd", "autonatAsk"}, {"peer", ours}, {"addrs", json::array{"/ip4/127.0.0.2/tcp/4001"}}},
       "E_DIAL_REFUSED", "no dialable addresses"},
      {"another peer's id",
       {{"cmd", "autonatAsk"}, {"peer", ours}, {"as", ours}, {"addrs", json::array{js_tcp}}},
       "E_BAD_REQUEST", "peer id mismatch"},
      {"oversized frame", {{"cmd", "autonatRaw"}, {"peer", ours}, {"hex", oversized_hex}}, "E_BAD_REQUEST",
       "message too large"},
      // The fourth dial-back for this peer in the interval, then one too many.
      {"still within the limit", {{"cmd", "autonatAsk"}, {"peer", ours}, {"addrs", json::array{js_tcp}}}, "OK", ""},
      {"over the per-peer limit", {{"cmd", "autonatAsk"}, {"peer", ours}, {"addrs", json::array{js_tcp}}},
       "E_DIAL_REFUSED", "too many dial-back requests from this peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = js->Call(c.cmd);
    ASSERT_TRUE(Ok(r)) << json::serialize(r);
    EXPECT_EQ(Str(r, "type"), "DIAL_RESPONSE") << json::serialize(r);
    EXPECT_EQ(Str(r, "status"), c.status) << json::serialize(r);
    EXPECT_EQ(Str(r, "statusText"), c.text) << json::serialize(r);
    if (c.status == "OK") {
      EXPECT_EQ(Str(r, "addr"), js_tcp);
    }
  }
  host->Close();
  js.reset();
  io.Stop();
}

}  // namespace
}  // namespace norvane::interop
