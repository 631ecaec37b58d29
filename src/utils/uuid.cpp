#include "utils/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace norvane::utils {

namespace {

std::array<unsigned char, 16> RandomV4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system generator failed; fall back to a seeded engine so that
    // identifiers stay unique even if not unpredictable.
    thread_local std::mt19937_64 eng{std::random_device{}()};
    for (auto& x : b) x = static_cast<unsigned char>(eng());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return b;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string UUIDv4() {
  auto b = RandomV4();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

std::string UUID() {
  auto b = RandomV4();
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  out.resize(15);
  return out;
}

}  // namespace norvane::utils
