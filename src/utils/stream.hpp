#pragma once
// An asynchronous byte stream as the network layers see it: a TCP socket, a
// Noise-secured connection, a yamux stream. The HTTP server and client run
// over this interface, so the same code serves loopback TCP in tests and
// libp2p streams in production.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "utils/error.hpp"

namespace norvane::utils {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buf. Returns 0 at a clean end of stream
  // (the peer half-closed); an error when the stream was reset or failed.
  virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) = 0;

  // Writes all of data, waiting for flow control as needed.
  virtual boost::asio::awaitable<Result<void>> WriteAll(std::span<const std::uint8_t> data) = 0;

  // Half-close: no more writes; reads go on until the peer closes.
  virtual boost::asio::awaitable<Result<void>> CloseWrite() = 0;

  // Abrupt close of both directions. Safe to call more than once.
  virtual void Reset() = 0;

  virtual boost::asio::any_io_executor GetExecutor() = 0;

  // Addresses in a printable form ("127.0.0.1:4000", or a peer id for libp2p),
  // and the network name ("tcp", "libp2p").
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual std::string Network() const = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

}  // namespace norvane::utils
