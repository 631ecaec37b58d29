#pragma once
// Certificates of the libp2p TLS handshake (used by QUIC). The host key never
// signs a certificate: each endpoint makes a self-signed certificate on a
// fresh ECDSA P-256 key and proves the host key with an extension
// (1.3.6.1.4.1.53594.1.1) holding
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// where publicKey is the libp2p PublicKey protobuf and signature is the host
// key's signature over "libp2p-tls-handshake:" + the certificate's DER
// SubjectPublicKeyInfo.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/keys.hpp"
#include "p2p/peer_id.hpp"
#include "utils/error.hpp"

namespace norvane::p2p {

inline constexpr std::string_view kLibp2pTlsAlpn = "libp2p";
inline constexpr std::string_view kLibp2pTlsExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kLibp2pTlsSignaturePrefix = "libp2p-tls-handshake:";

struct SignedKey {
  std::vector<std::uint8_t> public_key;  // PublicKey protobuf
  std::vector<std::uint8_t> signature;
};

// Strict DER: definite minimal lengths, nothing after the sequence.
utils::Result<SignedKey> ParseSignedKey(std::span<const std::uint8_t> der);
std::vector<std::uint8_t> EncodeSignedKey(const SignedKey& k);

// Our certificate and its private key. key_pem is a secret: it lives only
// in memory and is wiped when the identity is destroyed.
class TlsIdentity {
 public:
  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  TlsIdentity(TlsIdentity&&) noexcept = default;
  TlsIdentity& operator=(TlsIdentity&&) noexcept = default;
  ~TlsIdentity();

  // A certificate valid from an hour before `now` (clock skew) for about a
  // hundred years: it lives no longer than the process anyway.
  static utils::Result<TlsIdentity> Make(const Ed25519PrivateKey& host, std::chrono::system_clock::time_point now);

  const std::vector<std::uint8_t>& CertDer() const { return cert_der_; }
  const std::string& CertPem() const { return cert_pem_; }
  const std::string& KeyPem() const { return key_pem_; }

 private:
  std::vector<std::uint8_t> cert_der_;
  std::string cert_pem_;
  std::string key_pem_;
};

struct VerifiedPeer {
  PeerId id;
  PublicKey key;
  // The certificate's validity window, in seconds (certificates may run to
  // year 9999, past what nanosecond time points hold).
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
};

// Checks the certificates a peer presented and returns who it is: exactly
// one certificate, valid at `now`, correctly self-signed, no deprecated
// unique ids, no critical extension we do not understand, the libp2p
// extension present once and its signature made by the key it carries.
// The caller compares the id with the peer it meant to reach.
utils::Result<VerifiedPeer> VerifyPeerCertificates(std::span<const std::span<const std::uint8_t>> chain,
                                                   std::chrono::system_clock::time_point now);
utils::Result<VerifiedPeer> VerifyPeerCertificate(std::span<const std::uint8_t> der,
                                                  std::chrono::system_clock::time_point now);

// VerifyPeerCertificates with a memory of certificates that passed, by
// their exact bytes: a peer that connects again (an endpoint keeps its
// certificate) costs no parsing or signature checks, about 0.35 ms of each
// handshake. The validity window is checked against `now` every time;
// failures are not remembered. Safe for concurrent use.
class PeerCertificateCache {
 public:
  explicit PeerCertificateCache(std::size_t capacity = 256) : capacity_(capacity) {}
  utils::Result<VerifiedPeer> Verify(std::span<const std::span<const std::uint8_t>> chain,
                                     std::chrono::system_clock::time_point now);
  std::size_t Size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, VerifiedPeer> known_;
  std::deque<std::string> order_;  // oldest first, for eviction
};

}  // namespace norvane::p2p
