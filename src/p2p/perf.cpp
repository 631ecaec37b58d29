/*
 * Measures throughput over one stream, one direction after the other. The client writes an 8-byte
 * count and its upload, then closes its write side; that close ends the server's Discard and lets
 * it start sending, and the server's own close ends the client's Discard. Both sides share
 * SendZeros and Discard, so neither holds more than a chunk of payload at a time.
 */
#include "p2p/perf.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "p2p/stream_util.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {
constexpr std::size_t kChunk = 256 * 1024;

// Built on first use and then only read, so concurrent transfers can share it, and a coroutine may
// keep the reference across suspensions.
const std::vector<std::uint8_t>& Zeros() {
  static const std::vector<std::uint8_t> zeros(kChunk, 0);
  return zeros;
}

asio::awaitable<Result<void>> SendZeros(utils::ByteStream& s, std::uint64_t n) {
  const auto& z = Zeros();
  while (n > 0) {
    // The minimum is taken in 64 bits before narrowing, so a huge n is not cut short where size_t
    // is smaller. 600,000 bytes go out as 262,144 + 262,144 + 75,712.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, z.size()));
    if (auto w = co_await s.WriteAll(std::span(z.data(), k)); !w) co_return Fail(w.error());
    n -= k;
  }
  co_return utils::Ok();
}

asio::awaitable<Result<std::uint64_t>> Discard(utils::ByteStream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) co_return Fail(n.error());
    // A read of zero bytes means the peer closed its write side, the only way this loop ends
    // without an error.
    if (*n == 0) co_return total;
    total += *n;
  }
}
}  // namespace

asio::awaitable<void> ServePerf(StreamPtr s) {
  std::array<std::uint8_t, 8> hdr{};
  auto got = co_await ReadFull(*s, hdr);
  if (!got || !*got) {
    s->Reset();
    co_return;
  }
  std::uint64_t want = 0;
  // Most significant byte first: 00 00 00 00 00 00 01 00 gives 256.
  for (auto b : hdr) want = (want << 8) | b;
  if (!co_await Discard(*s)) {
    s->Reset();
    co_return;
  }
  if (!co_await SendZeros(*s, want)) {
    s->Reset();
    co_return;
  }
  (void)co_await s->CloseWrite();
}

void EnablePerf(Host& host) { host.SetStreamHandler(std::string(kPerfProtocol), ServePerf); }

namespace {
// The client side on an open stream. Runs on the stream's executor, where
// each read and write takes the muxer's fast path.
asio::awaitable<Result<PerfResult>> PerfOnStream(StreamPtr s, std::uint64_t upload, std::uint64_t download,
                                                 std::chrono::steady_clock::time_point start) {
  using Clock = std::chrono::steady_clock;
  std::array<std::uint8_t, 8> hdr{};
  for (int i = 0; i < 8; ++i) hdr[i] = static_cast<std::uint8_t>(download >> (56 - 8 * i));
  if (auto w = co_await s->WriteAll(hdr); !w) co_return Fail(Error::Wrap(w.error(), "perf"));
  if (auto w = co_await SendZeros(*s, upload); !w) co_return Fail(Error::Wrap(w.error(), "perf upload"));
  // Without this close the server would stay in its Discard and the client would wait below for
  // bytes that never come.
  if (auto w = co_await s->CloseWrite(); !w) co_return Fail(Error::Wrap(w.error(), "perf"));
  PerfResult r;
  r.uploaded = upload;
  r.upload_time = Clock::now() - start;
  auto got = co_await Discard(*s);
  if (!got) co_return Fail(Error::Wrap(got.error(), "perf download"));
  r.downloaded = *got;
  r.total_time = Clock::now() - start;
  // A stream that ended early or ran over gives an error, not a rate for the wrong amount.
  if (r.downloaded != download)
    co_return Fail(Error::Format("perf: received {} bytes, asked for {}", r.downloaded, download));
  co_return r;
}
}  // namespace

asio::awaitable<Result<PerfResult>> RunPerf(Host& host, PeerId peer, std::uint64_t upload, std::uint64_t download,
                                            utils::Context ctx) {
  // Taken before NewStream, so both reported times include opening the stream.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> protos{std::string(kPerfProtocol)};
  auto s = co_await host.NewStream(peer, std::move(protos), ctx);
  if (!s) co_return Fail(Error::Wrap(s.error(), "perf"));
  // Fetched in its own statement because function arguments are evaluated in no fixed order, and
  // the move of *s could otherwise come first.
  auto ex = (*s)->GetExecutor();
  co_return co_await asio::co_spawn(ex, PerfOnStream(std::move(*s), upload, download, start), asio::use_awaitable);
}

}  // namespace norvane::p2p
