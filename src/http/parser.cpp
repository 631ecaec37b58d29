/*
 * Parses HTTP/1.1 messages piece by piece, in either direction, on top of Beast's basic_parser.
 * Beast calls the overridden hooks as it recognises each part: start line and fields go into the
 * shared MessageHead, body bytes into the destination set for the current call. MessageParser
 * holds one of the two parser kinds, reaches it through Visit and turns Beast's error codes into
 * ParseStatus. A caller feeds PutHead until the head is complete, then PutBody or PutBodyInPlace
 * until Done, and reports a closed stream with PutEof.
 */
#include "http/parser.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

namespace norvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Keeps only a reference to the head, which must outlive it, and borrows the body destination for
// one call at a time.
template <bool isRequest>
class Parser final : public bhttp::basic_parser<isRequest> {
 public:
  explicit Parser(MessageHead& head) : head_(head) {}

  // Also restarts the count, so Produced covers just the bytes written since the last SetDest.
  void SetDest(std::span<std::uint8_t> dest) {
    dest_ = dest;
    produced_ = 0;
  }
  std::size_t Produced() const { return produced_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = version;
  }
  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code&) override {
    head_.status = code;
    head_.reason.assign(reason.data(), reason.size());
    head_.version = version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    head_.header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return Copy(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Copy(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // Returns how many bytes were taken, and Beast counts just those as consumed. With an 8-byte
  // destination already holding 6 and a 5-byte body, 2 are copied, need_buffer is set and the
  // other 3 stay in the caller's input.
  std::size_t Copy(beast::string_view body, beast::error_code& ec) {
    std::size_t room = dest_.size() - produced_;
    std::size_t n = std::min(room, body.size());
    // In place (PutBodyInPlace): the bytes already are where they belong.
    if (n && dest_.data() + produced_ != reinterpret_cast<const std::uint8_t*>(body.data()))
      std::memcpy(dest_.data() + produced_, body.data(), n);
    produced_ += n;
    // Out of room: stop here and let the caller come back with a new buffer.
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  MessageHead& head_;
  std::span<std::uint8_t> dest_;
  std::size_t produced_ = 0;
};

}  // namespace

struct MessageParser::Impl {
  // Declared before the parsers that refer to it, so it is destroyed after them.
  MessageHead head;
  // The constructor fills exactly one of the two. Visit relies on that: when req is empty it
  // dereferences res unchecked.
  std::optional<Parser<true>> req;
  std::optional<Parser<false>> res;

  template <typename F>
  decltype(auto) Visit(F&& f) {
    if (req) return f(*req);
    return f(*res);
  }
  template <typename F>
  decltype(auto) Visit(F&& f) const {
    if (req) return f(*req);
    return f(*res);
  }
};

MessageParser::MessageParser(bool is_request, std::size_t header_limit) : impl_(std::make_unique<Impl>()) {
  // Beast takes a 32-bit limit, so a larger value is capped instead of losing its high bits.
  auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX));
  if (is_request) {
    impl_->req.emplace(impl_->head);
  } else {
    impl_->res.emplace(impl_->head);
  }
  impl_->Visit([&](auto& p) {
    p.header_limit(limit);
    p.body_limit(boost::none);  // bodies are streamed; their size is the handler's business
    p.eager(false);
  });
}

MessageParser::~MessageParser() = default;

namespace {

// A full destination is progress, not failure, so need_buffer gives kOk. error is written only for
// kHeaderLimit and kBad; otherwise it keeps its earlier text.
ParseStatus Map(const beast::error_code& ec, std::string& error) {
  if (!ec || ec == bhttp::error::need_buffer) return ParseStatus::kOk;
  if (ec == bhttp::error::need_more) return ParseStatus::kNeedMore;
  error = ec.message();
  if (ec == bhttp::error::header_limit) return ParseStatus::kHeaderLimit;
  return ParseStatus::kBad;
}

}  // namespace

ParseStatus MessageParser::PutHead(std::span<const std::uint8_t> data, std::size_t& consumed) {
  consumed = 0;
  return impl_->Visit([&](auto& p) {
    beast::error_code ec;
    p.SetDest({});
    consumed = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
    // No body bytes are read here: eager is off, so the parser stops at the
    // end of the head.
    return Map(ec, error_);
  });
}

