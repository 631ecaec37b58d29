/*
 * Turns a host name into the bytes of a DNS query and the bytes of a reply back into addresses.
 * DecodeAnswer is the outer step: it has DecodeMessage split the reply into questions and records
 * through a Reader, whose position moves on with each read, then matches header and question
 * against the query before it collects addresses. The first bad field ends the whole decode with
 * an error. Nothing is kept between calls, so the caller must give DecodeAnswer the same id, name
 * and type it gave EncodeQuery.
 */
#include "agent/outbound/dns_message.hpp"

#include <fmt/format.h>

namespace norvane::agent::dns {

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;
// Pointers add nothing to a name's length, so the 255-byte limit does not bound a long chain of
// them; this count does.
constexpr int kMaxPointers = 64;

// Folds only A to Z, because DNS names compare without regard to ASCII case while all other bytes
// must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg) : msg_(msg) {}

  utils::Result<std::uint16_t> U16() {
    if (msg_.size() - pos_ < 2) return Short();
    // Network byte order, high byte first: 0x01 0x2C gives 300.
    std::uint16_t v = static_cast<std::uint16_t>(msg_[pos_] << 8 | msg_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  utils::Result<std::uint32_t> U32() {
    auto hi = U16();
    if (!hi) return utils::Fail(hi.error());
    auto lo = U16();
    if (!lo) return utils::Fail(lo.error());
    return static_cast<std::uint32_t>(*hi) << 16 | *lo;
  }
  utils::Result<std::vector<std::uint8_t>> Bytes(std::size_t n) {
    if (msg_.size() - pos_ < n) return Short();
    std::vector<std::uint8_t> out(msg_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  msg_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

  // A possibly compressed name, as dotted text with a trailing ".".
  utils::Result<std::string> Name() {
    std::string out;
    std::size_t wire_len = 0;  // as if uncompressed, with the root byte
    std::size_t p = pos_;
    std::size_t resume = 0;  // where reading goes on after the first pointer
    int pointers = 0;
    for (;;) {
      if (p >= msg_.size()) return Short();
      const std::uint8_t len = msg_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= msg_.size()) return Short();
        // The low 14 bits are an offset from the start of the message: 0xC0 0x0C gives 12, the
        // first byte after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | msg_[p + 1];
        // Only backwards: a pointer can never reach itself or a later one,
        // so a loop is impossible.
        if (target >= p) return utils::Fail("dns: compression pointer does not point backwards");
        if (++pointers > kMaxPointers) return utils::Fail("dns: too many compression pointers");
        // Only the first jump decides where the next field starts: a pointer at offset 40 resumes
        // at 42, however many jumps follow.
        if (pointers == 1) resume = p + 2;
        p = target;
        continue;
      }
      // The top bits are now 01 or 10 if set at all. Past this check len is at most 63, so labels
      // need no length check of their own.
      if ((len & 0xC0) != 0) return utils::Fail(fmt::format("dns: unsupported label type 0x{:02x}", len));
      // Counts each label with its length byte, before and after jumps alike: "example.com." costs
      // 8 + 4 + 1 = 13.
      wire_len += 1u + len;
      if (wire_len > kMaxName) return utils::Fail("dns: name longer than 255 bytes");
      if (len == 0) {
        pos_ = pointers ? resume : p + 1;
        if (out.empty()) out.push_back('.');
        return out;
      }
      if (msg_.size() - (p + 1) < len) return Short();
      out.append(reinterpret_cast<const char*>(msg_.data() + p + 1), len);
      out.push_back('.');
      p += 1u + len;
    }
  }

 private:
  static std::unexpected<utils::Error> Short() { return utils::Fail("dns: message truncated"); }
  std::span<const std::uint8_t> msg_;
  // Never beyond msg_.size(): each method checks before it advances, and the unsigned subtractions
  // above would wrap otherwise. Name moves it only on success.
  std::size_t pos_ = 0;
};

}  // namespace

std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

utils::Result<std::vector<std::uint8_t>> EncodeQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  const std::string fq = Fqdn(name);
  // The 12-byte header: the id, flags 0x0100 (recursion desired), one question, and zero for the
  // other three counts.
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                   0, 1, 0, 0, 0, 0, 0, 0};
  if (fq != ".") {
    std::size_t start = 0;
    while (start < fq.size()) {
      // Always finds a dot, since Fqdn made the name end in one. An empty name has become "." and
      // skips this loop, leaving just the root byte.
      const auto dot = fq.find('.', start);
      const auto len = dot - start;
      if (len == 0) return utils::Fail(fmt::format("dns: empty label in \"{}\"", name));
      if (len > kMaxLabel) return utils::Fail(fmt::format("dns: label longer than 63 bytes in \"{}\"", name));
      out.push_back(static_cast<std::uint8_t>(len));
      out.insert(out.end(), fq.begin() + static_cast<std::ptrdiff_t>(start), fq.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
  }
  out.push_back(0);
  // Must run before type and class are appended: here out holds exactly the 12 header bytes and
  // the encoded name.
  if (out.size() - 12 > kMaxName) return utils::Fail("dns: name longer than 255 bytes");
  out.insert(out.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, kClassIN});
  return out;
}

