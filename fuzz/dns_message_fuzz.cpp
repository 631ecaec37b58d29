// DNS-over-HTTPS replies: whatever the bytes, decoding ends with a value or
// an error; names stay within 255 bytes and records within the message.
#include <cstdlib>
#include <span>

#include "agent/outbound/dns_message.hpp"

namespace dns = norvane::agent::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> msg(data, size);
  if (auto reply = dns::DecodeMessage(msg)) {
    for (const auto& q : reply->questions)
      if (q.name.size() > 255) std::abort();
    for (const auto& r : reply->answers) {
      if (r.name.size() > 255 || r.data.size() > size) std::abort();
    }
  }
  if (auto addrs = dns::DecodeAnswer(msg, 0, "acme.norvane.example")) {
    for (const auto& a : addrs->in_order)
      if (a.size() != 4 && a.size() != 16) std::abort();
  }
  // Queries built from the input as a name either fail or decode back as asked.
  std::string_view name(reinterpret_cast<const char*>(data), size < 300 ? size : 300);
  if (auto q = dns::EncodeQuery(7, name)) {
    auto back = dns::DecodeMessage(*q);
    if (!back || back->questions.size() != 1 || back->id != 7) std::abort();
  }
  return 0;
}
