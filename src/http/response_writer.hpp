#pragma once
// The server side of an answer: status, headers and a body that is either
// sent with a fixed length or streamed in chunks.
//
// Nothing is sent until the handler flushes, writes more than the buffer
// holds, or returns. An answer that is complete when the handler returns and
// has no Content-Length gets one; an answer that is flushed or outgrows the
// buffer before that is sent chunked (HTTP/1.1) or until the connection
// closes (HTTP/1.0). Writes wait for the peer to take the data, which is the
// backpressure of large answers.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "utils/error.hpp"
#include "utils/stream.hpp"

namespace norvane::http {

// A deadline the server's sweeper enforces by resetting the stream: zero
// means none; otherwise steady-clock nanoseconds since its epoch.
struct IoDeadline {
  std::atomic<std::int64_t> at{0};
  void Arm(std::chrono::nanoseconds timeout);
  void Disarm() { at.store(0, std::memory_order_relaxed); }
};

class ResponseWriter {
 public:
  // Bodies up to this size are collected and sent with a Content-Length.
  static constexpr std::size_t kBufferSize = 32 * 1024;

  // The writer answers a request of this method and version on stream.
  // keep_alive says whether the connection is meant to stay open afterwards.
  ResponseWriter(utils::ByteStream& stream, std::string_view method, int version, bool keep_alive,
                 IoDeadline* deadline = nullptr, std::chrono::nanoseconds write_timeout = {});

  // The status to send (200 until set). Ignored once the head has been sent.
  void WriteHeader(int code);
  int Status() const { return status_; }
  // Headers to send; changes after the head was sent have no effect.
  Headers& Header() { return header_; }

  // Appends body bytes. Fails once a write to the peer failed, or when more
  // than a declared Content-Length is written.
  boost::asio::awaitable<utils::Result<void>> Write(std::span<const std::uint8_t> data);
  boost::asio::awaitable<utils::Result<void>> Write(std::string_view data) {
    return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Sends the head (if not yet sent) and everything buffered.
  boost::asio::awaitable<utils::Result<void>> Flush();
  // Ends the answer; the server calls this after the handler returns.
  boost::asio::awaitable<utils::Result<void>> Finish();

  // Whether the head has been sent.
  bool Written() const { return committed_; }
  // Body bytes the handler wrote (0 when only headers were sent).
  std::int64_t Size() const { return written_; }
  // The first write failure; empty when none.
  const utils::Error& Err() const { return err_; }

  // Whether the connection must close after this answer (a short fixed-length
  // body, a close-delimited body, a failure, or a Connection: close sent).
  bool MustClose() const { return must_close_ || !keep_alive_; }
  // Ask for the connection to close after this answer (sends Connection: close
  // when the head has not gone out yet).
  void SetKeepAlive(bool keep) { keep_alive_ = keep_alive_ && keep; }
  // Marks the answer broken: the connection is dropped without completing it
  // (a handler that failed half-way must not look like a complete answer).
  void Break() { broken_ = true; must_close_ = true; }
  bool Broken() const { return broken_; }

  // Sends an interim "100 Continue" (once, and only before the head).
  boost::asio::awaitable<utils::Result<void>> SendContinue();

 private:
  void AppendHead(std::string& out, bool final);
  boost::asio::awaitable<utils::Result<void>> Send(std::span<const std::uint8_t> extra, bool final);
  boost::asio::awaitable<utils::Result<void>> WriteWire(std::span<const std::uint8_t> data);

  utils::ByteStream& stream_;
  bool head_request_;
  int version_;
  bool keep_alive_;
  IoDeadline* deadline_;
  std::chrono::nanoseconds write_timeout_;

  int status_ = 200;
  Headers header_;
  bool committed_ = false;
  bool finished_ = false;
  bool chunked_ = false;
  bool no_body_ = false;  // HEAD, 1xx, 204, 304: body bytes are counted, not sent
  bool must_close_ = false;
  bool broken_ = false;
  bool continue_sent_ = false;
  std::optional<std::int64_t> declared_;
  std::int64_t written_ = 0;
  std::int64_t sent_body_ = 0;
  std::string body_;  // buffered body bytes not yet sent
  std::string wire_;  // scratch for head and framing
  utils::Error err_;
};

}  // namespace norvane::http
