// yamux: frame headers, and a session whose remote sends the input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_stream.hpp"
#include "p2p/yamux.hpp"

using namespace norvane;
using namespace norvane::p2p;

namespace {

// Taking the pointer by value keeps the stream alive in the coroutine frame after Accept moves on.
// The write and close follow even a failed read, so the sending side runs too.
boost::asio::awaitable<void> Drain(YamuxStreamPtr s) {
  std::vector<std::uint8_t> buf(4096);
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await s->ReadSome(buf);
    if (!n || *n == 0) break;
  }
  (void)co_await s->WriteAll(buf);
  (void)co_await s->CloseWrite();
}

// Each stream is drained in its own detached coroutine, so one that waits for data does not hold
// up the next accept.
boost::asio::awaitable<void> Accept(std::shared_ptr<YamuxSession> session) {
  for (int i = 0; i < 2048; ++i) {
    auto s = co_await session->AcceptStream();
    if (!s) co_return;
    boost::asio::co_spawn(session->GetExecutor(), Drain(std::move(*s)), boost::asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Steps by header size alone, ignoring frame lengths, so payload bytes are decoded as headers
  // too; a tail shorter than one header is skipped.
  for (std::size_t off = 0; off + yamux::kHeaderSize <= size; off += yamux::kHeaderSize) {
    if (auto h = yamux::DecodeHeader(std::span<const std::uint8_t, yamux::kHeaderSize>(data + off, yamux::kHeaderSize))) {
      std::uint8_t back[yamux::kHeaderSize];
      yamux::EncodeHeader(*h, back);
      if (std::memcmp(back, data + off, yamux::kHeaderSize) != 0) __builtin_trap();
    }
  }
  boost::asio::io_context io;
  YamuxConfig cfg;
  cfg.keepalive_interval = std::chrono::milliseconds(0);
  cfg.max_inbound_streams = 64;
  auto raw = std::make_unique<fuzz::InputStream>(io, data, size);
  // The input's length picks the role flag: 24 bytes pass true, 25 pass false.
  auto session = YamuxSession::Create(std::move(raw), size % 2 == 0, cfg);
  session->Start();
  boost::asio::co_spawn(io, Accept(session), boost::asio::detached);
  // The input ends, so the session ends; run until everything settles.
  io.run_for(std::chrono::seconds(5));
  // If the first run stopped at its time limit with work pending, handlers get up to one more
  // second after Close.
  session->Close();
  io.run_for(std::chrono::seconds(1));
  return 0;
}
