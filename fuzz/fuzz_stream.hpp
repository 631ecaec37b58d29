#pragma once
// An in-memory ByteStream for fuzz targets: reads hand out the input in
// small, input-dependent pieces, then end of stream; writes are dropped
// (their total is kept, to notice unbounded output).

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>

#include "utils/stream.hpp"

namespace norvane::fuzz {

class InputStream final : public utils::ByteStream {
 public:
  InputStream(boost::asio::io_context& io, const std::uint8_t* data, std::size_t size)
      : ex_(io.get_executor()), data_(data), size_(size) {}

  boost::asio::awaitable<utils::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    if (reset_) co_return utils::Fail("reset");
    if (pos_ >= size_ || buf.empty()) co_return std::size_t{0};
    // Vary the piece size with the data so frame boundaries move around.
    std::size_t piece = 1 + (data_[pos_] % 97) * 41;
    std::size_t n = std::min({buf.size(), size_ - pos_, piece});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<utils::Result<void>> WriteAll(std::span<const std::uint8_t> d) override {
    if (reset_) co_return utils::Fail("reset");
    written_ += d.size();
    co_return utils::Ok();
  }
  boost::asio::awaitable<utils::Result<void>> CloseWrite() override { co_return utils::Ok(); }
  void Reset() override { reset_ = true; }
  boost::asio::any_io_executor GetExecutor() override { return ex_; }
  std::string LocalAddress() const override { return "fuzz-local"; }
  std::string RemoteAddress() const override { return "fuzz-remote"; }
  std::string Network() const override { return "fuzz"; }

  std::size_t Written() const { return written_; }

 private:
  boost::asio::any_io_executor ex_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;
  bool reset_ = false;
};

}  // namespace norvane::fuzz
