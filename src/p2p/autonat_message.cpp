/*
 * Turns AutoNAT messages into bytes and back, and decides from a decoded request which addresses
 * may be dialled. A frame goes through DecodeAutonatFrame, which checks the length prefix, to
 * AutonatMessage::Decode, which hands nested messages to one helper per level. PlanDialBack then
 * takes the message and the address the connection was seen from and gives either a list of
 * addresses or a refusal. The code keeps no state between calls, and failures come back as values
 * with the failing part named in the error.
 */
#include "p2p/autonat_message.hpp"

#include <algorithm>

#include "p2p/protobuf.hpp"
#include "p2p/varint.hpp"

namespace norvane::p2p {

using utils::Error;
using utils::Fail;
using utils::Result;

namespace {

// The numbers repeat because each protobuf message numbers its own fields: 1 is the type in the
// outer message, the peer in a Dial and the status in a DialResponse. A constant is therefore only
// meaningful in the decoder or encoder of its own message.
enum : std::uint32_t {
  // Message
  kFieldType = 1,
  kFieldDial = 2,
  kFieldDialResponse = 3,
  // Dial
  kFieldDialPeer = 1,
  // PeerInfo
  kFieldPeerId = 1,
  kFieldPeerAddrs = 2,
  // DialResponse
  kFieldStatus = 1,
  kFieldStatusText = 2,
  kFieldAddr = 3,
};

// Copies the bytes, so that a decoded message owns its data and can outlive the input buffer.
std::vector<std::uint8_t> ToVec(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// A field we know with another wire type fails the whole decode, whereas the callers pass over
// field numbers they don't know, which leaves room for extensions.
Result<void> Expect(const pb::Field& f, pb::WireType t, std::string_view what) {
  if (f.type != t) return Fail(Error::Format("autonat message: {} has the wrong wire type", what));
  return utils::Ok();
}

// Adds to what `out` already holds. When a peer info comes in two parts, the later id replaces the
// earlier one and the addresses of both are kept in order.
Result<void> DecodePeerInfo(std::span<const std::uint8_t> in, AutonatPeerInfo& out) {
  pb::Reader r(in);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(Error::Wrap(f.error(), "autonat message: peer info"));
    if (f->number == kFieldPeerId) {
      if (auto ok = Expect(*f, pb::WireType::kLengthDelimited, "peer id"); !ok) return ok;
      out.id = ToVec(f->bytes);
    } else if (f->number == kFieldPeerAddrs) {
      if (auto ok = Expect(*f, pb::WireType::kLengthDelimited, "peer address"); !ok) return ok;
      out.addrs.push_back(ToVec(f->bytes));
    }
  }
  return utils::Ok();
}

Result<void> DecodeDial(std::span<const std::uint8_t> in, AutonatDial& out) {
  pb::Reader r(in);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(Error::Wrap(f.error(), "autonat message: dial"));
    if (f->number != kFieldDialPeer) continue;
    if (auto ok = Expect(*f, pb::WireType::kLengthDelimited, "dial peer"); !ok) return ok;
    // Emplacing again would wipe the fields of an earlier part and break the merge.
    if (!out.peer) out.peer.emplace();
    if (auto ok = DecodePeerInfo(f->bytes, *out.peer); !ok) return ok;
  }
  return utils::Ok();
}

Result<void> DecodeDialResponse(std::span<const std::uint8_t> in, AutonatDialResponse& out) {
  pb::Reader r(in);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(Error::Wrap(f.error(), "autonat message: dial response"));
    switch (f->number) {
      case kFieldStatus:
        if (auto ok = Expect(*f, pb::WireType::kVarint, "status"); !ok) return ok;
        out.status = f->varint;
        break;
      case kFieldStatusText:
        if (auto ok = Expect(*f, pb::WireType::kLengthDelimited, "status text"); !ok) return ok;
        out.status_text = std::string(f->AsString());
        break;
      case kFieldAddr:
        if (auto ok = Expect(*f, pb::WireType::kLengthDelimited, "address"); !ok) return ok;
        out.addr = ToVec(f->bytes);
        break;
      default:
        break;
    }
  }
  return utils::Ok();
}

std::vector<std::uint8_t> EncodePeerInfo(const AutonatPeerInfo& p) {
  pb::Writer w;
  if (p.id) w.Bytes(kFieldPeerId, *p.id);
  for (const auto& a : p.addrs) w.Bytes(kFieldPeerAddrs, a);
  return w.Take();
}

}  // namespace

// The enum has a fixed underlying type, so casting an arbitrary number from the wire is well
// defined; a value such as 7 matches no case and falls through to the empty name.
std::string_view AutonatStatusName(std::uint64_t status) {
  switch (static_cast<AutonatStatus>(status)) {
    case AutonatStatus::kOk:
      return "OK";
    case AutonatStatus::kDialError:
      return "E_DIAL_ERROR";
    case AutonatStatus::kDialRefused:
      return "E_DIAL_REFUSED";
    case AutonatStatus::kBadRequest:
      return "E_BAD_REQUEST";
    case AutonatStatus::kInternalError:
      return "E_INTERNAL_ERROR";
  }
  return {};
}

