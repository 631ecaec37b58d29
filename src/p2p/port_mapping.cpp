/*
 * Keeps port mappings on a NAT gateway alive and reports the outside addresses they give.
 * ListenPortsOf turns listen addresses into ports; PortMapper::Start hands them to a thread
 * running Loop, which in each round finds a gateway if needed, requests the mappings that are due,
 * publishes the state and sleeps. Owner and thread share one Shared object: mu guards the flags
 * and the state, cv signals both ways, and callback_mu orders callbacks against Stop. Gateway
 * calls run without mu, so a slow gateway does not block State or Poke.
 */
#include "p2p/port_mapping.hpp"

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace norvane::p2p {

namespace asio = boost::asio;
namespace lg = utils::log;
using utils::Error;
using utils::Result;
using Clock = PortMapperOptions::Clock;

std::string_view PortProtocolName(PortProtocol p) { return p == PortProtocol::kTcp ? "TCP" : "UDP"; }

bool IsPublicIPv4(const asio::ip::address_v4& ip) {
  struct Net {
    std::uint32_t base;
    int bits;
  };
  // RFC 6890 special-purpose blocks that are not globally reachable.
  static constexpr Net kNotPublic[] = {
      {0x00000000, 8},   // 0.0.0.0/8 "this network"
      {0x0a000000, 8},   // 10/8
      {0x64400000, 10},  // 100.64/10 shared address space (CGNAT)
      {0x7f000000, 8},   // loopback
      {0xa9fe0000, 16},  // link-local
      {0xac100000, 12},  // 172.16/12
      {0xc0000000, 24},  // 192.0.0/24 protocol assignments
      {0xc0000200, 24},  // 192.0.2/24 documentation
      {0xc0586300, 24},  // 192.88.99/24 6to4 relay anycast (deprecated)
      {0xc0a80000, 16},  // 192.168/16
      {0xc6120000, 15},  // 198.18/15 benchmarking
      {0xc6336400, 24},  // 198.51.100/24 documentation
      {0xcb007100, 24},  // 203.0.113/24 documentation
      {0xe0000000, 4},   // multicast
      {0xf0000000, 4},   // reserved and broadcast
  };
  const std::uint32_t v = ip.to_uint();
  for (const auto& n : kNotPublic) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - n.bits);
    if ((v & mask) == n.base) return false;
  }
  return true;
}

std::vector<ListenPort> ListenPortsOf(const std::vector<Multiaddr>& addrs) {
  std::vector<ListenPort> out;
  for (const auto& a : addrs) {
    auto names = a.ProtocolNames();
    if (names.size() < 2 || names[0] != "ip4") continue;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(a.Host().value_or(""), ec);
    // Nobody outside reaches a loopback listener through the gateway.
    if (ec || ip.is_loopback()) continue;
    ListenPort lp;
    const auto& comps = a.Components();
    if (names[1] == "tcp") {
      lp.protocol = PortProtocol::kTcp;
    } else if (names[1] == "udp") {
      lp.protocol = PortProtocol::kUdp;
    } else {
      continue;
    }
    auto port = lp.protocol == PortProtocol::kTcp ? a.TcpPort() : a.UdpPort();
    if (!port || *port == 0) continue;
    lp.port = *port;
    // What follows the port (e.g. /quic-v1), without any /p2p/.
    std::vector<Component> rest(comps.begin() + 2, comps.end());
    lp.suffix = Multiaddr::FromComponents(std::move(rest)).SplitP2P().first.ToString();
    // Listeners on two interfaces with the same protocol, port and suffix need only one mapping.
    if (std::find(out.begin(), out.end(), lp) == out.end()) out.push_back(std::move(lp));
  }
  return out;
}

// Co-owned by the PortMapper and its thread, so a detached thread can finish after the mapper is
// gone. The ports and opts are filled before the thread starts and not changed afterwards, which
// is why they are read without mu.
struct PortMapper::Shared {
  std::vector<ListenPort> ports;
  PortMapperOptions opts;
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // wakes the thread, and those who wait on the state
  bool stop = false;
  bool poked = false;
  PortMapperState state;
  // Held while the callback runs; `muted` (set by a Stop that gave up
  // waiting) keeps further callbacks from running.
  std::mutex callback_mu;
  bool muted = false;
  std::thread thread;

  Clock::time_point Now() const { return opts.now ? opts.now() : Clock::now(); }
};

