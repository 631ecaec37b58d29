// Cost of the secured, multiplexed stream against its baselines, in one run:
//   - Noise frame encryption vs. bare ChaCha20-Poly1305 (OpenSSL EVP) on
//     the same 65519-byte frames;
//   - one yamux stream over Noise over an in-memory byte pipe vs. the same
//     pipe carrying the bytes directly.
// Bytes/s are reported per iteration's payload.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "p2p/noise.hpp"
#include "p2p/yamux.hpp"

namespace asio = boost::asio;
using namespace norvane;
using namespace norvane::p2p;

namespace {

// The largest plaintext of one frame: 65519 bytes plus the 16-byte tag make 65535, the most a
// Noise message may hold.
constexpr std::size_t kFrame = kNoiseMaxPlaintext;

// The cipher context and key are set up once outside the loop, so an iteration pays only for a new
// nonce, the encryption of one frame and its tag.
void BM_ChaChaPolyEvp(benchmark::State& state) {
  std::vector<std::uint8_t> key(32, 7), in(kFrame, 1), out(kFrame + 16);
  std::uint8_t iv[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The counter fills the last 8 of the 12 nonce bytes and the first 4 stay zero, so each frame
    // gets its own nonce under the one key.
    std::memcpy(iv + 4, &n, 8);
    ++n;
    int len = 0;
    // Null cipher and key keep those set before the loop; only the nonce changes.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    // Produces no further ciphertext for this cipher, but the tag can be fetched only after it.
    EVP_EncryptFinal_ex(ctx, out.data() + in.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_ChaChaPolyEvp);

// Same key bytes, frame size and 16 bytes of room for the tag as the EVP loop, so the difference
// between the two is what the wrapper adds.
void BM_NoiseCipherEncrypt(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  NoiseCipher c;
  c.SetKey(key);
  std::vector<std::uint8_t> in(kFrame, 1), out(kFrame + 16);
  for (auto _ : state) {
    auto r = c.Encrypt({}, in, out.data());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_NoiseCipherEncrypt);

// A one-way in-memory byte pipe (bounded), as a ByteStream pair.
struct Channel {
  // The timers never expire by themselves and serve as condition variables: async_wait blocks,
  // cancel wakes. A cancel with nobody waiting is not remembered, so waiters test their condition
  // in a loop. No wakeup is lost because one thread runs both ends and nothing suspends between
  // the test and the wait.
  explicit Channel(asio::any_io_executor ex)
      : readable(ex, std::chrono::steady_clock::time_point::max()),
        writable(ex, std::chrono::steady_clock::time_point::max()) {}
  std::vector<std::uint8_t> buf;
  // Offset of the first unread byte in buf; what lies before it has already been read.
  std::size_t head = 0;
  bool eof = false;
  asio::steady_timer readable, writable;
  // Tested before a write, not against its size, so a channel one byte short of 4 MiB still takes
  // a whole 256 KiB chunk.
  static constexpr std::size_t kCap = 4 << 20;
  std::size_t Size() const { return buf.size() - head; }
};

// One end of the pair. Each Channel is shared with the peer, whose out_ is this end's in_. There
// is no locking, so both ends must run on the same thread.
class MemStream final : public utils::ByteStream {
 public:
  MemStream(asio::any_io_executor ex, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> b) override {
    while (in_->Size() == 0) {
      // Checked only when the channel is empty, so bytes buffered before the close are still
      // delivered; a count of zero then means end of stream.
      if (in_->eof) co_return std::size_t{0};
      boost::system::error_code ec;
      co_await in_->readable.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::size_t n = std::min(b.size(), in_->Size());
    std::memcpy(b.data(), in_->buf.data() + in_->head, n);
    in_->head += n;
    // Storage is reclaimed only once everything has been read, which spares moving the remaining
    // bytes after a partial read.
    if (in_->head == in_->buf.size()) {
      in_->buf.clear();
      in_->head = 0;
    }
    in_->writable.cancel();
    co_return n;
  }
  asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> d) override {
    while (out_->Size() >= Channel::kCap) {
      boost::system::error_code ec;
      co_await out_->writable.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    out_->buf.insert(out_->buf.end(), d.begin(), d.end());
    out_->readable.cancel();
    co_return utils::Ok();
  }
  // Ends the outgoing direction only; this end can go on reading from in_.
  asio::awaitable<utils::Result<void>> CloseWrite() override {
    out_->eof = true;
    out_->readable.cancel();
    co_return utils::Ok();
  }
  void Reset() override {
    for (auto* c : {in_.get(), out_.get()}) {
      c->eof = true;
      c->readable.cancel();
      c->writable.cancel();
    }
  }
  asio::any_io_executor GetExecutor() override { return ex_; }
  std::string LocalAddress() const override { return "a"; }
  std::string RemoteAddress() const override { return "b"; }
  std::string Network() const override { return "mem"; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Channel> in_, out_;
};

std::pair<utils::ByteStreamPtr, utils::ByteStreamPtr> MemPair(asio::io_context& io) {
  auto a2b = std::make_shared<Channel>(io.get_executor());
  auto b2a = std::make_shared<Channel>(io.get_executor());
  return {std::make_unique<MemStream>(io.get_executor(), b2a, a2b), std::make_unique<MemStream>(io.get_executor(), a2b, b2a)};
}

// Must be a multiple of Send's chunk, since Send writes whole chunks: 64 MiB is exactly 256 of 256
// KiB. Otherwise more bytes would arrive than the benchmarks compare with.
constexpr std::size_t kTransfer = 64 << 20;

asio::awaitable<void> Send(utils::ByteStream* s, std::size_t total) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    auto w = co_await s->WriteAll(chunk);
    if (!w) co_return;
  }
  (void)co_await s->CloseWrite();
}

// Returns on an error just as on end of stream, so the caller has to compare the count with the
// expected total to notice a short transfer.
asio::awaitable<void> Receive(utils::ByteStream* s, std::size_t* got) {
  std::vector<std::uint8_t> buf(1 << 20);
  while (true) {
    auto n = co_await s->ReadSome(buf);
    if (!n || *n == 0) co_return;
    *got += *n;
  }
}

// The io_context is declared first so that it outlives the streams, whose timers belong to it.
// run() returns when both coroutines are done, so the raw stream pointers stay valid throughout.
void BM_PipeBaseline(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto [a, b] = MemPair(io);
    std::size_t got = 0;
    asio::co_spawn(io, Send(a.get(), kTransfer), asio::detached);
    asio::co_spawn(io, Receive(b.get(), &got), asio::detached);
    io.run();
    if (got != kTransfer) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_PipeBaseline)->Unit(benchmark::kMillisecond);

NoiseSessionKeys Keys(bool initiator) {
  // Matching transport keys without running a handshake: both directions
  // keyed alike is enough to measure framing and encryption.
  std::array<std::uint8_t, 32> k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  NoiseSessionKeys keys;
  // The keys are crossed: k1 protects initiator to responder on both sides and k2 the way back. If
  // one side had them swapped, the first frame would fail authentication.
  keys.send.SetKey(initiator ? k1 : k2);
  keys.recv.SetKey(initiator ? k2 : k1);
  return keys;
}

// Takes the session by shared_ptr value, so the coroutine frame keeps it alive until the stream
// has been drained and the session closed.
asio::awaitable<void> AcceptAndReceive(std::shared_ptr<YamuxSession> s, std::size_t* got) {
  auto st = co_await s->AcceptStream();
  if (!st) co_return;
  co_await Receive(st->get(), got);
  s->Close();
}

asio::awaitable<void> OpenAndSend(std::shared_ptr<YamuxSession> s, std::size_t total) {
  auto st = co_await s->OpenStream();
  if (!st) co_return;
  co_await Send(st->get(), total);
  // The peer sends no data, so this read completes only when its side ends or fails. Waiting here
  // keeps the stream and session alive until the receiver has taken everything.
  std::uint8_t b[1];
  (void)co_await (*st)->ReadSome(b);
}

// Both ends share one thread, so each payload byte is paid for twice, encrypted and then
// decrypted, but counted once in the reported rate. Creating and closing the sessions is timed
// too.
void BM_YamuxOverNoisePipe(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto [a, b] = MemPair(io);
    auto na = std::make_unique<NoiseStream>(std::move(a), Keys(true));
    auto nb = std::make_unique<NoiseStream>(std::move(b), Keys(false));
    YamuxConfig cfg;
    cfg.keepalive_interval = std::chrono::milliseconds(0);
    auto client = YamuxSession::Create(std::move(na), true, cfg);
    auto server = YamuxSession::Create(std::move(nb), false, cfg);
    client->Start();
    server->Start();
    std::size_t got = 0;
    asio::co_spawn(io, AcceptAndReceive(server, &got), asio::detached);
    asio::co_spawn(io, OpenAndSend(client, kTransfer), asio::detached);
    io.run();
    if (got != kTransfer) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_YamuxOverNoisePipe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
