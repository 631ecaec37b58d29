// multistream-select messages: the buffer parser, and the listener side
// negotiating over a stream that delivers the input.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_stream.hpp"
#include "p2p/multistream.hpp"

using namespace norvane;
using namespace norvane::p2p;

namespace {
boost::asio::awaitable<void> Listen(fuzz::InputStream* s) {
  const std::vector<std::string> protos{"/noise", "/yamux/1.0.0", "/ipfs/ping/1.0.0"};
  (void)co_await HandleProtocolSelection(*s, protos);
}
boost::asio::awaitable<void> Dial(fuzz::InputStream* s) {
  const std::vector<std::string> protos{"/a/1", "/b/1", "/c/1"};
  (void)co_await SelectProtocol(*s, protos);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  for (int i = 0; i < 1000 && !in.empty(); ++i) {
    auto m = ParseMultistreamMessage(in);
    if (!m || m->incomplete) break;
    if (m->consumed == 0 || m->consumed > in.size()) __builtin_trap();
    in = in.subspan(m->consumed);
  }
  boost::asio::io_context io;
  fuzz::InputStream listener(io, data, size), dialer(io, data, size);
  boost::asio::co_spawn(io, Listen(&listener), boost::asio::detached);
  boost::asio::co_spawn(io, Dial(&dialer), boost::asio::detached);
  io.run();
  // Every answer is bounded by what came in (plus the header).
  if (listener.Written() > 64 * (size + 1) + 64) __builtin_trap();
  return 0;
}
