#pragma once
// A minimal protobuf wire-format reader and writer, enough for the small
// libp2p messages (keys, Noise handshake payload, identify). Bounded: the
// reader never reads past its input and rejects malformed varints, lengths
// and wire types.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace norvane::p2p::pb {

enum class WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

class Writer {
 public:
  void Varint(std::uint32_t field, std::uint64_t v);
  void Bool(std::uint32_t field, bool v) { Varint(field, v ? 1 : 0); }
  void Bytes(std::uint32_t field, std::span<const std::uint8_t> v);
  void String(std::uint32_t field, std::string_view v);
  // A nested message already encoded.
  void Message(std::uint32_t field, std::span<const std::uint8_t> encoded) { Bytes(field, encoded); }

  const std::vector<std::uint8_t>& Data() const { return buf_; }
  std::vector<std::uint8_t> Take() { return std::move(buf_); }

 private:
  void Tag(std::uint32_t field, WireType t);
  std::vector<std::uint8_t> buf_;
};

// One decoded field. For length-delimited fields `bytes` views the input.
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t varint = 0;  // kVarint, kFixed64, kFixed32
  std::span<const std::uint8_t> bytes;  // kLengthDelimited

  std::string_view AsString() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Iterates over the fields of a message. Unknown fields are returned like any
// other (callers skip what they do not know); groups (wire types 3 and 4) are
// rejected.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool Done() const { return pos_ >= in_.size(); }
  // Next field; call only while !Done().
  utils::Result<Field> Next();

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Protobuf varint (up to 10 bytes, 64 bits; non-minimal encodings accepted
// as protobuf allows).
utils::Result<std::uint64_t> ReadVarint(std::span<const std::uint8_t> in, std::size_t& pos);

}  // namespace norvane::p2p::pb
