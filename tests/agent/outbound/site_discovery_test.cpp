// Site discovery: the DNS message codec against hand-made wire bytes, the
// DNS-over-HTTPS exchange and the "auto" fallback against a loopback
// resolver, and the key-seeded order of the proxies' addresses (the golden
// orders were computed by a separate Python implementation of the rule).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "../../http/test_support.hpp"
#include "agent/outbound/dns_message.hpp"
#include "agent/outbound/site_discovery.hpp"
#include "p2p/multibase.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/writer.hpp"

namespace norvane::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::address;

std::vector<std::uint8_t> Hex(std::string_view hex) { return *p2p::HexDecode(hex); }
std::string HexStr(std::span<const std::uint8_t> b) { return p2p::HexEncode(b); }

// The query for acme.norvane.example, A, IN, id 0, RD.
constexpr std::string_view kQueryHex = "0000010000010000000000000461636d65076e6f7276616e65076578616d706c650000010001";
constexpr std::string_view kQuestionHex = "0461636d65076e6f7276616e65076578616d706c650000010001";
// A reply header: id 0, QR RD RA, one question, `an` answers.
std::string Header(int an, std::string_view flags = "8180") {
  return "0000" + std::string(flags) + "0001" + fmt::format("{:04x}", an) + "00000000";
}
// An answer naming the question by a pointer to offset 12.
std::string A(std::string_view ip_hex) { return "c00c000100010000012c0004" + std::string(ip_hex); }
std::string AAAA(std::string_view ip_hex) { return "c00c001c00010000012c0010" + std::string(ip_hex); }

TEST(DnsMessage, QueryBytes) {
  auto q = dns::EncodeQuery(0, "acme.norvane.example");
  ASSERT_TRUE(q);
  EXPECT_EQ(HexStr(*q), kQueryHex);
  EXPECT_EQ(HexStr(*dns::EncodeQuery(0x1234, "acme.norvane.example.")), "1234" + std::string(kQueryHex.substr(4)));
  EXPECT_EQ(Base64UrlEncode(*q), "AAABAAABAAAAAAAABGFjbWUHbm9ydmFuZQdleGFtcGxlAAABAAE");
  for (std::string bad : {std::string("a..b"), std::string(64, 'x') + ".com", std::string(130, 'a') + "." + std::string(130, 'b')})
    EXPECT_FALSE(dns::EncodeQuery(0, bad)) << bad;
}

TEST(DnsMessage, AnswerDecoding) {
  struct Case {
    std::string name, hex;
    std::string want;  // the addresses as hex, comma separated; or "error: <part of the text>"
  };
  const std::string q(kQuestionHex);
  const std::vector<Case> cases = {
      {"A and AAAA in answer order, compressed names", Header(3) + q + A("cb00710a") + AAAA("20010db8000000000000000000000001") + A("c6336407"),
       "cb00710a,20010db8000000000000000000000001,c6336407"},
      {"a CNAME chain with a name pointing into the CNAME's data",
       Header(2) + q + "c00c000500010000012c00060363646ec00c" + "c02a000100010000012c00040a000001", "0a000001"},
      {"uncompressed owner name, upper case question echo",
       Header(1, "8180") + "0441434d45074e4f5256414e45074558414d504c450000010001" + "0461636d65076e6f7276616e65076578616d706c6500000100010000012c00040a000002",
       "0a000002"},
      {"no answers", Header(0) + q, ""},
      {"truncated in the header", "00008180", "error: truncated"},
      {"truncated in an answer's data", Header(1) + q + "c00c000100010000012c0004cb00", "error: truncated"},
      {"a count larger than the records", Header(2) + q + A("cb00710a"), "error: truncated"},
      {"a pointer to itself", Header(1) + q + "c02c000100010000012c0004cb00710a", "error: backwards"},
      {"a pointer loop between two names", Header(1) + q + "c02e" + "c02c" + "000100010000012c0004cb00710a", "error: backwards"},
      {"a pointer past the end", Header(1) + q + "cfff000100010000012c0004cb00710a", "error: backwards"},
      {"not a response (QR clear)", Header(1, "0180") + q + A("cb00710a"), "error: not a response"},
      {"NXDOMAIN", Header(0, "8183") + q, "error: error code 3"},
      {"truncated flag set", Header(1, "8380") + q + A("cb00710a"), "error: TC bit"},
      {"another question", Header(1) + "0461636d65076e6f7276616e65036e65740000010001" + A("cb00710a"), "error: question"},
      {"an A record of five bytes", Header(1) + q + "c00c000100010000012c0005cb00710a01", "error: length other than 4"},
      {"a reserved label type", Header(1) + q + "8000000100010000012c0004cb00710a", "error: label type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Hex(c.hex);
    auto got = dns::DecodeAnswer(bytes, 0, "acme.norvane.example");
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.want.substr(7)), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::string text;
    for (const auto& a : got->in_order) text += (text.empty() ? "" : ",") + HexStr(a);
    EXPECT_EQ(text, c.want);
  }
}

