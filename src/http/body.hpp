#pragma once
// Message bodies as asynchronous readers. Request bodies on the server and
// response bodies on the client are streamed through this interface, so an
// upload or a download never has to sit whole in memory.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "utils/error.hpp"

namespace norvane::http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended. Reads after
  // the end keep returning 0; reads after a failure keep failing.
  virtual boost::asio::awaitable<utils::Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
  // Gives up on the rest of the body. Safe to call more than once; Read
  // afterwards fails.
  virtual void Close() {}
};

using BodyPtr = std::shared_ptr<Body>;

// A body with no bytes.
BodyPtr EmptyBody();
// A body serving the bytes of a string.
BodyPtr StringBody(std::string data);

// The error ReadAll gives when a body is longer than its limit.
const utils::Error& ErrBodyTooLarge();  // "http: request body too large"

// Reads a whole body into memory, failing with ErrBodyTooLarge() once more
// than limit bytes arrive.
boost::asio::awaitable<utils::Result<std::string>> ReadAll(Body& body, std::size_t limit);

}  // namespace norvane::http