namespace {

struct Entry {
  ListenPort port;
  std::optional<std::uint16_t> external;  // set while the mapping stands
  Clock::time_point expires = Clock::time_point::max();
  // The default is the clock's epoch, so a new entry is due in the first pass that has a gateway.
  Clock::time_point due{};  // next map request (first one or renewal)
};

// The mapper's thread: one object per thread, all of it private to it.
class Loop {
 public:
  explicit Loop(std::shared_ptr<PortMapper::Shared> s) : s_(std::move(s)), log_(s_->opts.logger) {
    for (const auto& p : s_->ports) {
      Entry e;
      e.port = p;
      entries_.push_back(std::move(e));
    }
  }

  // Publishes after each pass even if nothing changed, so waiters see the round count advance.
  // Cleanup runs on this same thread, so the gateway and the entries need no lock.
  void Run() {
    while (!Stopping()) {
      const auto now = s_->Now();
      auto next = Pass(now);
      Publish(now);
      Wait(next);
    }
    Cleanup();
  }

 private:
  bool Stopping() const {
    std::lock_guard lk(s_->mu);
    return s_->stop;
  }

  // One look at the gateway; returns when to look again.
  Clock::time_point Pass(Clock::time_point now) {
    if (entries_.empty()) return Clock::time_point::max();
    if (!gw_) {
      // A poke wakes the thread but does not shorten this delay; only the clock reaching
      // discover_due_ does.
      if (now < discover_due_) return discover_due_;
      auto gw = Discover();
      if (!gw) {
        log_.Warn("No NAT gateway for port mapping; trying again later", lg::Err("error", gw.error()),
                  lg::Duration("retry", s_->opts.retry));
        discover_due_ = now + s_->opts.retry;
        return discover_due_;
      }
      gw_ = std::move(*gw);
      log_.Info("Found NAT gateway for port mapping", lg::String("method", std::string(gw_->Method())));
    }
    bool any_due = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.due <= now; });
    if (any_due) {
      // The external address is asked for only when some mapping is due, so a change of address
      // shows up at the next renewal or retry.
      RefreshExternalAddress();
      std::size_t failed = 0, tried = 0;
      for (auto& e : entries_) {
        if (e.due > now) continue;
        ++tried;
        if (!MapOne(e, now)) ++failed;
      }
      // Nothing stands and nothing worked: the gateway may be gone; find
      // it again (another one may answer now).
      const bool none_standing =
          std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.external.has_value(); });
      // Failures alone are not enough: a failed renewal can leave a mapping within its lease, and
      // Cleanup still needs this gateway to delete it.
      if (tried > 0 && failed == tried && none_standing) {
        gw_.reset();
        ext_ip_.reset();
        discover_due_ = now + s_->opts.retry;
      }
    }
    auto next = gw_ ? Clock::time_point::max() : discover_due_;
    for (const auto& e : entries_) {
      next = std::min(next, e.due);
      // Expiry counts as well as the next request, so that an ended lease leaves the announced
      // list on time.
      if (e.external) next = std::min(next, e.expires);
    }
    return next;
  }

  Result<NatGatewayPtr> Discover() {
    const auto& o = s_->opts;
    // A supplied discover function replaces both built-in methods, whatever use_upnp and
    // use_natpmp say. Otherwise NAT-PMP is tried only when UPnP is off or has failed, and the
    // errors are joined if nothing answers.
    if (o.discover) return o.discover();
    std::vector<Error> errs;
    if (o.use_upnp) {
      auto gw = DiscoverUpnpGateway(o.upnp);
      if (gw) return gw;
      errs.push_back(gw.error());
    }
    if (o.use_natpmp) {
      auto gw = DiscoverNatPmpGateway(o.natpmp);
      if (gw) return gw;
      errs.push_back(gw.error());
    }
    if (errs.empty()) return utils::Fail("no port mapping method enabled");
    return std::unexpected(utils::Join(std::move(errs)));
  }

  // Leaves ext_ip_ set only for an address that may be announced. While it is empty the mappings
  // are still requested and renewed, but Announced returns nothing.
  void RefreshExternalAddress() {
    auto ip = gw_->ExternalAddress();
    if (!ip) {
      log_.Warn("NAT gateway did not tell its external address", lg::Err("error", ip.error()));
      ext_ip_.reset();
      return;
    }
    const auto& ok = s_->opts.announceable;
    if (!(ok ? ok(*ip) : IsPublicIPv4(*ip))) {
      if (!ext_ip_ || *ext_ip_ != *ip || !warned_private_) {
        log_.Warn("NAT gateway's external address is not public (another NAT beyond it?); not announced",
                  lg::String("external_ip", ip->to_string()));
        warned_private_ = true;
      }
      ext_ip_.reset();
      return;
    }
    warned_private_ = false;
    ext_ip_ = *ip;
  }

  bool MapOne(Entry& e, Clock::time_point now) {
    const auto& o = s_->opts;
    // A renewal asks for the external port already held, a first request for the same number as
    // the internal port. The gateway may grant another: ask for 4001, get 40001, and 40001 is
    // announced and asked for next time.
    auto g = gw_->Map(e.port.protocol, e.port.port, e.external.value_or(e.port.port), o.lease);
    if (!g) {
      log_.Warn("NAT port mapping failed", lg::String("protocol", std::string(PortProtocolName(e.port.protocol))),
                lg::Int("port", e.port.port), lg::Err("error", g.error()));
      // A mapping whose lease ran out is gone; one still within it is
      // tried again before it ends.
      if (e.external && now >= e.expires) e.external.reset();
      e.due = now + o.retry;
      // Retries at half the remaining lease if that comes sooner: with a retry of 5 minutes and 2
      // minutes left, the next try is in 1 minute. For a permanent mapping the half is enormous
      // and the plain retry wins.
      if (e.external) e.due = std::min(e.due, now + (e.expires - now) / 2);
      return false;
    }
    if (!e.external || *e.external != g->external_port) {
      log_.Info("NAT port mapped", lg::String("method", std::string(gw_->Method())),
                lg::String("protocol", std::string(PortProtocolName(e.port.protocol))), lg::Int("port", e.port.port),
                lg::Int("external_port", g->external_port), lg::Duration("lease", g->lease));
    }
    e.external = g->external_port;
    // A lease of zero means the mapping does not expire, yet it is requested again after
    // permanent_refresh. A lease of 3600 s is renewed after 1800 s, which leaves the other half
    // for retries.
    if (g->lease.count() > 0) {
      e.expires = now + g->lease;
      e.due = now + g->lease / 2;
    } else {
      e.expires = Clock::time_point::max();
      e.due = now + o.permanent_refresh;
    }
    std::lock_guard lk(s_->mu);
    // Counts granted requests only; a failed one has returned above.
    ++s_->state.map_requests;
    return true;
  }

  std::vector<Multiaddr> Announced(Clock::time_point now) const {
    std::vector<Multiaddr> out;
    if (!ext_ip_) return out;
    for (const auto& e : entries_) {
      // An ended lease is skipped even while external is still set, because only a failed request
      // in MapOne clears it.
      if (!e.external || now >= e.expires) continue;
      auto text = fmt::format("/ip4/{}/{}/{}{}", ext_ip_->to_string(),
                              e.port.protocol == PortProtocol::kTcp ? "tcp" : "udp", *e.external, e.port.suffix);
      if (auto m = Multiaddr::Parse(text)) out.push_back(std::move(*m));
    }
    return out;
  }

  void Publish(Clock::time_point now) {
    auto announced = Announced(now);
    bool changed = false;
    {
      std::lock_guard lk(s_->mu);
      auto& st = s_->state;
      // Compared with the previous list before it is overwritten, so on_change hears only of real
      // differences, including a change to an empty list.
      changed = st.announced != announced;
      st.method = gw_ ? std::string(gw_->Method()) : "";
      st.external_ip = ext_ip_;
      st.mapped = static_cast<std::size_t>(std::count_if(
          entries_.begin(), entries_.end(), [&](const Entry& e) { return e.external && now < e.expires; }));
      st.announced = announced;
      ++st.rounds;
    }
    // Called after mu is released, so the callback may use State or Poke without deadlock.
    if (changed) Tell(std::move(announced));
    s_->cv.notify_all();
  }

  void Tell(std::vector<Multiaddr> announced) {
    if (!s_->opts.on_change) return;
    std::lock_guard lk(s_->callback_mu);
    // Checked with callback_mu held, the same lock under which Stop sets it, so no callback can
    // slip in after muting.
    if (s_->muted) return;
    s_->opts.on_change(std::move(announced));
  }

  void Wait(Clock::time_point next) {
    std::unique_lock lk(s_->mu);
    if (s_->stop) return;
    // A poke that arrived during the pass is still set here and skips the sleep, so it is not
    // lost.
    if (!s_->poked) {
      const auto now = s_->Now();
      if (next > now) {
        // The injected clock may run at any pace: wait by the real one for
        // the same span, or until poked.
        auto span = next == Clock::time_point::max() ? std::chrono::hours(24) : next - now;
        // The cap keeps the wait well within the clock's range; waking early costs no more than
        // another pass.
        span = std::min<Clock::duration>(span, std::chrono::hours(24));
        s_->cv.wait_for(lk, span, [&] { return s_->stop || s_->poked; });
      }
    }
    // Several pokes before this point merge into one extra pass.
    s_->poked = false;
  }

  // Deletes what still stands, then reports an empty list. A failed deletion is logged and the
  // remaining ones are still attempted; without a gateway there is nothing to ask.
  void Cleanup() {
    if (gw_) {
      for (auto& e : entries_) {
        if (!e.external) continue;
        if (auto r = gw_->Unmap(e.port.protocol, e.port.port, *e.external); !r) {
          log_.Warn("Deleting NAT port mapping failed", lg::Int("external_port", *e.external),
                    lg::Err("error", r.error()));
        } else {
          log_.Info("NAT port mapping deleted", lg::String("protocol", std::string(PortProtocolName(e.port.protocol))),
                    lg::Int("external_port", *e.external));
        }
        e.external.reset();
      }
    }
    gw_.reset();
    bool had = false;
    {
      std::lock_guard lk(s_->mu);
      had = !s_->state.announced.empty();
      s_->state.announced.clear();
      s_->state.mapped = 0;
      // Set before the last callback, but a Stop that sees it still joins the thread and so
      // returns only after that callback.
      s_->state.stopped = true;
    }
    if (had) Tell({});
    s_->cv.notify_all();
  }

  std::shared_ptr<PortMapper::Shared> s_;
  lg::Logger log_;
  std::vector<Entry> entries_;
  NatGatewayPtr gw_;
  std::optional<asio::ip::address_v4> ext_ip_;
  bool warned_private_ = false;
  Clock::time_point discover_due_{};
};

}  // namespace

