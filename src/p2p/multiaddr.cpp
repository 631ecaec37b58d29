/*
 * Converts multiaddrs between text, binary and a vector of components, and answers questions about
 * them. Both parsers look each protocol up in one constant table, whose value size decides whether
 * a value follows and how long it is. Components hold the binary value, so Bytes copies it out
 * while ToString has to format it back. The editing methods return new addresses and leave the
 * receiver as it was. AddrInfo::FromP2pAddrs builds on SplitP2P to gather the addresses of one
 * peer.
 */
#include "p2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "p2p/multibase.hpp"
#include "p2p/varint.hpp"

namespace norvane::p2p {

namespace {

// Marks a length-prefixed value in size_bits. It differs from 0, so a test for size_bits != 0
// covers fixed and variable values alike.
constexpr int kVar = -1;
// Longest length-prefixed value we take (DNS names are at most 253 bytes;
// peer id multihashes are small).
constexpr std::size_t kMaxVarValue = 1024;
// Components without a value take only a protocol code, so a long input could otherwise grow the
// vector with very little data per entry.
constexpr std::size_t kMaxComponents = 64;

// The array size must match the rows: spare entries would be zeroed and would match code 0 and the
// empty name.
constexpr std::array<ProtocolInfo, 25> kProtocols = {{
    {proto::kIp4, "ip4", 32},
    {proto::kTcp, "tcp", 16},
    {proto::kDccp, "dccp", 16},
    {proto::kIp6, "ip6", 128},
    {proto::kIp6Zone, "ip6zone", kVar},
    {proto::kDns, "dns", kVar},
    {proto::kDns4, "dns4", kVar},
    {proto::kDns6, "dns6", kVar},
    {proto::kDnsaddr, "dnsaddr", kVar},
    {proto::kSctp, "sctp", 16},
    {proto::kUdp, "udp", 16},
    {proto::kP2pCircuit, "p2p-circuit", 0},
    {proto::kP2p, "p2p", kVar},
    {proto::kHttps, "https", 0},
    {proto::kTls, "tls", 0},
    {proto::kSni, "sni", kVar},
    {proto::kNoise, "noise", 0},
    {proto::kQuic, "quic", 0},
    {proto::kQuicV1, "quic-v1", 0},
    {proto::kWebTransport, "webtransport", 0},
    {proto::kWs, "ws", 0},
    {proto::kWss, "wss", 0},
    {proto::kHttp, "http", 0},
    {proto::kWebRtcDirect, "webrtc-direct", 0},
    {proto::kWebRtc, "webrtc", 0},
}};

// These protocols share one value layout, two bytes with the high byte first: port 4001 is stored
// as 0f a1.
bool IsPort(std::uint32_t code) {
  return code == proto::kTcp || code == proto::kUdp || code == proto::kDccp || code == proto::kSctp;
}
bool IsTextValue(std::uint32_t code) {
  return code == proto::kDns || code == proto::kDns4 || code == proto::kDns6 || code == proto::kDnsaddr ||
         code == proto::kSni || code == proto::kIp6Zone;
}

// Checks a binary value; the text values must be non-empty and must not
// contain '/', which would make the text form ambiguous.
utils::Result<void> ValidateValue(const ProtocolInfo& p, std::span<const std::uint8_t> v) {
  if (IsTextValue(p.code)) {
    if (v.empty()) return utils::Fail(utils::Error::Format("multiaddr: empty {} value", p.name));
    for (std::uint8_t c : v)
      if (c == '/' || c == 0) return utils::Fail(utils::Error::Format("multiaddr: invalid character in {} value", p.name));
  } else if (p.code == proto::kP2p) {
    if (auto id = PeerId::FromBytes(v); !id) return utils::Fail(utils::Error::Wrap(id.error(), "multiaddr: p2p value"));
  }
  // Values of fixed size pass here, because FromBytes has already cut them to the table's length
  // and any bit pattern is a possible ip address or port.
  return utils::Ok();
}

// Parse calls this only for protocols that carry a value; the result is the raw form that Bytes
// writes out, without a length prefix.
utils::Result<std::vector<std::uint8_t>> ValueFromText(const ProtocolInfo& p, std::string_view text) {
  switch (p.code) {
    case proto::kIp4: {
      // inet_pton needs a terminated string, and a view into the middle of an address has no
      // terminator, hence the copy.
      std::string s(text);
      std::array<std::uint8_t, 4> a;
      if (inet_pton(AF_INET, s.c_str(), a.data()) != 1)
        return utils::Fail(utils::Error::Format("multiaddr: invalid ip4 address \"{}\"", text));
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case proto::kIp6: {
      std::string s(text);
      std::array<std::uint8_t, 16> a;
      if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1)
        return utils::Fail(utils::Error::Format("multiaddr: invalid ip6 address \"{}\"", text));
      return std::vector<std::uint8_t>(a.begin(), a.end());
    }
    case proto::kP2p: {
      auto id = PeerId::Parse(text);
      if (!id) return utils::Fail(utils::Error::Wrap(id.error(), "multiaddr: p2p value"));
      // Only the bytes are kept, so ValueString prints base58 whatever text was read.
      return id->Bytes();
    }
    default:
      break;
  }
  if (IsPort(p.code)) {
    unsigned v = 0;
    // Five digits at most keep the number at 99999 or below, which fits in v and leaves the range
    // check to refuse 65536 and up. Leading zeros are accepted: "00080" gives port 80 and prints
    // back as "80".
    if (text.empty() || text.size() > 5) return utils::Fail(utils::Error::Format("multiaddr: invalid {} port \"{}\"", p.name, text));
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is not a digit, so "80x" is caught by end
    // falling short of the end of the text.
    if (ec != std::errc() || end != text.data() + text.size() || v > 65535)
      return utils::Fail(utils::Error::Format("multiaddr: invalid {} port \"{}\"", p.name, text));
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xff)};
  }
  if (IsTextValue(p.code)) {
    std::vector<std::uint8_t> v(text.begin(), text.end());
    if (v.size() > kMaxVarValue) return utils::Fail(utils::Error::Format("multiaddr: {} value too long", p.name));
    // Applies the rules that FromBytes applies to the same protocols, so a name refused in one
    // form is refused in the other.
    if (auto r = ValidateValue(p, v); !r) return utils::Fail(r.error());
    return v;
  }
  return utils::Fail(utils::Error::Format("multiaddr: no text form for {}", p.name));
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run.
const ProtocolInfo* ProtocolByCode(std::uint32_t code) {
  for (const auto& p : kProtocols)
    if (p.code == code) return &p;
  return nullptr;
}

const ProtocolInfo* ProtocolByName(std::string_view name) {
  // The alias exists on input only: the table holds just "p2p", so "/ipfs/<id>" prints back as
  // "/p2p/<id>".
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

std::string_view Component::Name() const {
  const auto* p = ProtocolByCode(code);
  return p ? p->name : std::string_view("unknown");
}

// Component is a plain struct that can hold any bytes, so a value whose size does not fit an ip
// address or port gives an empty string instead of an error.
std::string Component::ValueString() const {
  switch (code) {
    case proto::kIp4:
    case proto::kIp6: {
      char buf[INET6_ADDRSTRLEN] = {};
      int af = code == proto::kIp4 ? AF_INET : AF_INET6;
      // inet_ntop reads 4 or 16 bytes regardless of the vector's size, so this check must come
      // first.
      if ((af == AF_INET && value.size() != 4) || (af == AF_INET6 && value.size() != 16)) return {};
      if (!inet_ntop(af, value.data(), buf, sizeof buf)) return {};
      return buf;
    }
    case proto::kP2p:
      return Base58Encode(value);
    default:
      break;
  }
  if (IsPort(code)) {
    if (value.size() != 2) return {};
    return std::to_string((unsigned(value[0]) << 8) | value[1]);
  }
  if (IsTextValue(code)) return std::string(value.begin(), value.end());
  return {};
}

// Reads a protocol name, then a value if the table says the protocol has one, until the text is
// used up. The first bad part fails the whole address.
utils::Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return utils::Fail(utils::Error::Format("multiaddr: \"{}\" must begin with /", text));
  // A single trailing slash is tolerated ("/ip4/1.2.3.4/tcp/1/").
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::vector<Component> comps;
  std::size_t pos = 1;
  // pos is the start of the next part. After the last part it becomes text.size() + 1, which ends
  // the loop and makes this return nullopt; pos == text.size() still yields an empty part. For
  // "/tcp/80" pos goes 1, 5, 8, and the size is 7.
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (pos <= text.size()) {
    auto name = next_part();
    if (!name || name->empty()) return utils::Fail(utils::Error::Format("multiaddr: empty protocol name in \"{}\"", text));
    const ProtocolInfo* p = ProtocolByName(*name);
    if (!p) return utils::Fail(utils::Error::Format("multiaddr: unknown protocol \"{}\"", *name));
    if (comps.size() >= kMaxComponents) return utils::Fail("multiaddr: too many components");
    Component c{p->code, {}};
    if (p->size_bits != 0) {
      auto value = next_part();
      // Reached by "/ip4/": the trailing slash is dropped, so no part is left after the name.
      if (!value) return utils::Fail(utils::Error::Format("multiaddr: {} needs a value", p->name));
      auto v = ValueFromText(*p, *value);
      if (!v) return utils::Fail(v.error());
      c.value = std::move(*v);
    }
    comps.push_back(std::move(c));
  }
  if (comps.empty()) return utils::Fail("multiaddr: empty address");
  return Multiaddr(std::move(comps));
}

// bytes shrinks from the front as each code, length and value is read, so the loop ends exactly at
// the end of a value or fails.
utils::Result<Multiaddr> Multiaddr::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return utils::Fail("multiaddr: empty address");
  std::vector<Component> comps;
  while (!bytes.empty()) {
    auto code = DecodeVarint(bytes);
    if (!code) return utils::Fail(utils::Error::Wrap(code.error(), "multiaddr: protocol code"));
    bytes = bytes.subspan(code->size);
    // Compared before the cast, which would otherwise wrap a large code onto a known one: 2^32 + 4
    // would become ip4.
    const ProtocolInfo* p = code->value <= 0xffffffffu ? ProtocolByCode(static_cast<std::uint32_t>(code->value)) : nullptr;
    if (!p) return utils::Fail(utils::Error::Format("multiaddr: unknown protocol code {}", code->value));
    if (comps.size() >= kMaxComponents) return utils::Fail("multiaddr: too many components");
    std::size_t size = 0;
    if (p->size_bits == kVar) {
      auto len = DecodeVarint(bytes);
      if (!len) return utils::Fail(utils::Error::Wrap(len.error(), "multiaddr: value length"));
      bytes = bytes.subspan(len->size);
      // The limit is tested on the full-width number, before it is narrowed to size_t.
      if (len->value > kMaxVarValue) return utils::Fail(utils::Error::Format("multiaddr: {} value too long", p->name));
      size = static_cast<std::size_t>(len->value);
    } else {
      size = static_cast<std::size_t>(p->size_bits) / 8;
    }
    // span::first is undefined beyond the span's size, so a short input has to fail before it.
    if (size > bytes.size()) return utils::Fail(utils::Error::Format("multiaddr: truncated {} value", p->name));
    auto v = bytes.first(size);
    if (auto r = ValidateValue(*p, v); !r) return utils::Fail(r.error());
    comps.push_back(Component{p->code, std::vector<std::uint8_t>(v.begin(), v.end())});
    bytes = bytes.subspan(size);
  }
  return Multiaddr(std::move(comps));
}

