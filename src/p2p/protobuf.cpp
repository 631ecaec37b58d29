/*
 * Encodes protobuf fields by appending a tag varint and then the value to one buffer, and decodes
 * them one per call. Next reads a tag, lets its low three bits choose how the value is consumed,
 * and leaves pos_ at the following tag. A failed read does not rewind pos_, so decoding cannot
 * resume after an error.
 */
#include "p2p/protobuf.hpp"

namespace norvane::p2p::pb {

namespace {
// Low seven bits go first, and the high bit says more follow: 300 becomes 0xac 0x02. Zero still
// takes one byte.
void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

// Field 1 with kLengthDelimited gives (1 << 3) | 2 = 0x0a.
void Writer::Tag(std::uint32_t field, WireType t) {
  PutVarint(buf_, (std::uint64_t(field) << 3) | static_cast<std::uint8_t>(t));
}

void Writer::Varint(std::uint32_t field, std::uint64_t v) {
  Tag(field, WireType::kVarint);
  PutVarint(buf_, v);
}

void Writer::Bytes(std::uint32_t field, std::span<const std::uint8_t> v) {
  Tag(field, WireType::kLengthDelimited);
  PutVarint(buf_, v.size());
  buf_.insert(buf_.end(), v.begin(), v.end());
}

void Writer::String(std::uint32_t field, std::string_view v) {
  Bytes(field, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

utils::Result<std::uint64_t> ReadVarint(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return utils::Fail("protobuf: truncated varint");
    std::uint8_t b = in[pos++];
    // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone.
    if (i == 9 && b > 1) return utils::Fail("protobuf: varint overflows 64 bits");
    v |= std::uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return utils::Fail("protobuf: varint longer than 10 bytes");
}

utils::Result<Field> Reader::Next() {
  auto tag = ReadVarint(in_, pos_);
  if (!tag) return utils::Fail(tag.error());
  Field f;
  std::uint64_t number = *tag >> 3;
  // The upper bound also keeps the cast to 32 bits lossless.
  if (number == 0 || number > 0x1fffffff) return utils::Fail("protobuf: invalid field number");
  f.number = static_cast<std::uint32_t>(number);
  switch (*tag & 7) {
    case 0: {
      f.type = WireType::kVarint;
      auto v = ReadVarint(in_, pos_);
      if (!v) return utils::Fail(v.error());
      f.varint = *v;
      return f;
    }
    case 1:
    case 5: {
      std::size_t n = (*tag & 7) == 1 ? 8 : 4;
      // pos_ never exceeds the input size, so this subtraction cannot wrap.
      if (in_.size() - pos_ < n) return utils::Fail("protobuf: truncated fixed-size field");
      std::uint64_t v = 0;
      // Assembled byte by byte as little-endian, whatever the host's order or alignment.
      for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(in_[pos_ + i]) << (8 * i);
      pos_ += n;
      f.type = n == 8 ? WireType::kFixed64 : WireType::kFixed32;
      f.varint = v;
      return f;
    }
    case 2: {
      auto len = ReadVarint(in_, pos_);
      if (!len) return utils::Fail(len.error());
      // Compared as 64 bits before narrowing; adding a huge length to pos_ instead could wrap and
      // pass.
      if (*len > in_.size() - pos_) return utils::Fail("protobuf: length-delimited field runs past the message");
      f.type = WireType::kLengthDelimited;
      f.bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
      pos_ += static_cast<std::size_t>(*len);
      return f;
    }
    default:
      return utils::Fail(utils::Error::Format("protobuf: unsupported wire type {}", *tag & 7));
  }
}

}  // namespace norvane::p2p::pb
