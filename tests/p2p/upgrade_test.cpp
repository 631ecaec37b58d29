// The full upgrade (multistream /noise, Noise XX, multistream /yamux/1.0.0,
// yamux) between two in-memory endpoints.

#include <gtest/gtest.h>

#include "p2p/multistream.hpp"
#include "p2p/upgrade.hpp"
#include "pipe.hpp"
#include "test_util.hpp"

namespace norvane::p2p {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::MakePipe;
using testing::RunTest;
using testing::Spawn;

// Upgrades in-memory connections once to success and three times to refusal: a wrong identity, a
// silent peer and a peer speaking another protocol. In the first two tests the listening side is
// spawned on the same io_context while the test body dials, so the handshake advances as the two
// coroutines take turns. Identities are built from a repeated fill byte: equal fills give equal
// keys and peer ids, so a check can rebuild the expected value instead of storing it.
Ed25519PrivateKey Key(std::uint8_t fill) { return *Ed25519PrivateKey::FromSeed(std::vector<std::uint8_t>(32, fill)); }
PeerId Id(std::uint8_t fill) { return PeerId::FromPublicKey(Key(fill).PublicKey()); }

TEST(Upgrade, BothSidesEndWithAnAuthenticatedYamuxSession) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = MakePipe(io.get_executor());
    // Two layers: the optional says whether the listener has finished, the Result inside says
    // whether its upgrade succeeded.
    std::optional<utils::Result<UpgradedConnection>> inbound;
    Spawn(io, [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
      inbound = co_await UpgradeInbound(std::move(b), Key(2));
    });
    UpgradeOptions opts;
    // Must match the key the listener is given, fill 2.
    opts.expected_remote = Id(2);
    opts.yamux.keepalive_interval = std::chrono::milliseconds(0);
    auto out = co_await UpgradeOutbound(std::move(a), Key(1), opts);
    while (!inbound) co_await asio::post(io, asio::use_awaitable);
    // The dialer may finish first. The loop above keeps yielding to the io_context until the
    // listener has stored its result; before that, *inbound would dereference an empty optional.
    CO_ASSERT(out);
    CO_ASSERT(*inbound);
    auto& in = **inbound;
    EXPECT_EQ(out->remote_peer, Id(2));
    // The listener was given no expected id, so this one was learned during the upgrade.
    EXPECT_EQ(in.remote_peer, Id(1));
    EXPECT_EQ(in.remote_key, Key(1).PublicKey());
    EXPECT_EQ(out->security, "/noise");
    EXPECT_EQ(out->muxer, "/yamux/1.0.0");
    EXPECT_TRUE(out->session->IsClient());
    EXPECT_FALSE(in.session->IsClient());

    // A stream negotiated like every libp2p stream, addresses as peer ids.
    auto st = co_await out->session->OpenStream();
    CO_ASSERT(st);
    EXPECT_EQ((*st)->RemoteAddress(), Id(2).ToString());
    EXPECT_EQ((*st)->LocalAddress(), Id(1).ToString());
    EXPECT_EQ((*st)->Network(), "libp2p");
    std::vector<std::string> protos{"/echo/1.0.0"};
    Spawn(io, [&]() -> asio::awaitable<void> {
      auto s = co_await in.session->AcceptStream();
      if (!s) co_return;
      // Selection reads from the same stream as the payload, so it has to finish before the echo
      // read.
      auto sel = co_await HandleProtocolSelection(**s, protos);
      if (!sel) co_return;
      std::uint8_t buf[64];
      auto n = co_await (*s)->ReadSome(buf);
      if (!n) co_return;
      auto w = co_await (*s)->WriteAll(std::span(buf, *n));
      auto c = co_await (*s)->CloseWrite();
    });
    auto sel = co_await SelectProtocol(**st, protos);
    CO_ASSERT(sel);
    CO_ASSERT_OK((*st)->WriteAll(Bytes("hi there")));
    std::uint8_t buf[64];
    auto n = co_await (*st)->ReadSome(buf);
    CO_ASSERT(n);
    EXPECT_EQ(testing::Str(std::span(buf, *n)), "hi there");

    // Closing one end is seen by the other.
    out->session->Close();
    auto cause = co_await in.session->WaitClosed();
    // A close by the remote carries a cause, so the error is set here.
    EXPECT_TRUE(cause);
  }());
}

TEST(Upgrade, WrongPeerIsRefused) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = MakePipe(io.get_executor());
    std::optional<utils::Result<UpgradedConnection>> inbound;
    Spawn(io, [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
      inbound = co_await UpgradeInbound(std::move(b), Key(2));
    });
    UpgradeOptions opts;
    // The listener holds key 2, so id 3 cannot match.
    opts.expected_remote = Id(3);
    auto out = co_await UpgradeOutbound(std::move(a), Key(1), opts);
    CO_ASSERT(!out);
    // The text tells an identity mismatch from other failures.
    EXPECT_NE(out.error().Message().find("expected"), std::string::npos) << out.error().Message();
    while (!inbound) co_await asio::post(io, asio::use_awaitable);
    EXPECT_FALSE(*inbound);  // the dialer hung up
  }());
}

TEST(Upgrade, StalledPeerTimesOut) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = MakePipe(io.get_executor());  // b never answers
    UpgradeOptions opts;
    opts.timeout = std::chrono::milliseconds(100);
    auto t0 = std::chrono::steady_clock::now();
    auto out = co_await UpgradeOutbound(std::move(a), Key(1), opts);
    CO_ASSERT(!out);
    EXPECT_NE(out.error().Message().find("timed out"), std::string::npos) << out.error().Message();
    // The limit is 100 ms; five seconds leaves slack for a slow machine while still catching a
    // hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }());
}

TEST(Upgrade, NonLibp2pPeerIsRefused) {
  asio::io_context io;
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = MakePipe(io.get_executor());
    // The test body keeps ownership of b, so this pointer is valid only while that coroutine frame
    // lives.
    auto bp = b.get();
    Spawn(io, [bp]() -> asio::awaitable<void> {
      auto w = co_await bp->WriteAll(Bytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
      // Ends the input after the reply, so the listener isn't left waiting for more bytes.
      auto c = co_await bp->CloseWrite();
    });
    auto out = co_await UpgradeInbound(std::move(a), Key(1));
    EXPECT_FALSE(out);
  }());
}

}  // namespace
}  // namespace norvane::p2p