// Goes by whether a field is set, not by its value: DIAL is type 0 and is still handed to the
// writer, while an unset type is left out.
std::vector<std::uint8_t> AutonatMessage::Encode() const {
  pb::Writer w;
  if (type) w.Varint(kFieldType, *type);
  if (dial) {
    pb::Writer d;
    if (dial->peer) d.Message(kFieldDialPeer, EncodePeerInfo(*dial->peer));
    w.Message(kFieldDial, d.Data());
  }
  if (dial_response) {
    pb::Writer d;
    if (dial_response->status) d.Varint(kFieldStatus, *dial_response->status);
    if (dial_response->status_text) d.String(kFieldStatusText, *dial_response->status_text);
    if (dial_response->addr) d.Bytes(kFieldAddr, *dial_response->addr);
    w.Message(kFieldDialResponse, d.Data());
  }
  return w.Take();
}

// Checks the structure only. A message without a type or a dial decodes without error, and
// PlanDialBack is what turns it down.
Result<AutonatMessage> AutonatMessage::Decode(std::span<const std::uint8_t> in) {
  AutonatMessage m;
  pb::Reader r(in);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(Error::Wrap(f.error(), "autonat message"));
    switch (f->number) {
      case kFieldType:
        if (auto ok = Expect(*f, pb::WireType::kVarint, "type"); !ok) return Fail(ok.error());
        m.type = f->varint;
        break;
      case kFieldDial:
        if (auto ok = Expect(*f, pb::WireType::kLengthDelimited, "dial"); !ok) return Fail(ok.error());
        if (!m.dial) m.dial.emplace();
        if (auto ok = DecodeDial(f->bytes, *m.dial); !ok) return Fail(ok.error());
        break;
      case kFieldDialResponse:
        if (auto ok = Expect(*f, pb::WireType::kLengthDelimited, "dial response"); !ok) return Fail(ok.error());
        if (!m.dial_response) m.dial_response.emplace();
        if (auto ok = DecodeDialResponse(f->bytes, *m.dial_response); !ok) return Fail(ok.error());
        break;
      default:
        break;
    }
  }
  return m;
}

AutonatMessage AutonatMessage::Response(AutonatStatus status, std::string text, std::optional<Multiaddr> addr) {
  AutonatMessage m;
  m.type = static_cast<std::uint64_t>(AutonatType::kDialResponse);
  auto& r = m.dial_response.emplace();
  r.status = static_cast<std::uint64_t>(status);
  // An empty text leaves the field out instead of sending an empty string.
  if (!text.empty()) r.status_text = std::move(text);
  if (addr) r.addr = addr->Bytes();
  return m;
}

std::vector<std::uint8_t> EncodeAutonatFrame(const AutonatMessage& msg) {
  auto body = msg.Encode();
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + kMaxVarintBytes);
  AppendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<AutonatMessage> DecodeAutonatFrame(std::span<const std::uint8_t> in) {
  auto len = DecodeVarint(in);
  if (!len) return Fail(Error::Wrap(len.error(), "autonat message length"));
  // The limit applies to the body alone and is checked before the bytes are compared with the
  // prefix, so a huge claimed length is reported as over the limit and not as a mismatch.
  if (len->value > kMaxAutonatMessage)
    return Fail(Error::Format("autonat message of {} bytes is over the limit of {}", len->value, kMaxAutonatMessage));
  // What follows the prefix must match it exactly, neither short nor with bytes left over. A body
  // of 300 bytes has the two-byte prefix AC 02, so the input must be 302 bytes long.
  auto body = in.subspan(len->size);
  if (body.size() != len->value)
    return Fail(Error::Format("autonat message: {} bytes where the prefix says {}", body.size(), len->value));
  return AutonatMessage::Decode(body);
}

bool IsLoopbackIp(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() != 16) return false;
  if (std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) && ip[10] == 0xff && ip[11] == 0xff)
    return ip[12] == 127;  // ::ffff:127.x.y.z
  // Of the IPv6 range only ::1 counts: fifteen zero bytes and a final 1.
  return std::all_of(ip.begin(), ip.begin() + 15, [](auto b) { return b == 0; }) && ip[15] == 1;
}

