#pragma once
// Small helpers for protocols written over utils::ByteStream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::p2p {

// Reads exactly buf.size() bytes. Returns false when the stream ended
// cleanly before the first byte; an error when it ended in the middle.
boost::asio::awaitable<utils::Result<bool>> ReadFull(utils::ByteStream& s, std::span<std::uint8_t> buf);

// Reads exactly buf.size() bytes; a stream that ends before that fails with
// the text `ended` (the protocol's own words for it).
boost::asio::awaitable<utils::Result<void>> ReadExactly(utils::ByteStream& s, std::span<std::uint8_t> buf,
                                                        std::string_view ended);

// Reads until the peer closes its write side; an error past max bytes.
boost::asio::awaitable<utils::Result<std::vector<std::uint8_t>>> ReadToEnd(utils::ByteStream& s, std::size_t max);

// Resets a stream if it is still in use when the time is up: a bound on how
// long a peer can keep one of our coroutines waiting. Create and destroy it
// on the stream's executor; it must not outlive the stream.
class StreamDeadline {
 public:
  StreamDeadline(utils::ByteStream& s, std::chrono::steady_clock::duration d);
  ~StreamDeadline() { Cancel(); }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  void Cancel();
  bool Expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    utils::ByteStream* stream = nullptr;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace norvane::p2p
