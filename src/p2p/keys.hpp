#pragma once
// Identity keys in the libp2p key protobuf:
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
// Our own identity is always Ed25519. Remote keys may be of any libp2p key
// type; signatures are verified for Ed25519, secp256k1, ECDSA and RSA.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace norvane::p2p {

enum class KeyType : std::uint8_t { kRSA = 0, kEd25519 = 1, kSecp256k1 = 2, kECDSA = 3 };

std::string KeyTypeName(KeyType t);

// A public key of any libp2p key type, kept in its libp2p encoding.
class PublicKey {
 public:
  PublicKey() = default;
  PublicKey(KeyType type, std::vector<std::uint8_t> data) : type_(type), data_(std::move(data)) {}

  // Decodes the PublicKey protobuf. Only the key's framing is checked here;
  // the key material is checked by Verify.
  static utils::Result<PublicKey> FromProtobuf(std::span<const std::uint8_t> encoded);
  // The deterministic protobuf encoding (type, then data; minimal varints).
  std::vector<std::uint8_t> ToProtobuf() const;

  KeyType Type() const { return type_; }
  // The key material: 32 raw bytes for Ed25519, 33-byte compressed point for
  // secp256k1, DER SubjectPublicKeyInfo for ECDSA and RSA.
  const std::vector<std::uint8_t>& Data() const { return data_; }

  // Verifies sig over msg with the rules of the key's type. Returns false for
  // a bad signature; an error when the key itself is malformed or its type
  // is not supported.
  utils::Result<bool> Verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  KeyType type_ = KeyType::kEd25519;
  std::vector<std::uint8_t> data_;
};

// An Ed25519 private key (our identity).
class Ed25519PrivateKey {
 public:
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  Ed25519PrivateKey(const Ed25519PrivateKey& other);
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey& other);
  Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept = default;
  ~Ed25519PrivateKey();

  static utils::Result<Ed25519PrivateKey> Generate();
  static utils::Result<Ed25519PrivateKey> FromSeed(std::span<const std::uint8_t> seed);
  // The PrivateKey protobuf (Data: seed + public key, 64 bytes; the older
  // 96-byte form with the public key twice is accepted too).
  static utils::Result<Ed25519PrivateKey> FromProtobuf(std::span<const std::uint8_t> encoded);
  std::vector<std::uint8_t> ToProtobuf() const;

  const std::array<std::uint8_t, kSeedSize>& Seed() const { return seed_; }
  const std::array<std::uint8_t, kPublicKeySize>& RawPublicKey() const { return pub_; }
  // The matching public key (named as the configuration code expects).
  p2p::PublicKey PublicKey() const;

  // Ed25519 signature of msg (64 bytes).
  utils::Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> msg) const;

 private:
  Ed25519PrivateKey() = default;
  struct Impl;
  std::array<std::uint8_t, kSeedSize> seed_{};
  std::array<std::uint8_t, kPublicKeySize> pub_{};
  std::shared_ptr<Impl> impl_;  // OpenSSL key, shared between copies (immutable)
};

// Fills buf with cryptographically secure random bytes.
utils::Result<void> RandomBytes(std::span<std::uint8_t> buf);

}  // namespace norvane::p2p
