// The identify message: the length-prefixed stream form and the bare
// protobuf; whatever decodes must re-encode to the same fields.
#include "p2p/identify.hpp"

using namespace norvane::p2p;

namespace {
bool SameFields(const IdentifyMessage& a, const IdentifyMessage& b) {
  return a.protocol_version == b.protocol_version && a.agent_version == b.agent_version &&
         a.public_key == b.public_key && a.listen_addrs == b.listen_addrs && a.observed_addr == b.observed_addr &&
         a.protocols == b.protocols;
}
const PeerId& SomePeer() {
  static const PeerId id = *PeerId::Parse("12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7");
  return id;
}
void Check(const IdentifyMessage& msg) {
  (void)PeerInfoFromIdentify(msg, SomePeer());
  auto again = IdentifyMessage::Decode(msg.Encode());
  if (!again || !SameFields(*again, msg)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto m = DecodeIdentifyStream(in)) Check(*m);
  if (auto m = IdentifyMessage::Decode(in)) Check(*m);
  return 0;
}
