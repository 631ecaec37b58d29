// Multiaddr text and binary forms: the multiformats test vectors (read from
// the .feature file as published), hand-checked encodings, and bad input.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "p2p/multiaddr.hpp"
#include "p2p/multibase.hpp"
#include "test_util.hpp"

namespace norvane::p2p {
namespace {

using testing::Hex;

// Carriage returns are cut at the end so that a file with CRLF line ends gives the same text.
// Blank input yields an empty string. For a lone "\r", b is 0 and e is npos, so e - b + 1 wraps to
// 0 and the result is empty too.
std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The fixture writes binary values with a 0x prefix, while HexEncode returns bare digits, so both
// sides are brought to the bare form.
std::string StripHex(const std::string& s) { return s.rfind("0x", 0) == 0 ? s.substr(2) : s; }

// Walks the file line by line as a small state machine. A "Given" line parses an address into
// current, and the lines after it are checked against that address until the next "Given". Lines
// that match no branch are skipped.
TEST(Multiaddr, FeatureFileVectors) {
  std::ifstream in(std::string(NORVANE_SOURCE_DIR) + "/tests/p2p/fixtures/multiaddr-test-vectors.feature");
  ASSERT_TRUE(in);
  std::string line, given;
  std::vector<std::string> header;
  int scenarios = 0, rows = 0;
  Multiaddr current;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.rfind("Given the multiaddr ", 0) == 0) {
      // The offsets here and below are the lengths of the phrases just matched, 20 for this one,
      // so changing a phrase means changing its number.
      given = line.substr(20);
      // An empty header marks the next table row as the one with the column names.
      header.clear();
      // Scenarios start from either form: a leading '/' means text, anything else is read as hex.
      auto ma = given[0] == '/' ? Multiaddr::Parse(given) : Multiaddr::FromBytes(Hex(StripHex(given)));
      ASSERT_TRUE(ma) << given << ": " << ma.error().Message();
      current = *ma;
      ++scenarios;
    } else if (line.rfind("Then the packed form is ", 0) == 0) {
      EXPECT_EQ(HexEncode(current.Bytes()), StripHex(line.substr(24))) << given;
    } else if (line.rfind("And the packed size is ", 0) == 0) {
      EXPECT_EQ(std::to_string(current.Bytes().size()) + " bytes", line.substr(23)) << given;
    } else if (line.rfind("Then the string form is ", 0) == 0) {
      EXPECT_EQ(current.ToString(), line.substr(24)) << given;
    } else if (line.rfind("And the string size is ", 0) == 0) {
      EXPECT_EQ(std::to_string(current.ToString().size()) + " bytes", line.substr(23)) << given;
    } else if (!line.empty() && line[0] == '|') {
      // The line was trimmed and its first '|' is skipped, so "|a|b|" splits into "a" and "b" with
      // no empty cell at either end.
      std::vector<std::string> cells;
      std::stringstream ss(line.substr(1));
      std::string cell;
      while (std::getline(ss, cell, '|')) cells.push_back(Trim(cell));
      if (header.empty()) {
        header = cells;
        continue;
      }
      // Looks cells up by column name, so the order of columns in the fixture does not matter. A
      // missing column is reported as a failure, and a row shorter than its header throws from
      // at().
      auto col = [&](std::string_view name) {
        for (std::size_t i = 0; i < header.size(); ++i)
          if (header[i] == name) return cells.at(i);
        ADD_FAILURE() << "no column " << name;
        return std::string();
      };
      const auto& comps = current.Components();
      // rows keeps counting across scenarios, so its parity picks the component: rows 0 to 3 check
      // components 0, 1, 0, 1. This depends on each table having two rows, one per component.
      std::size_t idx = static_cast<std::size_t>(rows % 2);
      ASSERT_LT(idx, comps.size());
      const auto& c = comps[idx];
      // Wrapping one component in an address of its own gives the text and packed form that the
      // table lists per component.
      auto single = Multiaddr::FromComponents({c});
      EXPECT_EQ(single.ToString(), col("string"));
      EXPECT_EQ(HexEncode(single.Bytes()), StripHex(col("packed")));
      EXPECT_EQ(c.ValueString(), col("value"));
      EXPECT_EQ(std::string(c.Name()), col("protocol"));
      EXPECT_EQ(std::to_string(c.code), col("codec"));
      EXPECT_EQ(HexEncode(c.value), StripHex(col("rawValue")));
      EXPECT_EQ(std::to_string(c.value.size()), col("valueSize"));
      ++rows;
    }
  }
  // Phrases that no longer match are skipped silently, so the totals prove that the checks above
  // really ran.
  EXPECT_EQ(scenarios, 2);
  EXPECT_EQ(rows, 4);
}

