/*
 * Measures round-trip time by echoing random blocks over one stream. Ping opens the stream and
 * calls PingOnce for each round, while ServePing at the other end echoes one full block at a time
 * until the dialer closes its write side. Rounds never overlap, so each echo is compared with the
 * block just sent.
 */
#include "p2p/ping.hpp"

#include <array>

#include "p2p/keys.hpp"
#include "p2p/stream_util.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

asio::awaitable<void> ServePing(StreamPtr s) {
  std::array<std::uint8_t, kPingSize> buf{};
  for (;;) {
    // A peer that opens a ping stream and goes quiet is dropped after a while.
    StreamDeadline idle(*s, std::chrono::seconds(60));
    auto got = co_await ReadFull(*s, buf);
    // The deadline covers only the wait for a block: it ends before the echo is written and is set
    // anew each round.
    idle.Cancel();
    if (!got) {
      s->Reset();
      co_return;
    }
    if (!*got) break;  // the dialer is done
    if (!co_await s->WriteAll(buf)) co_return;
  }
  (void)co_await s->CloseWrite();
}

asio::awaitable<Result<std::chrono::nanoseconds>> PingOnce(utils::ByteStream& s) {
  std::array<std::uint8_t, kPingSize> out{};
  std::array<std::uint8_t, kPingSize> in{};
  // Drawn before the clock starts, so the time to make them is not counted.
  if (auto r = RandomBytes(out); !r) co_return Fail(r.error());
  auto start = std::chrono::steady_clock::now();
  if (auto w = co_await s.WriteAll(out); !w) co_return Fail(Error::Wrap(w.error(), "ping"));
  auto got = co_await ReadFull(s, in);
  if (!got) co_return Fail(Error::Wrap(got.error(), "ping"));
  if (!*got) co_return Fail("ping: the peer closed the stream");
  if (in != out) co_return Fail("ping: the peer answered with other bytes");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

asio::awaitable<Result<std::chrono::nanoseconds>> Ping(Host& host, PeerId peer, int rounds, utils::Context ctx) {
  std::vector<std::string> protos{std::string(kPingProtocol)};
  auto s = co_await host.NewStream(peer, std::move(protos), ctx);
  if (!s) co_return Fail(Error::Wrap(s.error(), "ping"));
  std::chrono::nanoseconds total{0};
  // Zero or negative counts become 1, which also keeps the division at the end from dividing by
  // zero.
  rounds = std::max(rounds, 1);
  for (int i = 0; i < rounds; ++i) {
    auto rtt = co_await PingOnce(**s);
    // One failed round discards the times gathered so far; no partial mean is returned.
    if (!rtt) {
      (*s)->Reset();
      co_return Fail(rtt.error());
    }
    total += *rtt;
  }
  (void)co_await (*s)->CloseWrite();
  co_return total / rounds;
}

}  // namespace norvane::p2p
