#pragma once
// A source of incoming byte streams for the HTTP server: a TCP listener in
// tests and development, the libp2p stream listener in the agent.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::http {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next incoming stream. Fails once the listener is closed.
  virtual boost::asio::awaitable<utils::Result<utils::ByteStreamPtr>> Accept() = 0;
  // Stops accepting; a pending Accept fails. Safe from any thread, more than once.
  virtual void Close() = 0;
  virtual std::string Address() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace norvane::http