TEST(SiteOrder, GoldenOrderForTwoKeys) {
  const std::vector<std::string> ips = {"203.0.113.10", "203.0.113.11", "198.51.100.7", "192.0.2.200"};
  struct Case {
    std::string key_hex;
    std::vector<std::string> want;
  };
  // RFC 8032's first two Ed25519 test public keys.
  const std::vector<Case> cases = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       {"192.0.2.200", "203.0.113.10", "203.0.113.11", "198.51.100.7"}},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       {"203.0.113.11", "203.0.113.10", "192.0.2.200", "198.51.100.7"}},
  };
  for (const auto& c : cases) {
    p2p::PublicKey key(p2p::KeyType::kEd25519, Hex(c.key_hex));
    // The same set in another order, or with a repeat, gives the same order.
    for (bool rotated : {false, true}) {
      std::vector<asio::ip::address_v4> in;
      for (const auto& ip : ips) in.push_back(asio::ip::make_address_v4(ip));
      if (rotated) {
        std::rotate(in.begin(), in.begin() + 3, in.end());
        in.push_back(in.front());
      }
      auto got = SortIPsByPublicKeySeed(in, key);
      ASSERT_TRUE(got);
      std::vector<std::string> texts;
      for (const auto& ip : *got) texts.push_back(ip.to_string());
      EXPECT_EQ(texts, c.want) << rotated;
    }
  }
}

// ---- lookups against a loopback resolver -----------------------------------

class SiteLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/dns-query", [this](http::Exchange& ex) -> asio::awaitable<void> {
      ++doh_calls_;
      accept_ = std::string(ex.GetHeader("Accept"));
      user_agent_ = std::string(ex.GetHeader("User-Agent"));
      if (ex.Query("dns") != "AAABAAABAAAAAAAABGFjbWUHbm9ydmFuZQdleGFtcGxlAAABAAE" || doh_status_ != 200) {
        const int status = doh_status_ != 200 ? doh_status_ : 400;
        co_await ex.String(status, "no");
        co_return;
      }
      auto bytes = Hex(doh_reply_hex_);
      co_await ex.Data(200, "application/dns-message", std::string_view(reinterpret_cast<char*>(bytes.data()), bytes.size()));
    });
    server_ = std::make_unique<http::testing::TestServer>(loop_, router_);
  }

  SiteDiscoveryOptions Options(std::string method, std::string doh_url = {}) {
    return {.endpoint = "https://acme.norvane.example",
            .dns_method = std::move(method),
            .doh_url = doh_url.empty() ? server_->url("/dns-query") : doh_url,
            .user_agent = "agent-server/2.0.7/42/aa:bb",
            .doh_client = std::make_shared<http::Client>(http::Transport::New(loop_.ex())),
            .system_resolver = [this](const utils::Context&, const std::string& host)
                -> asio::awaitable<utils::Result<std::vector<address>>> {
              ++system_calls_;
              if (host != "acme.norvane.example") co_return utils::Fail("unexpected host " + host);
              co_return system_answer_;
            },
            .doh_timeout = std::chrono::seconds(5),
            .public_key = p2p::PublicKey(p2p::KeyType::kEd25519,
                                         Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")),
            .proxy_peer_id = *p2p::PeerId::Parse("12D3KooWDRTjAqtUiw4W9hAjBRisAJZwggLEWzpkg8KvAJVS4Fb1"),
            .environment = "production",
            .set_trusted_proxies = [this](const std::vector<std::string>& ips) -> utils::Result<void> {
              trusted_ = ips;
              return {};
            },
            .logger = logger_};
  }
  std::string Lookup(SiteDiscovery& d) {
    auto r = loop_.Run([&]() -> asio::awaitable<utils::Result<std::vector<asio::ip::address_v4>>> {
      co_return co_await d.SiteLookup({});
    });
    if (!r) return "error: " + r.error().Message();
    std::string out;
    for (const auto& a : *r) out += (out.empty() ? "" : ",") + a.to_string();
    return out;
  }

  http::testing::Loop loop_;
  http::Router router_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::shared_ptr<utils::log::SafeBuffer> log_ = std::make_shared<utils::log::SafeBuffer>();
  utils::log::Logger logger_{std::make_shared<utils::log::JSONHandler>(log_, utils::log::LevelDebug)};
  std::atomic<int> doh_calls_{0}, system_calls_{0};
  int doh_status_ = 200;
  std::string doh_reply_hex_;
  std::string accept_, user_agent_;
  std::vector<address> system_answer_ = {asio::ip::make_address("::ffff:10.1.1.1"),
                                         asio::ip::make_address("2001:db8::1"), asio::ip::make_address("10.1.1.2")};
  std::vector<std::string> trusted_;
};