// Takes the components as they are, without the checks of Parse and FromBytes; the caller answers
// for codes and value sizes.
Multiaddr Multiaddr::FromComponents(std::vector<Component> components) { return Multiaddr(std::move(components)); }

Multiaddr Multiaddr::IpTcp(std::string_view ip, std::uint16_t port) {
  std::string s(ip);
  Component host;
  std::array<std::uint8_t, 16> a{};
  // IPv4 is tried first and fills only the first 4 of the 16 bytes, which is why just those are
  // copied.
  if (inet_pton(AF_INET, s.c_str(), a.data()) == 1) {
    host = {proto::kIp4, std::vector<std::uint8_t>(a.begin(), a.begin() + 4)};
  } else if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) {
    host = {proto::kIp6, std::vector<std::uint8_t>(a.begin(), a.end())};
  } else {
    return {};
  }
  Component tcp{proto::kTcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)}};
  return Multiaddr({std::move(host), std::move(tcp)});
}

Multiaddr Multiaddr::FromPeerId(const PeerId& id) { return Multiaddr({Component{proto::kP2p, id.Bytes()}}); }

// Whether a value is printed depends on the table, not on the bytes held, so a component such as
// ws prints its name alone.
std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += c.Name();
    const auto* p = ProtocolByCode(c.code);
    if (p && p->size_bits != 0) {
      out += '/';
      out += c.ValueString();
    }
  }
  return out;
}