// The texts are in canonical form, since each must come back unchanged. Other accepted spellings
// are tested after the loop.
TEST(Multiaddr, RoundTripsKnownProtocols) {
  const std::string peer = "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7";
  // In the first entry 04 is ip4 and 7f000001 its address, 9102 is the varint of the udp code 273,
  // and 04d2 is port 1234. Names carry a length: 35 0b is dns with 11 bytes. Protocols without a
  // value, such as quic-v1 (cd03), add just their code.
  struct Case {
    std::string text;
    std::string hex;  // empty: only a round trip is checked
  } cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/0", "29000000000000000000000000000000010600" "00"},
      {"/ip6/2001:db8::1/udp/443/quic-v1", ""},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "04010203049102" "0fa1" "cd03"},
      {"/dns/example.com/tcp/443", "350b6578616d706c652e636f6d0601bb"},
      {"/dns4/example.com/tcp/80", ""},
      {"/dns6/example.com/tcp/80", ""},
      {"/dnsaddr/bootstrap.libp2p.io", ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + peer, ""},
      {"/ip6/fe80::1/ip6zone/eth0/tcp/1", ""},
      {"/ip4/1.2.3.4/tcp/443/tls/sni/example.com/http", ""},
      {"/ip4/1.2.3.4/tcp/1/ws", ""},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + peer + "/p2p-circuit/p2p/" + peer, ""},
      {"/ip6/::ffff:1.2.3.4/tcp/1", ""},
  };
  for (const auto& c : cases) {
    auto ma = Multiaddr::Parse(c.text);
    ASSERT_TRUE(ma) << c.text << ": " << ma.error().Message();
    EXPECT_EQ(ma->ToString(), c.text);
    if (!c.hex.empty()) {
      EXPECT_EQ(HexEncode(ma->Bytes()), c.hex) << c.text;
    }
    // Decoding the packed bytes again also covers the entries that have no expected hex.
    auto back = Multiaddr::FromBytes(ma->Bytes());
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, *ma);
  }
  // Input-only spellings.
  auto legacy = Multiaddr::Parse("/ip4/1.2.3.4/tcp/1/ipfs/" + peer);
  ASSERT_TRUE(legacy);
  // The old name ipfs is understood when reading but written as p2p.
  EXPECT_EQ(legacy->ToString(), "/ip4/1.2.3.4/tcp/1/p2p/" + peer);
  auto slash = Multiaddr::Parse("/ip4/1.2.3.4/tcp/1/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->ToString(), "/ip4/1.2.3.4/tcp/1");
  auto cid = PeerId::Parse(peer)->ToCidString();
  auto from_cid = Multiaddr::Parse("/p2p/" + cid);
  ASSERT_TRUE(from_cid);
  // A peer given in CID form is printed in its base58 form, so one peer has one spelling.
  EXPECT_EQ(from_cid->ToString(), "/p2p/" + peer);
}

TEST(Multiaddr, RejectsBadText) {
  // Several entries aim at lenient number parsing: a leading zero in an octet, a sign, trailing
  // letters, and 65536, one past the largest port. In "/quic-v1/extra" the protocol takes no
  // value, so "extra" has to be a protocol name and is not one.
  for (std::string bad : std::vector<std::string>{
           "", "/", "ip4/1.2.3.4", "/ip4", "/ip4/1.2.3", "/ip4/256.1.1.1", "/ip4/01.2.3.4", "/ip4/1.2.3.4/tcp",
           "/ip4/1.2.3.4/tcp/65536", "/ip4/1.2.3.4/tcp/-1", "/ip4/1.2.3.4/tcp/+1", "/ip4/1.2.3.4/tcp/1x",
           "/ip6/1.2.3.4", "/ip6/::1::2", "/unknown/1", "/ip4/1.2.3.4//tcp/1", "/p2p/notapeer", "/dns/",
           "/quic-v1/extra", "/tcp/123456"}) {
    EXPECT_FALSE(Multiaddr::Parse(bad)) << bad;
  }
}

