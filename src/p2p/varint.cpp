/*
 * Encodes integers as little-endian groups of seven bits and decodes them through one
 * byte-at-a-time reader, which the span decoder shares so both apply the same limits.
 */
#include "p2p/varint.hpp"

namespace norvane::p2p {

namespace {
template <typename Out>
void AppendTo(Out& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The high bit marks that more bytes follow: 300 becomes 0xAC, then 0x02.
    out.push_back(static_cast<typename Out::value_type>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<typename Out::value_type>(v));
}
}  // namespace

void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t v) { AppendTo(out, v); }
void AppendVarint(std::string& out, std::uint64_t v) { AppendTo(out, v); }

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

utils::Result<bool> VarintReader::Push(std::uint8_t b) {
  if (count_ >= kMaxVarintBytes) return utils::Fail("varint longer than 9 bytes");
  // The count check above caps the shift at 56, so nine groups fill bits 0 to 62 and nothing is
  // shifted out.
  value_ |= std::uint64_t(b & 0x7f) << (7 * count_);
  ++count_;
  if (b & 0x80) {
    if (count_ == kMaxVarintBytes) return utils::Fail("varint longer than 9 bytes");
    return false;
  }
  // A last byte of zero means the encoding had a needless trailing group.
  if (b == 0 && count_ > 1) return utils::Fail("varint not minimally encoded");
  return true;
}

utils::Result<VarintDecoded> DecodeVarint(std::span<const std::uint8_t> in) {
  VarintReader r;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto done = r.Push(in[i]);
    if (!done) return utils::Fail(done.error());
    if (*done) return VarintDecoded{r.Value(), i + 1};
  }
  // Also reached for empty input, since no byte ended the varint.
  return utils::Fail("truncated varint");
}

}  // namespace norvane::p2p
