#include "utils/uuid.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <cstring>
#include <random>

namespace norvane::utils {

namespace {

// Random bytes are drawn from the system generator in batches: one call per
// identifier made it a noticeable share of serving a small HTTP request
// (each inbound request gets an id). A forked child drops what its parent
// had drawn, so the two never hand out the same identifiers.
struct RandomBatch {
  static constexpr std::size_t kSize = 512;
  std::array<unsigned char, kSize> bytes{};
  std::size_t pos = kSize;
};

thread_local RandomBatch batch;

void DropBatchInChild() { batch.pos = RandomBatch::kSize; }

void Fill(unsigned char* out, std::size_t n) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, DropBatchInChild);
    return true;
  }();
  (void)registered;
  if (batch.pos + n > RandomBatch::kSize) {
    if (RAND_bytes(batch.bytes.data(), static_cast<int>(batch.bytes.size())) != 1) {
      // The system generator failed; fall back to a seeded engine so that
      // identifiers stay unique even if not unpredictable.
      thread_local std::mt19937_64 eng{std::random_device{}()};
      for (auto& x : batch.bytes) x = static_cast<unsigned char>(eng());
    }
    batch.pos = 0;
  }
  std::memcpy(out, batch.bytes.data() + batch.pos, n);
  // Used bytes are not kept around.
  std::memset(batch.bytes.data() + batch.pos, 0, n);
  batch.pos += n;
}

std::array<unsigned char, 16> RandomV4() {
  std::array<unsigned char, 16> b{};
  Fill(b.data(), b.size());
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