TEST_F(SiteLookupTest, AutoSettlesOnDoHAndThenNoLongerFallsBack) {
  doh_reply_hex_ = Header(3) + std::string(kQuestionHex) + A("cb00710a") + AAAA("20010db8000000000000000000000001") +
                   A("cb00710b");
  SiteDiscovery d(Options("auto"));
  EXPECT_EQ(Lookup(d), "203.0.113.10,203.0.113.11");
  EXPECT_EQ(d.Method(), "doh");
  EXPECT_EQ(accept_, "application/dns-message");
  EXPECT_EQ(user_agent_, "agent-server/2.0.7/42/aa:bb");

  doh_status_ = 503;
  EXPECT_EQ(Lookup(d), "error: DoH query failed");
  EXPECT_EQ(system_calls_, 0);
}

TEST_F(SiteLookupTest, AutoFallsBackToTheSystemResolver) {
  struct Case {
    std::string name;
    int status;
    bool unreachable;
    std::string warning_attr;
  };
  for (const auto& c : std::vector<Case>{{"resolver answers 500", 500, false, "\"http_status\":500"},
                                         {"resolver unreachable", 200, true, "\"error\":"}}) {
    SCOPED_TRACE(c.name);
    doh_status_ = c.status;
    std::string url;
    if (c.unreachable) {
      asio::io_context io;
      asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/dns-query";
    }
    SiteDiscovery d(Options("auto", url));
    EXPECT_EQ(Lookup(d), "10.1.1.1,10.1.1.2");
    EXPECT_EQ(d.Method(), "system");
    const auto log = log_->String();
    EXPECT_NE(log.find("DoH query failed - switching to UseDefaultDNS"), std::string::npos);
    EXPECT_NE(log.find(c.warning_attr), std::string::npos) << log;
  }
}

TEST_F(SiteLookupTest, DoHOnlyFailures) {
  struct Case {
    std::string name, reply_hex, want;
  };
  const std::string q(kQuestionHex);
  for (const auto& c : std::vector<Case>{
           {"only AAAA records", Header(1) + q + AAAA("20010db8000000000000000000000001"),
            "error: no IPv4 addresses found for site"},
           {"a reply that is not DNS", "3c68746d6c3e", "error: dns: message truncated"},
       }) {
    SCOPED_TRACE(c.name);
    doh_reply_hex_ = c.reply_hex;
    SiteDiscovery d(Options("doh"));
    EXPECT_EQ(Lookup(d), c.want);
    EXPECT_EQ(system_calls_, 0);
  }
}

TEST_F(SiteLookupTest, SiteNodesAlternateQuicAndTcpInKeyOrder) {
  doh_reply_hex_ = Header(4) + std::string(kQuestionHex) + A("cb00710a") + A("cb00710b") + A("c6336407") + A("c00002c8");
  SiteDiscovery d(Options("doh"));
  auto nodes = loop_.Run([&]() -> asio::awaitable<utils::Result<std::vector<p2p::AddrInfo>>> {
    co_return co_await d.SiteNodes({});
  });
  ASSERT_TRUE(nodes) << nodes.error().Message();
  std::vector<std::string> got;
  for (const auto& n : *nodes) {
    EXPECT_EQ(n.id.ToString(), "12D3KooWDRTjAqtUiw4W9hAjBRisAJZwggLEWzpkg8KvAJVS4Fb1");
    ASSERT_EQ(n.addrs.size(), 1u);
    got.push_back(n.addrs[0].ToString());
  }
  const std::vector<std::string> want = {
      "/ip4/192.0.2.200/udp/8801/quic-v1",  "/ip4/192.0.2.200/tcp/8801",  "/ip4/203.0.113.10/udp/8801/quic-v1",
      "/ip4/203.0.113.10/tcp/8801",         "/ip4/203.0.113.11/udp/8801/quic-v1", "/ip4/203.0.113.11/tcp/8801",
      "/ip4/198.51.100.7/udp/8801/quic-v1", "/ip4/198.51.100.7/tcp/8801"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(trusted_, (std::vector<std::string>{"192.0.2.200", "203.0.113.10", "203.0.113.11", "198.51.100.7"}));
  EXPECT_NE(log_->String().find("\"msg\":\"Site DNS Lookup\""), std::string::npos);
}

}  // namespace
}  // namespace norvane::agent