bool IsPublicIp(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) {
    const std::uint8_t a = ip[0], b = ip[1], c = ip[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;        // this network, private, loopback, multicast, reserved
    // The mask keeps the top two bits of the second byte, so 64 to 127 match: 100 & 0xc0 is 64 and
    // is refused, 128 & 0xc0 is 128 and passes.
    if (a == 100 && (b & 0xc0) == 64) return false;                     // 100.64/10 shared
    if (a == 169 && b == 254) return false;                             // link-local
    // Keeps the high four bits, which covers 16 to 31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    if (a == 172 && (b & 0xf0) == 16) return false;                     // 172.16/12
    if (a == 192 && b == 168) return false;                             // 192.168/16
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;         // protocol assignments, TEST-NET-1
    if (a == 198 && (b & 0xfe) == 18) return false;                     // 198.18/15 benchmarking
    if (a == 198 && b == 51 && c == 100) return false;                  // TEST-NET-2
    if (a == 203 && b == 0 && c == 113) return false;                   // TEST-NET-3
    return true;
  }
  if (ip.size() != 16) return false;
  const bool zero10 = std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; });
  if (zero10 && ip[10] == 0xff && ip[11] == 0xff) return IsPublicIp(ip.subspan(12, 4));  // ::ffff:a.b.c.d
  // Global unicast is 2000::/3; everything else (::, ::1, ULA, link-local,
  // multicast, the rest of the reserved space) is not for the internet.
  if ((ip[0] & 0xe0) != 0x20) return false;
  // This documentation range lies inside 2000::/3, so the test above lets it through.
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

namespace {

// The address without a trailing /p2p/ when it has the shape we dial back:
// ip4|ip6, then tcp, or udp and quic-v1; nullopt otherwise.
std::optional<Multiaddr> DialableShape(const Multiaddr& addr, const PeerId& peer) {
  auto [transport, id] = addr.SplitP2P();
  // An address without a /p2p/ part is accepted, since the handshake proves the id anyway.
  if (id && *id != peer) return std::nullopt;
  const auto& c = transport.Components();
  if (c.empty() || (c[0].code != proto::kIp4 && c[0].code != proto::kIp6)) return std::nullopt;
  // The exact component count rules out anything stacked on top: /ip4/../tcp/../ws has three
  // components and is not taken for plain TCP.
  const bool tcp = c.size() == 2 && c[1].code == proto::kTcp;
  const bool quic = c.size() == 3 && c[1].code == proto::kUdp && c[2].code == proto::kQuicV1;
  if (!tcp && !quic) return std::nullopt;
  return transport;
}

DialBackPlan Refuse(AutonatStatus status, std::string text) {
  DialBackPlan p;
  p.refusal = status;
  p.text = std::move(text);
  return p;
}

}  // namespace

// Faults in the message are checked first and give kBadRequest; after that the observed address
// and the offered ones can give kDialRefused.
DialBackPlan PlanDialBack(const AutonatMessage& req, const PeerId& remote_peer, const Multiaddr& observed,
                          const DialBackPolicy& policy) {
  // An unset optional compares unequal to a value, so a message without a type is refused here
  // too.
  if (req.type != static_cast<std::uint64_t>(AutonatType::kDial))
    return Refuse(AutonatStatus::kBadRequest, "expected a DIAL message");
  if (!req.dial) return Refuse(AutonatStatus::kBadRequest, "missing dial info");
  if (!req.dial->peer || !req.dial->peer->id) return Refuse(AutonatStatus::kBadRequest, "missing peer info");
  auto id = PeerId::FromBytes(*req.dial->peer->id);
  if (!id) return Refuse(AutonatStatus::kBadRequest, "bad peer id");
  // A request for another peer would make us dial someone who did not ask.
  if (*id != remote_peer) return Refuse(AutonatStatus::kBadRequest, "peer id mismatch");

  const auto& oc = observed.Components();
  // A relayed connection can show the relay's IP at the front of its address, which says nothing
  // about where the peer itself is.
  if (oc.empty() || (oc[0].code != proto::kIp4 && oc[0].code != proto::kIp6) || observed.HasProtocol(proto::kP2pCircuit))
    return Refuse(AutonatStatus::kDialRefused, "the request did not come directly from an IP address");
  const Component& observed_ip = oc[0];
  const bool allowed_ip = IsPublicIp(observed_ip.value) || (policy.allow_loopback && IsLoopbackIp(observed_ip.value));
  if (!allowed_ip) return Refuse(AutonatStatus::kDialRefused, "the request came from an address that is not public");

  DialBackPlan plan;
  for (const auto& raw : req.dial->peer->addrs) {
    // Counts the addresses kept, not those looked at: with a limit of 4, three unusable entries at
    // the front don't use up the allowance. A limit of 0 ends in the refusal below.
    if (plan.addrs.size() >= policy.max_addrs) break;
    auto addr = Multiaddr::FromBytes(raw);
    if (!addr) continue;
    auto shaped = DialableShape(*addr, remote_peer);
    if (!shaped || shaped->Components()[0] != observed_ip) continue;
    // Compared after the /p2p/ part was removed, so the same address given with and without the
    // peer id is dialled once.
    if (std::ranges::find(plan.addrs, *shaped) != plan.addrs.end()) continue;
    plan.addrs.push_back(std::move(*shaped));
  }
  if (plan.addrs.empty()) return Refuse(AutonatStatus::kDialRefused, "no dialable addresses");
  return plan;
}

}  // namespace norvane::p2p