PortMapper::PortMapper(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::shared_ptr<PortMapper> PortMapper::Start(std::vector<ListenPort> ports, PortMapperOptions opts) {
  auto s = std::make_shared<Shared>();
  s->ports = std::move(ports);
  s->opts = std::move(opts);
  // The lambda holds its own reference to the shared object. An exception leaving a thread
  // function would end the process, so it is caught here and marked as stopped, which spares Stop
  // from waiting out its limit.
  s->thread = std::thread([s] {
    try {
      Loop(s).Run();
    } catch (const std::exception& e) {
      s->opts.logger.Error("NAT port mapping stopped", lg::String("error", e.what()));
      std::lock_guard lk(s->mu);
      s->state.stopped = true;
      s->cv.notify_all();
    }
  });
  return std::shared_ptr<PortMapper>(new PortMapper(std::move(s)));
}

PortMapper::~PortMapper() { Stop(std::chrono::seconds(2)); }

// Returns true when the thread has finished its cleanup within the limit. Waiting on cv releases
// mu, which the thread needs to see the flag and to record that it stopped.
bool PortMapper::Stop(std::chrono::milliseconds limit) {
  auto& s = *shared_;
  bool done = false;
  {
    std::unique_lock lk(s.mu);
    s.stop = true;
    s.cv.notify_all();
    done = s.cv.wait_for(lk, limit, [&] { return s.state.stopped; });
  }
  // A repeated call finds the thread already joined or detached and only reports whether cleanup
  // has finished by now.
  if (!s.thread.joinable()) return done;
  // Happens when on_change itself stops the mapper. A thread cannot join itself, and taking
  // callback_mu below would deadlock because Tell already holds it. Unless this is the final
  // callback, the wait above has run its full limit.
  if (s.thread.get_id() == std::this_thread::get_id()) {
    s.thread.detach();
    return done;
  }
  if (done) {
    s.thread.join();
    return true;
  }
  // The gateway is slow to answer: the thread finishes the deletions on its
  // own (it holds what it uses) and stays silent from here on.
  {
    // Waits for a callback already running, however long it takes, so that none is in progress or
    // can start once Stop returns.
    std::lock_guard lk(s.callback_mu);
    s.muted = true;
  }
  s.opts.logger.Warn("NAT port mappings not deleted in time; leaving it to the gateway's lease",
                     lg::Duration("limit", limit));
  s.thread.detach();
  return false;
}

// Changes no due times; it makes the thread read the clock again and take another pass, which
// matters when an injected clock has moved on.
void PortMapper::Poke() {
  std::lock_guard lk(shared_->mu);
  shared_->poked = true;
  shared_->cv.notify_all();
}

PortMapperState PortMapper::State() const {
  std::lock_guard lk(shared_->mu);
  return shared_->state;
}

bool PortMapper::WaitFor(const std::function<bool(const PortMapperState&)>& pred,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lk(shared_->mu);
  // The predicate runs with mu held, so it must not call State, Poke or Stop on this mapper. It is
  // checked at once and after each notification; false means the limit passed first.
  return shared_->cv.wait_for(lk, limit, [&] { return pred(shared_->state); });
}

}  // namespace norvane::p2p
