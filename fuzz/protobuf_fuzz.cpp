// The protobuf reader, the libp2p key messages (and the key material they
// carry, parsed by OpenSSL when verifying) and the Noise handshake payload.
#include "p2p/keys.hpp"
#include "p2p/noise.hpp"
#include "p2p/protobuf.hpp"

using namespace norvane::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  pb::Reader r(in);
  for (int i = 0; i < 10000 && !r.Done(); ++i) {
    auto f = r.Next();
    if (!f) break;
    if (f->type == pb::WireType::kLengthDelimited && f->bytes.size() > size) __builtin_trap();
  }
  if (auto key = PublicKey::FromProtobuf(in)) {
    static const std::uint8_t msg[] = "noise-libp2p-static-key:fuzz";
    std::vector<std::uint8_t> sig(in.begin(), in.begin() + std::min<std::size_t>(in.size(), 72));
    (void)key->Verify(msg, sig);
    if (PublicKey::FromProtobuf(key->ToProtobuf()).value_or(PublicKey()) != *key) __builtin_trap();
    (void)PeerId::FromPublicKey(*key);
  }
  (void)Ed25519PrivateKey::FromProtobuf(in);
  if (auto p = NoiseHandshakePayload::Decode(in)) (void)PublicKey::FromProtobuf(p->identity_key);
  return 0;
}