TEST(Multiaddr, RejectsBadBinary) {
  // A slash inside a name is refused because the text form would then read as a different address.
  // a503 is the varint of 421, the p2p code, and is followed by a length.
  for (std::string hex : {
           "",              // empty
           "04",            // ip4 without value
           "047f0000",      // truncated ip4
           "0601",          // truncated port
           "3505616263",    // dns length past the end
           "3500",          // empty dns name
           "35012f",        // '/' inside a name
           "ff7f",          // unknown code 16383
           "a503" "03010203",  // p2p value that is not a multihash
           "a503" "ff",     // p2p length truncated
           "8080808080808080808001",  // varint code too long
           "8000",          // non-minimal varint code
       }) {
    EXPECT_FALSE(Multiaddr::FromBytes(Hex(hex))) << hex;
  }
  // A huge announced length is refused without allocating it.
  EXPECT_FALSE(Multiaddr::FromBytes(Hex("35ffffffff0f61")));
}

TEST(Multiaddr, SplitEncapsulateAndAccessors) {
  const std::string peer = "12D3KooWRawPbxPtP1eZaJpumGnyWX2DcUyd3RQnydr3eAto4Az7";
  auto ma = *Multiaddr::Parse("/ip4/10.0.0.1/tcp/4001/p2p/" + peer);
  auto [transport, id] = ma.SplitP2P();
  EXPECT_EQ(transport.ToString(), "/ip4/10.0.0.1/tcp/4001");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ToString(), peer);
  // GetPeerId has to agree with the id that SplitP2P returns.
  EXPECT_EQ(ma.GetPeerId(), id);
  EXPECT_FALSE(transport.SplitP2P().second);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ((std::vector<std::string>{"ip4", "tcp", "p2p"}), ma.ProtocolNames());
  EXPECT_EQ(ma.Host(), "10.0.0.1");
  EXPECT_EQ(ma.TcpPort(), 4001);
  EXPECT_FALSE(ma.UdpPort());
  EXPECT_EQ(ma.ValueForProtocol(proto::kP2p), peer);
  EXPECT_TRUE(ma.HasProtocol(proto::kTcp));
  EXPECT_FALSE(ma.HasProtocol(proto::kQuicV1));

  auto p2p = Multiaddr::FromPeerId(*id);
  EXPECT_EQ(transport.Encapsulate(p2p), ma);
  EXPECT_EQ(ma.Decapsulate(p2p), transport);
  // Everything from the matching part to the end is removed, so the p2p part after /tcp/4001 goes
  // as well.
  EXPECT_EQ(ma.Decapsulate(*Multiaddr::Parse("/tcp/4001")).ToString(), "/ip4/10.0.0.1");
  // The value has to match too: with another port nothing is removed.
  EXPECT_EQ(ma.Decapsulate(*Multiaddr::Parse("/tcp/1")), ma);
  // Here the protocol code alone decides, whatever the port.
  EXPECT_EQ(ma.DecapsulateCode(proto::kTcp).ToString(), "/ip4/10.0.0.1");

  // Relay address: the last p2p is the destination.
  auto relay = *Multiaddr::Parse("/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit/p2p/" + peer);
  EXPECT_EQ(relay.SplitP2P().second->ToString(), peer);
  // The relay's own peer id stays in the first half, since just the last p2p part is split off.
  EXPECT_EQ(relay.SplitP2P().first.ToString(),
            "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit");

  EXPECT_EQ(Multiaddr::IpTcp("::1", 80).ToString(), "/ip6/::1/tcp/80");
  EXPECT_EQ(Multiaddr::IpTcp("127.0.0.1", 80).ToString(), "/ip4/127.0.0.1/tcp/80");
  // A host that is no IP address gives an empty address instead of an error, so callers have to
  // check Empty().
  EXPECT_TRUE(Multiaddr::IpTcp("nope", 80).Empty());

  std::vector<Multiaddr> addrs{ma, *Multiaddr::Parse("/ip4/1.1.1.1/udp/1/quic-v1/p2p/" + peer)};
  auto info = AddrInfo::FromP2pAddrs(addrs);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, *id);
  ASSERT_EQ(info->addrs.size(), 2u);
  // The peer id moves to info->id, and the addresses are kept without it.
  EXPECT_EQ(info->addrs[1].ToString(), "/ip4/1.1.1.1/udp/1/quic-v1");
  addrs.push_back(*Multiaddr::Parse("/ip4/1.1.1.1/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"));
  // One address naming another peer makes the whole call fail; it is not dropped from the list.
  EXPECT_FALSE(AddrInfo::FromP2pAddrs(addrs));
}

}  // namespace
}  // namespace norvane::p2p
