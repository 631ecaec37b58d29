#pragma once
// Unsigned varints as multiformats uses them (LEB128, at most 9 bytes and 63
// bits, minimal encoding only), used by multiaddr, multihash, CIDs and
// multistream-select length prefixes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace norvane::p2p {

inline constexpr std::size_t kMaxVarintBytes = 9;

// Appends the minimal encoding of v (v must fit in 63 bits).
void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t v);
void AppendVarint(std::string& out, std::uint64_t v);
std::size_t VarintSize(std::uint64_t v);

struct VarintDecoded {
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes consumed
};

// Decodes a varint at the start of in. Errors: truncated, longer than 9
// bytes, more than 63 bits, or not minimally encoded.
utils::Result<VarintDecoded> DecodeVarint(std::span<const std::uint8_t> in);

// Incremental decoding, one byte at a time (for reading from a stream).
// Push returns true when the varint is complete; an error for invalid input.
class VarintReader {
 public:
  utils::Result<bool> Push(std::uint8_t b);
  std::uint64_t Value() const { return value_; }
  void Reset() { *this = VarintReader(); }

 private:
  std::uint64_t value_ = 0;
  std::size_t count_ = 0;
};

}  // namespace norvane::p2p