utils::Result<Reply> DecodeMessage(std::span<const std::uint8_t> msg) {
  if (msg.size() > kMaxMessage) return utils::Fail("dns: message longer than 65535 bytes");
  Reader r(msg);
  Reply reply;
  auto id = r.U16();
  auto flags = r.U16();
  auto qd = r.U16();
  auto an = r.U16();
  auto ns = r.U16();
  auto ar = r.U16();
  if (!ar) return utils::Fail(ar.error());  // each read fails only once the message is too short
  reply.id = *id;
  reply.flags = *flags;
  // The counts come from the message, so nothing is reserved by them; a count of 65535 in a short
  // message ends at the first read that fails.
  for (int i = 0; i < *qd; ++i) {
    Question q;
    auto name = r.Name();
    if (!name) return utils::Fail(name.error());
    auto type = r.U16();
    auto klass = r.U16();
    if (!klass) return utils::Fail(klass.error());
    reply.questions.push_back({std::move(*name), *type, *klass});
  }
  for (int i = 0; i < *an; ++i) {
    Record rec;
    auto name = r.Name();
    if (!name) return utils::Fail(name.error());
    auto type = r.U16();
    auto klass = r.U16();
    auto ttl = r.U32();
    auto rdlen = r.U16();
    // Testing the last read covers the ones before it: a failed U16, or a U32 that fails halfway,
    // leaves fewer than two bytes, so rdlen fails too.
    if (!rdlen) return utils::Fail(rdlen.error());
    auto data = r.Bytes(*rdlen);
    if (!data) return utils::Fail(data.error());
    // The data stays raw. A name inside it, as in a CNAME, may hold pointers into the whole
    // message and cannot be decoded from these bytes alone.
    reply.answers.push_back({std::move(*name), *type, *klass, *ttl, std::move(*data)});
  }
  return reply;
}

utils::Result<Addresses> DecodeAnswer(std::span<const std::uint8_t> msg, std::uint16_t id, std::string_view name,
                                      std::uint16_t type) {
  auto reply = DecodeMessage(msg);
  if (!reply) return utils::Fail(reply.error());
  if (!(reply->flags & 0x8000)) return utils::Fail("dns: message is not a response");
  if (reply->id != id) return utils::Fail(fmt::format("dns: response id {} does not match query id {}", reply->id, id));
  if (reply->Rcode() != 0) return utils::Fail(fmt::format("dns: server answered with error code {}", reply->Rcode()));
  if (reply->Truncated()) return utils::Fail("dns: response truncated (TC bit set)");
  const std::string fq = Fqdn(name);
  // The size test comes first so that questions[0] exists. The name is compared without case,
  // since the echo may differ in it.
  if (reply->questions.size() != 1 || !EqualFoldAscii(reply->questions[0].name, fq) ||
      reply->questions[0].type != type || reply->questions[0].klass != kClassIN)
    return utils::Fail("dns: response does not answer the question asked");
  Addresses out;
  // Owner names are not compared, because behind a CNAME the addresses carry the alias target's
  // name. Other record types are passed over, and a reply without addresses succeeds with empty
  // lists.
  for (const auto& rec : reply->answers) {
    if (rec.klass != kClassIN) continue;
    if (rec.type == kTypeA) {
      if (rec.data.size() != 4) return utils::Fail("dns: A record with a length other than 4");
      std::array<std::uint8_t, 4> a{};
      // The length check above keeps this copy within the four-byte array.
      std::copy(rec.data.begin(), rec.data.end(), a.begin());
      out.v4.push_back(a);
      out.in_order.push_back(rec.data);
    } else if (rec.type == kTypeAAAA) {
      if (rec.data.size() != 16) return utils::Fail("dns: AAAA record with a length other than 16");
      std::array<std::uint8_t, 16> a{};
      std::copy(rec.data.begin(), rec.data.end(), a.begin());
      out.v6.push_back(a);
      out.in_order.push_back(rec.data);
    }
  }
  return out;
}

}  // namespace norvane::agent::dns
