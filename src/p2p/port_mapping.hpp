#pragma once
// Keeps the host's listen ports mapped on the NAT gateway: finds the gateway
// (UPnP IGD first, then NAT-PMP), maps every TCP and UDP listen port, renews
// each mapping halfway through its lease, learns the external address, and
// hands the addresses a peer outside can dial (/ip4/EXT/tcp/P,
// /ip4/EXT/udp/P/quic-v1) to a callback whenever they change. Stop deletes
// the mappings.
//
// Threading: the gateway protocols block, so the mapper runs on a thread of
// its own; nothing here touches an io_context. The callback runs on that
// thread. Failures are logged and retried later; they never end the caller.
//
// Time: `now` is injected; the thread waits until the next renewal by the
// real clock, or until Poke(), and then asks `now` again. Tests move their
// clock and call Poke().
//
// Lifetime: Stop (or the destructor) ends the thread. Stop waits at most its
// limit for the deletions; past that the thread finishes them on its own
// and no callback runs any more.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/multiaddr.hpp"
#include "p2p/nat_gateway.hpp"
#include "utils/log/logger.hpp"

namespace norvane::p2p {

// One port to keep mapped. `suffix` follows the port in announced
// addresses ("/quic-v1" for QUIC over UDP).
struct ListenPort {
  PortProtocol protocol = PortProtocol::kTcp;
  std::uint16_t port = 0;
  std::string suffix;
  friend bool operator==(const ListenPort&, const ListenPort&) = default;
};

// The IPv4 TCP and UDP ports among listen addresses, each once.
std::vector<ListenPort> ListenPortsOf(const std::vector<Multiaddr>& addrs);

struct PortMapperOptions {
  using Clock = std::chrono::steady_clock;
  // The steady clock by default.
  std::function<Clock::time_point()> now;
  // Lease asked for each mapping; renewed at half the lease granted.
  std::chrono::seconds lease{3600};
  // Pause before trying again after the gateway could not be found or a
  // mapping failed.
  std::chrono::seconds retry{60};
  // Mappings the gateway keeps for good (UPnP lease 0) are still asked
  // again this often, so a gateway that restarted learns them again.
  std::chrono::seconds permanent_refresh{1800};
  bool use_upnp = true;
  bool use_natpmp = true;
  UpnpOptions upnp;
  NatPmpOptions natpmp;
  // Replaces discovery (tests hand in a gateway of their own).
  std::function<utils::Result<NatGatewayPtr>()> discover;
  // Which external addresses are announced; IsPublicIPv4 by default.
  std::function<bool(const boost::asio::ip::address_v4&)> announceable;
  // Called on the mapper thread with the announced addresses whenever they
  // change (empty once nothing is mapped any more).
  std::function<void(std::vector<Multiaddr>)> on_change;
  utils::log::Logger logger;
};

// What the mapper holds now, for logs and tests.
struct PortMapperState {
  std::string method;  // "", "upnp", "nat-pmp"
  std::optional<boost::asio::ip::address_v4> external_ip;
  std::vector<Multiaddr> announced;
  std::size_t mapped = 0;          // mappings standing
  std::uint64_t map_requests = 0;  // successful map requests, first ones and renewals
  std::uint64_t rounds = 0;        // passes of the loop
  bool stopped = false;            // the thread has ended (mappings deleted)
};

class PortMapper {
 public:
  // Starts the thread. `ports` empty: the thread does nothing.
  static std::shared_ptr<PortMapper> Start(std::vector<ListenPort> ports, PortMapperOptions opts);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Deletes the mappings and ends the thread, waiting at most `limit`.
  // Returns false when the limit passed first. Safe to call more than once.
  bool Stop(std::chrono::milliseconds limit);
  // Wakes the thread to look at the clock again.
  void Poke();
  PortMapperState State() const;
  // Waits up to `limit` (real time) until `pred` holds for the state, which
  // is looked at after every pass of the loop. For tests.
  bool WaitFor(const std::function<bool(const PortMapperState&)>& pred, std::chrono::milliseconds limit) const;

  struct Shared;

 private:
  explicit PortMapper(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvane::p2p
