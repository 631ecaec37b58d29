#pragma once
// Incremental HTTP/1.1 parsers for requests and responses (Boost.Beast's
// basic_parser underneath, kept out of this header so that only one file pays
// for compiling it).
//
// The caller owns the input buffer: it feeds the bytes it has, the parser says
// how many it consumed, and the caller keeps the rest (the head must be fed
// again from its first byte until it is complete). Body bytes are copied
// straight into the caller's destination, so a body never collects anywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "http/headers.hpp"

namespace norvane::http {

enum class ParseStatus {
  kOk,           // progress made (or the message is complete)
  kNeedMore,     // feed more bytes (keeping the unconsumed ones)
  kHeaderLimit,  // the head is larger than allowed
  kBad,          // malformed message
};

struct MessageHead {
  // Requests.
  std::string method;
  std::string target;
  // Responses.
  int status = 0;
  std::string reason;
  // Both.
  int version = 11;
  Headers header;
};

// Body reads into a caller's buffer at least this large go straight into
// it when LengthBodyRemaining allows (the client's and the server's body
// reads); smaller ones go through the connection's own buffer.
inline constexpr std::size_t kDirectBodyReadMin = 16 * 1024;

class MessageParser {
 public:
  // is_request chooses the start line; header_limit bounds the head's size.
  MessageParser(bool is_request, std::size_t header_limit);
  ~MessageParser();
  MessageParser(const MessageParser&) = delete;
  MessageParser& operator=(const MessageParser&) = delete;

  // Feeds head bytes; consumed tells how many were used (all of the head once
  // it is complete, nothing while more is needed).
  ParseStatus PutHead(std::span<const std::uint8_t> data, std::size_t& consumed);
  // Feeds body bytes, copying body content into dest. consumed counts the
  // input used (framing included), produced the bytes written to dest.
  ParseStatus PutBody(std::span<const std::uint8_t> data, std::span<std::uint8_t> dest, std::size_t& consumed,
                      std::size_t& produced);
  // For a body delimited by Content-Length (not chunked) whose head is
  // parsed: how many body bytes are still to come. Such a body's bytes pass
  // through unchanged, so a caller with nothing buffered may read them
  // straight into its own buffer and hand them to PutBodyInPlace.
  std::optional<std::uint64_t> LengthBodyRemaining() const;
  // Accounts for body bytes the caller read into its own buffer (at most
  // LengthBodyRemaining() of them): the parser checks them as it would in
  // PutBody, without copying them anywhere.
  ParseStatus PutBodyInPlace(std::span<std::uint8_t> body);
  // The peer closed the stream: completes a body that runs to the end of the
  // stream, fails on anything unfinished.
  ParseStatus PutEof();

  // Responses to HEAD (and 1xx/204/304) have no body whatever the headers say.
  void SkipBody();

  bool HeadDone() const;
  bool Done() const;
  bool Chunked() const;
  std::optional<std::uint64_t> ContentLength() const;
  // Keep-alive per the version and Connection header.
  bool KeepAlive() const;
  // Whether the body runs until the peer closes (responses without a length).
  bool NeedEof() const;
  // Whether a body is expected (false once Done or for messages without one).
  bool HasBody() const;

  // The last failure's text.
  const std::string& ErrorText() const { return error_; }

  MessageHead& Head();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace norvane::http
