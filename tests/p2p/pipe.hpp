/*
 * Moves bytes between coroutines through two shared queues, one for each direction,
 * cross-connected so that what one end writes the other reads. A side that can't go on waits on a
 * timer that is never meant to expire, and the opposite side cancels that timer once it has
 * changed the state. Closing for writing ends one direction, while a reset, which destroying an
 * end also causes, breaks both. There is no locking, so both ends must run without overlapping, as
 * on an io_context with one thread.
 */
#pragma once
// An in-memory duplex byte pipe: two ByteStream ends on one executor, each
// direction bounded like a socket buffer, so writers wait for readers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "utils/stream.hpp"

namespace norvane::p2p::testing {

// One direction of the pipe. data_ never grows past capacity_, and eof_ and reset_ are never
// cleared once set.
class PipeChannel {
 public:
  PipeChannel(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity),
        readable_(ex, std::chrono::steady_clock::time_point::max()),
        writable_(ex, std::chrono::steady_clock::time_point::max()) {}

  boost::asio::awaitable<utils::Result<std::size_t>> Read(std::span<std::uint8_t> buf) {
    // Queued bytes come first: a close or reset is reported only when the queue is empty. The
    // state is checked again after each wake-up, since another reader may have taken the data.
    while (data_.empty()) {
      if (reset_) co_return utils::Fail("pipe reset");
      if (eof_) co_return std::size_t{0};
      co_await Wait(readable_);
    }
    std::size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    bytes_read_ += n;
    writable_.cancel();
    co_return n;
  }

  boost::asio::awaitable<utils::Result<void>> Write(std::span<const std::uint8_t> d) {
    // Counts calls, not the pieces a full queue splits them into, so tests can tell whether frames
    // were sent together.
    ++writes_;
    while (!d.empty()) {
      if (reset_) co_return utils::Fail("pipe reset");
      if (eof_) co_return utils::Fail("pipe closed for writing");
      if (data_.size() >= capacity_) {
        co_await Wait(writable_);
        continue;
      }
      // Takes what fits and loops for the rest: with capacity 4, ten bytes go in as 4, 4 and 2 if
      // the reader empties the queue each time. The caller's buffer must stay valid until the
      // whole write ends.
      std::size_t n = std::min(d.size(), capacity_ - data_.size());
      data_.insert(data_.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
      d = d.subspan(n);
      readable_.cancel();
    }
    co_return utils::Ok();
  }

  void CloseWrite() {
    eof_ = true;
    readable_.cancel();
  }
  void Reset() {
    reset_ = true;
    readable_.cancel();
    writable_.cancel();
  }
  std::size_t Buffered() const { return data_.size(); }
  std::size_t BytesRead() const { return bytes_read_; }
  std::size_t Writes() const { return writes_; }

 private:
  // Cancelling ends the wait with an error code, which is caught in ec rather than thrown. A
  // cancel with nobody waiting is not remembered, so callers test the state right before they
  // wait.
  static boost::asio::awaitable<void> Wait(boost::asio::steady_timer& t) {
    boost::system::error_code ec;
    co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  std::size_t capacity_;
  std::deque<std::uint8_t> data_;
  bool eof_ = false;
  bool reset_ = false;
  std::size_t bytes_read_ = 0;
  std::size_t writes_ = 0;
  boost::asio::steady_timer readable_;
  boost::asio::steady_timer writable_;
};

class PipeEnd final : public utils::ByteStream {
 public:
  PipeEnd(boost::asio::any_io_executor ex, std::shared_ptr<PipeChannel> in, std::shared_ptr<PipeChannel> out,
          std::string local, std::string remote)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), local_(std::move(local)), remote_(std::move(remote)) {}
  // The peer's pending reads and writes wake up and fail instead of hanging; shared ownership
  // keeps the channels alive for it.
  ~PipeEnd() override { Reset(); }

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    co_return co_await in_->Read(buf);
  }
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> data) override {
    co_return co_await out_->Write(data);
  }
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override {
    out_->CloseWrite();
    co_return utils::Ok();
  }
  void Reset() override {
    in_->Reset();
    out_->Reset();
  }
  boost::asio::any_io_executor GetExecutor() override { return ex_; }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }
  std::string Network() const override { return "pipe"; }

  PipeChannel& In() { return *in_; }
  PipeChannel& Out() { return *out_; }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<PipeChannel> in_, out_;
  std::string local_, remote_;
};

inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> MakePipe(const boost::asio::any_io_executor& ex,
                                                                              std::size_t capacity = 256 * 1024) {
  auto a2b = std::make_shared<PipeChannel>(ex, capacity);
  auto b2a = std::make_shared<PipeChannel>(ex, capacity);
  // The channels are swapped between the ends: a2b is the output of the first and the input of the
  // second.
  return {std::make_unique<PipeEnd>(ex, b2a, a2b, "a", "b"), std::make_unique<PipeEnd>(ex, a2b, b2a, "b", "a")};
}

}  // namespace norvane::p2p::testing
