/*
 * Serves a body out of a string in memory, and gathers any body back into one string under a size
 * limit. An empty body is the same class over an empty string, so its first Read already reports
 * the end.
 */
#include "http/body.hpp"

#include <cstring>

namespace norvane::http {

namespace {

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<utils::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (closed_) co_return utils::Fail("http: read on closed body");
    // With 10 bytes held, pos_ at 8 and a 4-byte buf, n is 2; the next call gives 0, the end mark.
    // pos_ never passes data_.size(), so the subtraction can't wrap.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

BodyPtr EmptyBody() { return std::make_shared<StringBodyImpl>(std::string()); }
BodyPtr StringBody(std::string data) { return std::make_shared<StringBodyImpl>(std::move(data)); }

const utils::Error& ErrBodyTooLarge() {
  static const utils::Error e = utils::Error::Kinded("http.MaxBytesError", "http: request body too large");
  return e;
}

boost::asio::awaitable<utils::Result<std::string>> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await body.Read(std::span<std::uint8_t>(buf, sizeof buf));
    if (!n) co_return utils::Fail(n.error());
    if (*n == 0) break;
    // Tested before appending, so out never grows past limit; a body of exactly limit bytes still
    // passes.
    if (out.size() + *n > limit) co_return utils::Fail(ErrBodyTooLarge());
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return out;
}

}  // namespace norvane::http
