/*
 * Loops over ReadSome until a buffer is full or the stream ends, treating a read of zero bytes as
 * the end, and bounds such waits with a timer that resets the stream.
 */
#include "p2p/stream_util.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

// An empty buffer returns true without reading. For 4 bytes, an end after 0 gives false and an end
// after 3 is an error.
asio::awaitable<Result<bool>> ReadFull(utils::ByteStream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n) co_return Fail(n.error());
    if (*n == 0) {
      if (got == 0) co_return false;
      co_return Fail(Error::Format("stream ended after {} of {} bytes", got, buf.size()));
    }
    got += *n;
  }
  co_return true;
}

asio::awaitable<Result<void>> ReadExactly(utils::ByteStream& s, std::span<std::uint8_t> buf, std::string_view ended) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail(std::string(ended));
    got += *n;
  }
  co_return utils::Ok();
}

asio::awaitable<Result<std::vector<std::uint8_t>>> ReadToEnd(utils::ByteStream& s, std::size_t max) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[4096];
  for (;;) {
    auto n = co_await s.ReadSome(chunk);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    // Checked before appending, so out never exceeds max; exactly max bytes still pass.
    if (out.size() + *n > max) co_return Fail(Error::Format("message longer than {} bytes", max));
    out.insert(out.end(), chunk, chunk + *n);
  }
}

StreamDeadline::StreamDeadline(utils::ByteStream& s, std::chrono::steady_clock::duration d)
    : state_(std::make_shared<State>(s.GetExecutor())) {
  state_->stream = &s;
  state_->timer.expires_after(d);
  // The handler owns the state, so it can run after the StreamDeadline is gone; Cancel's null
  // stream then tells it to do nothing.
  state_->timer.async_wait([st = state_](boost::system::error_code ec) {
    if (ec || !st->stream) return;
    st->expired = true;
    st->stream->Reset();
  });
}

void StreamDeadline::Cancel() {
  if (!state_->stream) return;
  state_->stream = nullptr;
  state_->timer.cancel();
}

}  // namespace norvane::p2p