ParseStatus MessageParser::PutBody(std::span<const std::uint8_t> data, std::span<std::uint8_t> dest,
                                   std::size_t& consumed, std::size_t& produced) {
  consumed = produced = 0;
  return impl_->Visit([&](auto& p) {
    beast::error_code ec;
    // PutHead needs eager off to stop at the end of the head; here it is on so that one put can
    // run from chunk framing into chunk data.
    p.eager(true);
    p.SetDest(dest);
    if (!data.empty()) consumed = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
    // Read before the reset below, because SetDest zeroes the count.
    produced = p.Produced();
    p.SetDest({});
    return Map(ec, error_);
  });
}

std::optional<std::uint64_t> MessageParser::LengthBodyRemaining() const {
  return impl_->Visit([](const auto& p) -> std::optional<std::uint64_t> {
    // With Content-Length 10 and 4 body bytes taken, the result is 6. An unfinished head, a
    // finished message, and a chunked or run-to-close body give nullopt.
    if (!p.is_header_done() || p.is_done() || p.chunked() || !p.content_length()) return std::nullopt;
    auto left = p.content_length_remaining();
    if (!left) return std::nullopt;
    return *left;
  });
}

ParseStatus MessageParser::PutBodyInPlace(std::span<std::uint8_t> body) {
  auto left = LengthBodyRemaining();
  // With 6 bytes left, a span of 7 is refused before the parser sees any of it.
  if (!left || body.size() > *left) {
    error_ = "body bytes beyond the declared length";
    return ParseStatus::kBad;
  }
  std::size_t consumed = 0, produced = 0;
  // Input and destination are the same span, so Copy finds equal pointers and skips the memcpy.
  auto st = PutBody(body, body, consumed, produced);
  // PutBody also returns kOk for a partial take, hence the check of both counts.
  if (st == ParseStatus::kOk && (consumed != body.size() || produced != body.size())) {
    error_ = "body bytes not taken in place";
    return ParseStatus::kBad;
  }
  return st;
}

ParseStatus MessageParser::PutEof() {
  return impl_->Visit([&](auto& p) {
    beast::error_code ec;
    // A stream that ends before its first byte is kBad too, with the same text as a message cut
    // short.
    if (!p.got_some()) {
      error_ = "unexpected EOF";
      return ParseStatus::kBad;
    }
    p.put_eof(ec);
    if (ec) {
      error_ = ec == bhttp::error::partial_message ? "unexpected EOF" : ec.message();
      return ParseStatus::kBad;
    }
    return ParseStatus::kOk;
  });
}

void MessageParser::SkipBody() {
  // Beast acts on this flag when the head ends and requires it to be set before any input, so call
  // this ahead of the first PutHead.
  impl_->Visit([](auto& p) { p.skip(true); });
}

bool MessageParser::HeadDone() const {
  return impl_->Visit([](const auto& p) { return p.is_header_done(); });
}
bool MessageParser::Done() const {
  return impl_->Visit([](const auto& p) { return p.is_done(); });
}
bool MessageParser::Chunked() const {
  return impl_->Visit([](const auto& p) { return p.chunked(); });
}
std::optional<std::uint64_t> MessageParser::ContentLength() const {
  return impl_->Visit([](const auto& p) -> std::optional<std::uint64_t> {
    auto v = p.content_length();
    if (v) return *v;
    return std::nullopt;
  });
}
bool MessageParser::KeepAlive() const {
  return impl_->Visit([](const auto& p) { return p.keep_alive(); });
}
bool MessageParser::NeedEof() const {
  return impl_->Visit([](const auto& p) { return p.need_eof(); });
}
bool MessageParser::HasBody() const {
  // Meaningful once HeadDone is true. Before that no message is done, so this returns true even
  // for one that will have no body.
  return impl_->Visit([](const auto& p) { return !p.is_done(); });
}

MessageHead& MessageParser::Head() { return impl_->head; }

}  // namespace norvane::http
