#pragma once
// Finding the service's agent proxies behind the site's host name: resolve it
// to IPv4 addresses (the system resolver, or DNS over HTTPS with RFC 8484 GET
// requests), order them by a seed taken from the agent's public key, and make
// each one two libp2p addresses, QUIC first and TCP second, naming the peer
// id the proxies present.
//
// Threading: SiteLookup may run on several coroutines at once; the DNS method
// it settles ("auto" becomes "doh" or "system") is kept under a lock and only
// changed from the value the lookup started with.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "utils/context.hpp"
#include "utils/log/logger.hpp"

namespace norvane::agent {

inline constexpr std::uint16_t kProxyPort = 8801;

// Host name -> addresses (IPv4 and IPv6), within ctx.
using SystemResolver = std::function<boost::asio::awaitable<utils::Result<std::vector<boost::asio::ip::address>>>(
    const utils::Context& ctx, const std::string& host)>;
// The operating system's resolver, run on ex.
SystemResolver NewSystemResolver(boost::asio::any_io_executor ex);

struct SiteDiscoveryOptions {
  // The site's base URL ("https://acme.norvane.example").
  std::string endpoint;
  // "system", "doh" or "auto".
  std::string dns_method = "auto";
  // RFC 8484 endpoint taking the query in the "dns" parameter.
  std::string doh_url;
  std::string user_agent;
  // Sends the DNS-over-HTTPS requests (straight to the internet).
  std::shared_ptr<http::Doer> doh_client;
  SystemResolver system_resolver;
  std::chrono::nanoseconds doh_timeout = std::chrono::seconds(5);
  // The agent's public key (seeds the order) and the proxies' peer id.
  p2p::PublicKey public_key;
  p2p::PeerId proxy_peer_id;
  std::string environment;
  // Told the sorted addresses (the transfer router's trusted proxies).
  std::function<utils::Result<void>(const std::vector<std::string>&)> set_trusted_proxies;
  utils::log::Logger logger;
};

class SiteDiscovery {
 public:
  explicit SiteDiscovery(SiteDiscoveryOptions opts);

  // The site's IPv4 addresses (IPv4-mapped IPv6 included), in answer order.
  boost::asio::awaitable<utils::Result<std::vector<boost::asio::ip::address_v4>>> SiteLookup(utils::Context ctx);
  // SiteLookup, sorted by the key's seed, as QUIC and TCP peer addresses.
  boost::asio::awaitable<utils::Result<std::vector<p2p::AddrInfo>>> SiteNodes(utils::Context ctx);

  // The DNS method now ("auto" settles on first use); write it back to the
  // configuration when it should outlive the run.
  std::string Method() const;

 private:
  boost::asio::awaitable<utils::Result<std::vector<boost::asio::ip::address>>> DoHLookup(utils::Context ctx,
                                                                                         std::string host);
  bool SwitchMethod(const std::string& from, std::string to);

  SiteDiscoveryOptions opts_;
  mutable std::mutex mu_;
  std::string method_;
};

// Orders addresses by draws of a generator seeded from the key: the seed is
// the last 8 bytes of SHA-256(raw key), big-endian, and the draws go to the
// distinct addresses in ascending order. The order depends only on the key
// and the set of addresses.
utils::Result<std::vector<boost::asio::ip::address_v4>> SortIPsByPublicKeySeed(
    std::vector<boost::asio::ip::address_v4> ips, const p2p::PublicKey& key);

// The seed and the generator, exposed for known-answer tests. The generator
// is SplitMix64; a draw is its next output shifted right by one (63 bits).
std::int64_t PublicKeySeed(const p2p::PublicKey& key);
class SeededDraws {
 public:
  explicit SeededDraws(std::int64_t seed) : state_(static_cast<std::uint64_t>(seed)) {}
  std::int64_t Next();

 private:
  std::uint64_t state_;
};

// Unpadded base64url (RFC 4648 section 5), as RFC 8484 wants the query.
std::string Base64UrlEncode(std::span<const std::uint8_t> data);

}  // namespace norvane::agent
