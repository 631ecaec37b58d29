#pragma once
// Small helpers shared by the p2p tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/multibase.hpp"

namespace norvane::p2p::testing {

inline std::vector<std::uint8_t> Hex(std::string_view hex) {
  auto v = HexDecode(hex);
  if (!v) return {};
  return *v;
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string Str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace norvane::p2p::testing
