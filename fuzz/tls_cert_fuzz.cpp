// The libp2p TLS certificate extension (SignedKey DER) and whole peer
// certificates as a handshake would hand them over.
#include <chrono>
#include <cstdlib>

#include "p2p/tls_cert.hpp"

namespace p2p = norvane::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto k = p2p::ParseSignedKey(in)) {
    // Strict DER has one encoding per value.
    if (p2p::EncodeSignedKey(*k) != std::vector<std::uint8_t>(in.begin(), in.end())) std::abort();
  }
  auto now = std::chrono::system_clock::from_time_t(1767225600);
  if (auto peer = p2p::VerifyPeerCertificate(in, now)) {
    if (!peer->id.MatchesPublicKey(peer->key)) std::abort();
  }
  return 0;
}
