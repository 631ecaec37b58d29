#pragma once
// Peer ids: the multihash of a public key's protobuf encoding; the identity
// multihash for encodings of at most 42 bytes (Ed25519 keys), sha2-256 above.
// Text form: bare base58btc ("12D3KooW..." for Ed25519, "Qm..." for sha2-256);
// the CIDv1 form (multibase, codec libp2p-key 0x72) is accepted on input.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/keys.hpp"
#include "utils/error.hpp"

namespace norvane::p2p {

class PeerId {
 public:
  PeerId() = default;

  static PeerId FromPublicKey(const PublicKey& key);
  // Parses the base58btc text or the CIDv1 text form.
  static utils::Result<PeerId> Parse(std::string_view text);
  // From the binary multihash (as in a /p2p/ multiaddr component).
  static utils::Result<PeerId> FromBytes(std::span<const std::uint8_t> multihash);

  bool Empty() const { return bytes_.empty(); }
  // Base58btc of the multihash.
  std::string ToString() const;
  // CIDv1, libp2p-key, base32 ("bafz...").
  std::string ToCidString() const;
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

  // The public key inlined in an identity multihash; an error for sha2-256
  // peer ids, whose key must come from elsewhere (the handshake).
  utils::Result<PublicKey> ExtractPublicKey() const;
  // True when key's peer id is this one.
  bool MatchesPublicKey(const PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit PeerId(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace norvane::p2p

template <>
struct std::hash<norvane::p2p::PeerId> {
  std::size_t operator()(const norvane::p2p::PeerId& id) const noexcept;
};
