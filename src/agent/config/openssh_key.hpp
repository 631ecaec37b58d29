#pragma once
// Private keys as SSH tools write them: the "openssh-key-v1" format of
// ssh-keygen ("OPENSSH PRIVATE KEY" PEM) and the PEM forms that SSH also
// reads (PKCS #8 "PRIVATE KEY", PKCS #1 "RSA PRIVATE KEY", SEC 1
// "EC PRIVATE KEY", "DSA PRIVATE KEY"). Only the kind of a key other than an
// OpenSSH Ed25519 one is reported; its material is never kept or put into a
// message.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace norvane::agent {

// Ed25519 key material; wiped when destroyed.
struct Ed25519KeyBytes {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};

  Ed25519KeyBytes() = default;
  Ed25519KeyBytes(const Ed25519KeyBytes&) = default;
  Ed25519KeyBytes& operator=(const Ed25519KeyBytes&) = default;
  ~Ed25519KeyBytes();
};

struct ParsedPrivateKey {
  // The key's kind in the names the conversion message uses:
  // "ed25519.PrivateKey", "*rsa.PrivateKey", "*ecdsa.PrivateKey",
  // "*dsa.PrivateKey", "*ecdh.PrivateKey".
  std::string kind;
  // Set for Ed25519 keys in the OpenSSH form only.
  std::optional<Ed25519KeyBytes> ed25519;
};

// Parses the first PEM block of text as an unencrypted private key. Errors:
// "ssh: no key found", "ssh: this private key is passphrase protected",
// "ssh: unsupported key type \"...\"", "ssh: unhandled key type" and
// format errors of the openssh-key-v1 container.
utils::Result<ParsedPrivateKey> ParseSSHPrivateKey(std::string_view text);

}  // namespace norvane::agent