std::vector<std::uint8_t> Multiaddr::Bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) {
    AppendVarint(out, c.code);
    const auto* p = ProtocolByCode(c.code);
    if (p && p->size_bits == kVar) AppendVarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::vector<std::string> Multiaddr::ProtocolNames() const {
  std::vector<std::string> out;
  out.reserve(components_.size());
  for (const auto& c : components_) out.emplace_back(c.Name());
  return out;
}

bool Multiaddr::HasProtocol(std::uint32_t code) const {
  for (const auto& c : components_)
    if (c.code == code) return true;
  return false;
}

// A component that is present but has no value gives an empty string, which differs from the
// nullopt for an absent one.
std::optional<std::string> Multiaddr::ValueForProtocol(std::uint32_t code) const {
  for (const auto& c : components_)
    if (c.code == code) return c.ValueString();
  return std::nullopt;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const {
  auto c = components_;
  c.insert(c.end(), other.components_.begin(), other.components_.end());
  return Multiaddr(std::move(c));
}

Multiaddr Multiaddr::Decapsulate(const Multiaddr& other) const {
  const auto& o = other.components_;
  if (o.empty() || o.size() > components_.size()) return *this;
  // i runs from the last position where other still fits down to 0, so the first match is the last
  // occurrence and std::equal stays in range. With 3 components and 1 in other, i takes 2, 1, 0.
  // The test before the decrement keeps the unsigned index from wrapping.
  for (std::size_t i = components_.size() - o.size() + 1; i-- > 0;) {
    if (std::equal(o.begin(), o.end(), components_.begin() + static_cast<std::ptrdiff_t>(i)))
      return Multiaddr(std::vector<Component>(components_.begin(), components_.begin() + static_cast<std::ptrdiff_t>(i)));
  }
  return *this;
}

// Cuts at the last component with this code, whatever its value, and drops that component too.
Multiaddr Multiaddr::DecapsulateCode(std::uint32_t code) const {
  for (std::size_t i = components_.size(); i-- > 0;)
    if (components_[i].code == code)
      return Multiaddr(std::vector<Component>(components_.begin(), components_.begin() + static_cast<std::ptrdiff_t>(i)));
  return *this;
}

std::pair<Multiaddr, std::optional<PeerId>> Multiaddr::SplitP2P() const {
  if (components_.empty() || components_.back().code != proto::kP2p) return {*this, std::nullopt};
  auto id = PeerId::FromBytes(components_.back().value);
  // Bytes that do not form a peer id leave the address whole, as if it had no trailing peer.
  if (!id) return {*this, std::nullopt};
  return {Multiaddr(std::vector<Component>(components_.begin(), components_.end() - 1)), std::move(*id)};
}

std::optional<PeerId> Multiaddr::GetPeerId() const { return SplitP2P().second; }

// Only clears family flags and never sets them again, so t should come in with its defaults. An
// unknown code leaves t untouched.
bool SetHostKind(std::uint32_t code, DialTarget& t) {
  switch (code) {
    case proto::kIp4:
      t.allow_v6 = false;
      return true;
    case proto::kIp6:
      t.allow_v4 = false;
      return true;
    case proto::kDns:
      t.is_dns = true;
      return true;
    case proto::kDns4:
      t.is_dns = true;
      t.allow_v6 = false;
      return true;
    case proto::kDns6:
      t.is_dns = true;
      t.allow_v4 = false;
      return true;
    default:
      return false;
  }
}

// dnsaddr is not counted as a host, so "/dnsaddr/example.com" alone gives nullopt.
std::optional<std::string> Multiaddr::Host() const {
  for (const auto& c : components_) {
    if (c.code == proto::kIp4 || c.code == proto::kIp6 || c.code == proto::kDns || c.code == proto::kDns4 ||
        c.code == proto::kDns6)
      return c.ValueString();
  }
  return std::nullopt;
}

namespace {
std::optional<std::uint16_t> PortOf(const std::vector<Component>& comps, std::uint32_t code) {
  // The size test guards the two index reads and skips a malformed component in favour of a later
  // one.
  for (const auto& c : comps)
    if (c.code == code && c.value.size() == 2) return static_cast<std::uint16_t>((c.value[0] << 8) | c.value[1]);
  return std::nullopt;
}
}  // namespace

std::optional<std::uint16_t> Multiaddr::TcpPort() const { return PortOf(components_, proto::kTcp); }
std::optional<std::uint16_t> Multiaddr::UdpPort() const { return PortOf(components_, proto::kUdp); }

utils::Result<AddrInfo> AddrInfo::FromP2pAddrs(std::span<const Multiaddr> addrs) {
  AddrInfo info;
  // The first pass only settles the peer id, so that addresses without one can be accepted in the
  // second pass even when they come before the address that names the peer.
  for (const auto& a : addrs) {
    auto [transport, id] = a.SplitP2P();
    if (!id) continue;
    if (!info.id.Empty() && info.id != *id)
      return utils::Fail(utils::Error::Format("addresses name different peers: {} and {}", info.id.ToString(), id->ToString()));
    info.id = *id;
  }
  if (info.id.Empty()) return utils::Fail("no address names its peer with /p2p/");
  for (const auto& a : addrs) {
    auto transport = a.SplitP2P().first;
    // An address that is nothing but "/p2p/<id>" names the peer but leaves no transport to list.
    // The result can therefore have an id and no addresses.
    if (!transport.Empty()) info.addrs.push_back(std::move(transport));
  }
  return info;
}

}  // namespace norvane::p2p
