/*
 * Turns the site's host name into an ordered list of peer addresses to dial. SiteNodes runs the
 * chain: SiteLookup resolves the name, SortIPsByPublicKeySeed puts the IPv4 addresses in an order
 * fixed by the agent's key, and each address is then written as a QUIC and a TCP multiaddress. The
 * lookup method is shared state behind a mutex. While it is "auto", a lookup tries DNS over HTTPS
 * first, and either settles on it or falls back to the system resolver.
 */
#include "agent/outbound/site_discovery.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "agent/outbound/dns_message.hpp"
#include "agent/outbound/exchange_limit.hpp"
#include "http/body.hpp"
#include "utils/context_asio.hpp"

namespace norvane::agent {

namespace asio = boost::asio;
namespace log = utils::log;
using asio::ip::address;
using asio::ip::address_v4;

// Three bytes make four characters, a single byte left over makes two and a pair makes three. The
// byte FF alone gives "_w": its top six bits are 63 and the remaining two, padded with zeros, are
// 48.
std::string Base64UrlEncode(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length, rounded up: 1 byte gives 6 / 3 = 2, 2 bytes give 10 / 3 = 3, 3 bytes give 14
  // / 3 = 4.
  out.reserve((data.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (data.size() - i == 1) {
    const std::uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (data.size() - i == 2) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

SystemResolver NewSystemResolver(asio::any_io_executor ex) {
  return [ex](const utils::Context& ctx, const std::string& host) -> asio::awaitable<utils::Result<std::vector<address>>> {
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
    // The context may end after the lookup has finished, so its callback holds the resolver weakly
    // and does nothing once it is gone. The cancel is posted to ex because the context may be
    // ended from another thread, and a resolver must not be used from two at once.
    std::weak_ptr<asio::ip::tcp::resolver> weak = resolver;
    auto reg = ctx.OnDone([weak, ex] {
      asio::post(ex, [weak] {
        if (auto r = weak.lock()) r->cancel();
      });
    });
    boost::system::error_code ec;
    auto results = co_await resolver->async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec, so that a cancelled lookup reports why the context ended and not just an
    // aborted operation. An answer that arrives after the end is dropped as well.
    if (ctx.Done()) co_return utils::Fail(utils::Error::Wrap(ctx.Cause(), "lookup " + host));
    if (ec) co_return utils::Fail(utils::Error::Format("lookup {}: {}", host, ec.message()));
    std::vector<address> out;
    for (const auto& r : results) out.push_back(r.endpoint().address());
    co_return out;
  };
}

SiteDiscovery::SiteDiscovery(SiteDiscoveryOptions opts) : opts_(std::move(opts)), method_(opts_.dns_method) {
  if (method_.empty()) method_ = "auto";
}

std::string SiteDiscovery::Method() const {
  std::lock_guard lk(mu_);
  return method_;
}

// Compare and set under the lock. If two lookups start in "auto" and one settles on "doh", the
// other's later switch to "system" finds "doh", returns false and changes nothing.
bool SiteDiscovery::SwitchMethod(const std::string& from, std::string to) {
  std::lock_guard lk(mu_);
  if (method_ != from) return false;
  method_ = std::move(to);
  return true;
}

asio::awaitable<utils::Result<std::vector<address_v4>>> SiteDiscovery::SiteLookup(utils::Context ctx) {
  auto parsed = boost::urls::parse_uri(opts_.endpoint);
  if (!parsed) co_return utils::Fail(utils::Error::Format("parse \"{}\": {}", opts_.endpoint, parsed.error().message()));
  std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                         ? parsed->host_ipv6_address().to_string()
                         : std::string(parsed->host());

  // Read once, so this lookup keeps to one method even if another coroutine changes the shared one
  // meanwhile.
  const std::string method = Method();
  std::vector<address> addrs;
  if (method == "system") {
    if (!opts_.system_resolver) co_return utils::Fail("no system resolver configured");
    auto r = co_await opts_.system_resolver(ctx, host);
    if (!r) co_return utils::Fail(r.error());
    addrs = std::move(*r);
  } else {
    // A query id of 0 makes the GET URL the same each time for the same host, which lets HTTP
    // caches answer it. DecodeAnswer below is given the same 0 and host.
    auto query = dns::EncodeQuery(0, host, dns::kTypeA);
    if (!query) co_return utils::Fail(query.error());
    auto req = http::NewRequest(ctx, "GET", opts_.doh_url + (opts_.doh_url.find('?') == std::string::npos ? "?" : "&") +
                                                "dns=" + Base64UrlEncode(*query));
    if (!req) co_return utils::Fail(req.error());
    // The body is a DNS message, so that is what we ask for.
    (*req)->header.Set("Accept", "application/dns-message");
    (*req)->header.Set("User-Agent", opts_.user_agent);

    auto ex = co_await asio::this_coro::executor;
    // Covers the query and the reading of the body, so it must stay in scope until ReadAll is
    // done: its destructor ends the context the request runs under. The fallback lookups get the
    // caller's ctx instead, so the time spent here does not count against them.
    ExchangeLimit limit(ex, ctx, opts_.doh_timeout, "DoH query");
    (*req)->ctx = limit.Ctx();
    auto resp = co_await opts_.doh_client->Do(*req);
    auto fall_back = [&](log::Attr why) {
      opts_.logger.Warn("DoH query failed - switching to UseDefaultDNS", std::move(why));
      SwitchMethod("auto", "system");
    };
    if (!resp) {
      // When only the limit has ended, its time-out is the real reason and replaces the
      // transport's error. When the caller's context has ended too, the transport's error is kept.
      utils::Error err = limit.Ctx().Done() && !ctx.Done() ? limit.Cause() : resp.error();
      if (method != "auto") co_return utils::Fail(err);
      fall_back(log::Err("error", err));
      // Recurses once at most: after fall_back the shared method is no longer "auto", and nothing
      // sets it back, so the second pass returns its failure.
      co_return co_await SiteLookup(ctx);
    }
    if (resp->status != 200) {
      resp->body->Close();
      if (method != "auto") co_return utils::Fail("DoH query failed");
      fall_back(log::Int("http_status", resp->status));
      co_return co_await SiteLookup(ctx);
    }
    auto body = co_await http::ReadAll(*resp->body, dns::kMaxMessage);
    resp->body->Close();
    // A failure to read or decode the body is returned without falling back, and the method stays
    // as it was.
    if (!body) co_return utils::Fail(limit.Ctx().Done() && !ctx.Done() ? limit.Cause() : body.error());
    auto answer = dns::DecodeAnswer(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()), 0, host);
    if (!answer) co_return utils::Fail(answer.error());
    for (const auto& a : answer->in_order) {
      if (a.size() == 4) {
        addrs.push_back(address_v4(address_v4::bytes_type{a[0], a[1], a[2], a[3]}));
      } else {
        asio::ip::address_v6::bytes_type b{};
        std::copy(a.begin(), a.end(), b.begin());
        addrs.push_back(asio::ip::address_v6(b));
      }
    }
    // Settled once an answer has been decoded, even if the filter below then finds no IPv4 address
    // in it.
    SwitchMethod("auto", "doh");
  }

  std::vector<address_v4> v4;
  for (const auto& a : addrs) {
    if (a.is_v4()) v4.push_back(a.to_v4());
    else if (a.to_v6().is_v4_mapped()) v4.push_back(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  if (v4.empty()) co_return utils::Fail("no IPv4 addresses found for site");
  co_return v4;
}

std::int64_t PublicKeySeed(const p2p::PublicKey& key) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(key.Data().data(), key.Data().size(), md, &len, EVP_sha256(), nullptr);
  std::uint64_t v = 0;
  for (int i = 24; i < 32; ++i) v = v << 8 | md[i];
  // Seeds with the top bit set come out negative. SeededDraws casts back to unsigned, so no bits
  // are lost.
  return static_cast<std::int64_t>(v);
}

// The state moves on by a fixed step before it is mixed, so the n-th draw depends only on the seed
// and n. Dropping the lowest bit keeps the result non-negative in a signed 64-bit integer.
std::int64_t SeededDraws::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::int64_t>(z >> 1);
}

// For the input b, a, b with a < b, the list becomes a, b. The first draw goes to a and the second
// to b, and if the first is the larger, the result is b, a.
utils::Result<std::vector<address_v4>> SortIPsByPublicKeySeed(std::vector<address_v4> ips, const p2p::PublicKey& key) {
  if (key.Data().empty()) return utils::Fail("no public key to seed the proxy order");
  // Draws go to the addresses in ascending order, so that the order depends
  // on the set alone and not on how a resolver happened to rotate its answer;
  // a repeated address is dialled once.
  std::sort(ips.begin(), ips.end());
  // unique removes only neighbouring repeats, so it relies on the sort above.
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  SeededDraws draws(PublicKeySeed(key));
  std::vector<std::pair<std::int64_t, address_v4>> keyed;
  keyed.reserve(ips.size());
  for (const auto& ip : ips) keyed.emplace_back(draws.Next(), ip);
  // Equal draws keep their ascending address order, so a tie still gives the same result on each
  // run.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<address_v4> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

asio::awaitable<utils::Result<std::vector<p2p::AddrInfo>>> SiteDiscovery::SiteNodes(utils::Context ctx) {
  auto ips = co_await SiteLookup(ctx);
  if (!ips) co_return utils::Fail(ips.error());
  auto sorted = SortIPsByPublicKeySeed(std::move(*ips), opts_.public_key);
  if (!sorted) co_return utils::Fail(sorted.error());
  std::vector<std::string> texts;
  for (const auto& ip : *sorted) texts.push_back(ip.to_string());
  // Told the addresses before any node is returned, and a failure here ends the call, so callers
  // do not get nodes that the receiver has refused.
  if (opts_.set_trusted_proxies) {
    if (auto t = opts_.set_trusted_proxies(texts); !t) co_return utils::Fail(t.error());
  }
  if (opts_.proxy_peer_id.Empty()) co_return utils::Fail("no expected proxy peer id");
  const std::string peer = opts_.proxy_peer_id.ToString();
  boost::json::array ips_json;
  for (const auto& t : texts) ips_json.emplace_back(t);
  opts_.logger.Debug("Site DNS Lookup", log::Any("ips", std::move(ips_json)), log::String("PeerID", peer),
                     log::String("environment", opts_.environment), log::String("site", opts_.endpoint));
  std::vector<p2p::AddrInfo> out;
  // Two addresses make four entries: QUIC and TCP for the first, then QUIC and TCP for the second.
  // One text that fails to parse ends the whole call.
  for (const auto& ip : texts) {
    for (const auto& text : {fmt::format("/ip4/{}/udp/{}/quic-v1/p2p/{}", ip, kProxyPort, peer),
                             fmt::format("/ip4/{}/tcp/{}/p2p/{}", ip, kProxyPort, peer)}) {
      auto ma = p2p::Multiaddr::Parse(text);
      if (!ma) co_return utils::Fail(ma.error());
      // The peer id is split off because AddrInfo holds it apart from the address.
      auto [addr, id] = ma->SplitP2P();
      if (!id) co_return utils::Fail(utils::Error::Format("no peer id in {}", text));
      out.push_back(p2p::AddrInfo{*id, {addr}});
    }
  }
  co_return out;
}

}  // namespace norvane::agent
