// AutoNAT v1 messages: the length-prefixed frame and the bare protobuf.
// Whatever decodes re-encodes to the same fields, and the dial-back plan for
// it never holds an address with another IP than the observed one, nor more
// addresses than the policy allows.
#include "p2p/autonat_message.hpp"

using namespace norvane::p2p;

namespace {
bool Same(const AutonatMessage& a, const AutonatMessage& b) {
  if (a.type != b.type || a.dial.has_value() != b.dial.has_value() ||
      a.dial_response.has_value() != b.dial_response.has_value())
    return false;
  if (a.dial) {
    if (a.dial->peer.has_value() != b.dial->peer.has_value()) return false;
    if (a.dial->peer && (a.dial->peer->id != b.dial->peer->id || a.dial->peer->addrs != b.dial->peer->addrs)) return false;
  }
  if (a.dial_response) {
    const auto &x = *a.dial_response, &y = *b.dial_response;
    if (x.status != y.status || x.status_text != y.status_text || x.addr != y.addr) return false;
  }
  return true;
}

const PeerId& Requester() {
  static const PeerId id = *PeerId::Parse("12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7");
  return id;
}

void Check(const AutonatMessage& msg) {
  auto again = AutonatMessage::Decode(msg.Encode());
  if (!again || !Same(*again, msg)) __builtin_trap();
  static const Multiaddr observed = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/40000");
  DialBackPolicy policy;
  policy.allow_loopback = true;
  auto plan = PlanDialBack(msg, Requester(), observed, policy);
  if (plan.addrs.size() > policy.max_addrs) __builtin_trap();
  if (!plan.addrs.empty() && plan.refusal != AutonatStatus::kOk) __builtin_trap();
  for (const auto& a : plan.addrs)
    if (a.Components().empty() || a.Components()[0] != observed.Components()[0]) __builtin_trap();
  policy.allow_loopback = false;
  if (!PlanDialBack(msg, Requester(), observed, policy).addrs.empty()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto m = DecodeAutonatFrame(in)) Check(*m);
  if (auto m = AutonatMessage::Decode(in)) Check(*m);
  return 0;
}
