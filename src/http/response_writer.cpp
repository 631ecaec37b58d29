/*
 * Builds an HTTP/1.x answer and sends it over a byte stream, leaving the choice of body framing as
 * late as it can. Write collects bytes in body_ until they outgrow the buffer; then, or on Flush
 * or Finish, Send puts the head, the buffered bytes and the framing together in wire_ and hands
 * them to WriteWire. AppendHead runs once, on the first Send, and fixes the length, chunking and
 * connection choices that later calls follow. WriteWire records a failure in err_, after which
 * Write, Flush and Finish send nothing more.
 */
#include "http/response_writer.hpp"

#include <charconv>
#include <ctime>

#include "http/status.hpp"

namespace norvane::http {

namespace asio = boost::asio;

void IoDeadline::Arm(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) {
    Disarm();
    return;
  }
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  at.store((now + timeout).count(), std::memory_order_relaxed);
}

namespace {

// The Date header changes once a second; format it once per second per thread.
void AppendDate(std::string& out) {
  thread_local std::time_t cached_sec = 0;
  thread_local char cached[40];
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  out += cached;
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex(std::string& out, std::size_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    if (c <= 32 || c >= 127) return false;
    switch (c) {
      case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
      case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Header values must not be able to start a new header line.
void AppendHeaderValue(std::string& out, std::string_view v) {
  // One space replaces each CR, LF or NUL, so "a\r\nX: b" goes out as "a  X: b" on a single line.
  for (char c : v) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

std::optional<std::int64_t> ParseLength(std::string_view v) {
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

ResponseWriter::ResponseWriter(utils::ByteStream& stream, std::string_view method, int version, bool keep_alive,
                               IoDeadline* deadline, std::chrono::nanoseconds write_timeout)
    : stream_(stream),
      head_request_(method == "HEAD"),
      version_(version),
      keep_alive_(keep_alive),
      deadline_(deadline),
      write_timeout_(write_timeout) {}

void ResponseWriter::WriteHeader(int code) {
  if (committed_) return;
  if (code < 100 || code > 999) code = 500;
  status_ = code;
}

// Framing is settled before any text is written, because these choices add and remove entries in
// header_ that the loop below prints. final means that no body bytes will follow the ones already
// buffered.
void ResponseWriter::AppendHead(std::string& out, bool final) {
  no_body_ = head_request_ || !StatusAllowsBody(status_);
  // Framing is ours to decide; a handler's own Transfer-Encoding would lie.
  header_.Del("Transfer-Encoding");
  declared_.reset();
  if (const std::string* cl = header_.Find("Content-Length")) {
    declared_ = ParseLength(*cl);
    // A length below what is already buffered would cut the answer short
    // and leave stray bytes on the connection.
    if (!declared_ || (!head_request_ && *declared_ < static_cast<std::int64_t>(body_.size()))) {
      // Can happen when a handler writes 10 bytes and then sets a length of 4; with the header
      // gone, the length is chosen again below as if none had been given.
      header_.Del("Content-Length");
      declared_.reset();
    }
  }
  if (!StatusAllowsBody(status_)) {
    if (status_ != 304) header_.Del("Content-Length");
    declared_.reset();
  } else if (!declared_) {
    if (final) {
      // The whole body is known: say how long it is (for HEAD, only when the
      // handler produced one, so a bare HEAD answer does not claim 0 bytes).
      if (!head_request_ || written_ > 0) {
        std::string len;
        AppendInt(len, written_);
        header_.Set("Content-Length", len);
        declared_ = written_;
      }
    } else if (!head_request_) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        // HTTP/1.0 has no chunks: the body ends when the connection does.
        must_close_ = true;
      }
    }
  }

  out.append(version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendInt(out, status_);
  out.push_back(' ');
  std::string_view reason = StatusText(status_);
  out.append(reason.empty() ? "status code" : reason);
  out.append("\r\n");
  bool has_date = false;
  for (const auto& [name, value] : header_) {
    if (!ValidHeaderName(name)) continue;
    if (EqualFold(name, "Connection")) continue;  // written below from our own decision
    if (EqualFold(name, "Date")) has_date = true;
    out.append(name);
    out.append(": ");
    AppendHeaderValue(out, value);
    out.append("\r\n");
  }
  if (!has_date) {
    out.append("Date: ");
    AppendDate(out);
    out.append("\r\n");
  }
  if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
  if (header_.Has("Connection") && HeaderListHasToken(header_.Get("Connection"), "close")) keep_alive_ = false;
  if (!keep_alive_ || must_close_) {
    out.append("Connection: close\r\n");
  } else if (version_ < 11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  committed_ = true;
}

asio::awaitable<utils::Result<void>> ResponseWriter::WriteWire(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return utils::Ok();
  // The deadline covers one write at a time, so a long answer may take longer in total than
  // write_timeout_ as long as each piece is accepted in time.
  if (deadline_) deadline_->Arm(write_timeout_);
  auto r = co_await stream_.WriteAll(data);
  if (deadline_) deadline_->Disarm();
  if (!r) {
    err_ = r.error();
    must_close_ = true;
  }
  co_return r;
}

asio::awaitable<utils::Result<void>> ResponseWriter::Send(std::span<const std::uint8_t> extra, bool final) {
  wire_.clear();
  if (!committed_) AppendHead(wire_, final);
  std::size_t n = body_.size() + extra.size();
  if (no_body_) n = 0;
  // An empty chunk would mark the end of the body, so a Send without body bytes must not write a
  // size line here.
  if (n > 0) {
    if (chunked_) {
      // One chunk covers the buffered bytes and extra together: 10000 buffered plus 30000 new
      // gives 40000, written as 9c40.
      AppendHex(wire_, n);
      wire_.append("\r\n");
    }
    wire_.append(body_);
    sent_body_ += static_cast<std::int64_t>(n);
    if (extra.size() <= kBufferSize) {
      wire_.append(reinterpret_cast<const char*>(extra.data()), extra.size());
    } else {
      // Large writes go out as they are, without another copy.
      auto r = co_await WriteWire(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire_.data()), wire_.size()));
      body_.clear();
      if (!r) co_return r;
      r = co_await WriteWire(extra);
      if (!r) co_return r;
      wire_.clear();
    }
    if (chunked_) wire_.append("\r\n");
  }
  body_.clear();
  if (final && chunked_) wire_.append("0\r\n\r\n");
  co_return co_await WriteWire(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire_.data()), wire_.size()));
}

asio::awaitable<utils::Result<void>> ResponseWriter::Write(std::span<const std::uint8_t> data) {
  if (err_) co_return utils::Fail(err_);
  if (finished_) co_return utils::Fail("http: write after the answer was finished");
  if (data.empty()) co_return utils::Ok();
  if (!head_request_ && StatusAllowsBody(status_)) {
    // Until the head is out the handler may still change Content-Length, so the header itself is
    // read; afterwards declared_ holds the promise made to the peer.
    std::optional<std::int64_t> limit = declared_;
    if (!committed_) {
      if (const std::string* cl = header_.Find("Content-Length")) limit = ParseLength(*cl);
    }
    // With a declared length of 10 and 8 bytes written, a write of 3 fails whole: nothing is
    // counted or buffered and err_ stays empty, so a later write of 2 is still accepted.
    if (limit && written_ + static_cast<std::int64_t>(data.size()) > *limit)
      co_return utils::Fail("http: wrote more than the declared Content-Length");
  }
  // Bytes are counted even when they will be dropped, since a HEAD answer can take its
  // Content-Length from this sum.
  written_ += static_cast<std::int64_t>(data.size());
  if (committed_ && no_body_) co_return utils::Ok();
  if (body_.size() + data.size() <= kBufferSize) {
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return utils::Ok();
  }
  co_return co_await Send(data, false);
}

asio::awaitable<utils::Result<void>> ResponseWriter::Flush() {
  if (err_) co_return utils::Fail(err_);
  if (finished_) co_return utils::Ok();
  // While the head is unsent, an empty body still leads to a Send, which puts the headers out
  // early.
  if (committed_ && body_.empty()) co_return utils::Ok();
  co_return co_await Send({}, false);
}

asio::awaitable<utils::Result<void>> ResponseWriter::Finish() {
  if (finished_) co_return utils::Ok();
  // Nothing more is sent for a broken answer, so a chunked body lacks its final empty chunk and
  // the peer can see that it is incomplete.
  if (broken_) {
    finished_ = true;
    co_return utils::Fail(err_ ? err_ : utils::Error::New("http: answer abandoned"));
  }
  if (err_) {
    finished_ = true;
    co_return utils::Fail(err_);
  }
  auto r = co_await Send({}, true);
  finished_ = true;
  // With 100 declared and 60 sent, the peer still waits for 40 bytes and would take the next
  // answer's head for them.
  if (r && declared_ && !no_body_ && sent_body_ != *declared_) {
    // The peer was promised more than it got; only closing tells it so.
    must_close_ = true;
  }
  co_return r;
}

asio::awaitable<utils::Result<void>> ResponseWriter::SendContinue() {
  if (committed_ || continue_sent_ || err_ || version_ < 11) co_return utils::Ok();
  // Set before the wait, so a repeated call sends nothing even if this write fails. committed_
  // stays false because the real head still has to follow.
  continue_sent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  co_return co_await WriteWire(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()));
}

}  // namespace norvane::http
