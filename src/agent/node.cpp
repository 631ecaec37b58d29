// The libp2p host of the agent, the dial to a proxy and the connection
// watch that registers new connections and dials again when the last one
// drops.

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <map>
#include <random>

#include "agent/agent.hpp"
#include "p2p/autonat.hpp"
#include "utils/time.hpp"

namespace norvane::agent {

namespace lg = utils::log;
using utils::Error;
using utils::Result;

Result<void> Agent::BuildNode(const utils::Context& ctx) {
  StopPortMapping();
  if (host_) {
    host_->Close();
    host_.reset();
  }
  auto key = config_.GetPrivateKey();
  if (!key) return std::unexpected(key.error());
  p2p::HostOptions hopts;
  hopts.identity = *key;
  hopts.agent_version = "Norvane-Agent";
  hopts.protocol_version = "2";
  if (config_.development.allow_public_listeners) {
    Logger.Debug("Allowing public listeners with auto NAT service");
    auto addrs = PublicAddrs(ctx);
    if (!addrs) return std::unexpected(addrs.error());
    boost::json::array shown;
    for (auto& a : *addrs) shown.emplace_back(a);
    Logger.Info("Listener Addresses", lg::Any("addresses", shown));
    auto listen = ListenMultiaddrs(*addrs);
    if (!listen) return std::unexpected(listen.error());
    hopts.listen_addrs = std::move(*listen);
  } else {
    Logger.Debug("Forcing reachability to private");
  }
  auto host = p2p::Host::Create(io_.get_executor(), hopts);
  if (!host) return std::unexpected(host.error());
  host_ = *host;
  // Dialled by anyone in this mode: answer their reachability checks (open
  // to every peer, like identify and ping; dial-backs go only to the IP a
  // request came from, within rate limits).
  if (config_.development.allow_public_listeners) p2p::AutonatService::Register(host_, p2p::AutonatOptions{});
  Logger.Info("Host created", lg::String("peerID", host_->ID().ToString()), lg::Int64("AgentID", config_.id),
              lg::String("AgentVersion", hopts.agent_version));
  if (config_.development.allow_public_listeners) StartPortMapping();
  return {};
}

Result<std::vector<p2p::Multiaddr>> ListenMultiaddrs(const std::vector<std::string>& addrs) {
  std::vector<p2p::Multiaddr> out;
  // The wildcard listener already takes every IPv4 address on its port;
  // binding one of them again fails on Linux ("address already in use").
  std::vector<uint16_t> wildcard_ports;
  for (const auto& a : addrs) {
    auto m = p2p::Multiaddr::Parse(a);
    if (!m) return std::unexpected(m.error());
    if (auto tcp = m->TcpPort()) {
      if (a.starts_with("/ip4/0.0.0.0/")) {
        wildcard_ports.push_back(*tcp);
      } else if (a.starts_with("/ip4/") &&
                 std::find(wildcard_ports.begin(), wildcard_ports.end(), *tcp) != wildcard_ports.end()) {
        continue;
      }
    } else if (m->UdpPort()) {
      // A UDP address is served by QUIC v1 on that port.
      auto q = p2p::Multiaddr::Parse(a + "/quic-v1");
      if (!q) return std::unexpected(q.error());
      m = std::move(q);
    } else {
      return utils::Fail(fmt::format("listen address {}: neither TCP nor UDP", a));
    }
    // The same address twice (a resolved address that is also
    // public_listener) would fail to bind the second time.
    if (std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(std::move(*m));
  }
  return out;
}

void Agent::StartPortMapping() {
  p2p::PortMapperOptions o;
  o.logger = Logger;
  std::weak_ptr<p2p::Host> weak = host_;
  o.on_change = [weak, log = Logger](std::vector<p2p::Multiaddr> addrs) {
    boost::json::array shown;
    for (auto& a : addrs) shown.emplace_back(a.ToString());
    log.Info("NAT external addresses", lg::Any("addresses", shown));
    if (auto h = weak.lock()) h->SetExtraAnnouncedAddrs(std::move(addrs));
  };
  if (opts_.port_mapping) opts_.port_mapping(o);
  port_mapper_ = p2p::PortMapper::Start(p2p::ListenPortsOf(host_->ListenAddrs()), std::move(o));
}

// Deletes the mappings, waiting a bounded time for the gateway.
void Agent::StopPortMapping() {
  if (!port_mapper_) return;
  port_mapper_->Stop(opts_.port_mapping_stop_limit);
  port_mapper_.reset();
}

Result<std::vector<std::string>> Agent::PublicAddrs(const utils::Context&) {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return utils::Fail("gethostname failed");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name, nullptr, &hints, &res); rc != 0)
    return utils::Fail(fmt::format("lookup {}: {}", name, ::gai_strerror(rc)));
  std::vector<boost::asio::ip::address> ips;
  for (addrinfo* a = res; a; a = a->ai_next) {
    boost::asio::ip::address ip;
    if (a->ai_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      ip = boost::asio::ip::address_v4(ntohl(s->sin_addr.s_addr));
    } else if (a->ai_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(s->sin6_addr.s6_addr), std::end(s->sin6_addr.s6_addr), b.begin());
      ip = boost::asio::ip::address_v6(b);
    } else {
      continue;
    }
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  ::freeaddrinfo(res);
  int port = config_.development.public_listener_port ? config_.development.public_listener_port : 8801;
  std::vector<std::string> out{fmt::format("/ip4/0.0.0.0/tcp/{}", port)};
  for (const char* proto : {"tcp", "udp"}) {
    for (auto& ip : ips) {
      if (ip.is_v4()) {
        out.push_back(fmt::format("/ip4/{}/{}/{}", ip.to_string(), proto, port));
      } else if (ip.to_v6().is_v4_mapped()) {
        out.push_back(fmt::format("/ip4/{}/{}/{}",
                                  boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string(),
                                  proto, port));
      } else {
        out.push_back(fmt::format("/ip6/{}/{}/{}", ip.to_string(), proto, port));
      }
    }
    if (!config_.development.public_listener.empty())
      out.push_back(fmt::format("{}/{}/{}", config_.development.public_listener, proto, port));
  }
  return out;
}

namespace {

std::string AddrListText(const std::vector<p2p::Multiaddr>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? " " : "") + addrs[i].ToString();
  return out + "]";
}

bool Prefers(const p2p::Multiaddr& addr, std::string_view preference) {
  if (preference.empty()) return true;
  for (auto& name : addr.ProtocolNames())
    if (name.find(preference) != std::string::npos) return true;
  return false;
}

}  // namespace

Result<void> Agent::ConnectToProxy(const utils::Context& ctx) {
  std::vector<p2p::AddrInfo> candidates;
  if (!config_.development.custom_addrinfo.empty()) {
    for (auto& ai : config_.development.custom_addrinfo) candidates.push_back(ai);
  } else {
    if (!opts_.site_nodes) return utils::Fail("site discovery is not available in this build");
    auto [lookup_ctx, cancel] = utils::Context::WithTimeout(ctx, opts_.site_lookup_timeout);
    auto nodes = opts_.site_nodes(lookup_ctx);
    cancel();
    if (!nodes) return std::unexpected(nodes.error());
    candidates = std::move(*nodes);
  }

  // One record per address; preferred transports first, each group in the
  // order given.
  std::vector<p2p::AddrInfo> preferred, others;
  for (auto& c : candidates) {
    for (auto& a : c.addrs) {
      p2p::AddrInfo one{c.id, {a}};
      (Prefers(a, config_.prefer_protocol) ? preferred : others).push_back(std::move(one));
    }
  }
  preferred.insert(preferred.end(), others.begin(), others.end());

  std::map<std::string, Error> table;
  bool connected = false;
  for (auto& rec : preferred) {
    auto full = p2p::Multiaddr::Parse(fmt::format("{}/p2p/{}", rec.addrs[0].ToString(), rec.id.ToString()));
    std::string key = fmt::format("{{{}: {}}}", rec.id.ToString(), AddrListText(rec.addrs));
    if (!full) {
      table[key] = full.error();
      continue;
    }
    auto info = p2p::AddrInfo::FromP2pAddrs(std::span<const p2p::Multiaddr>(&*full, 1));
    if (!info) {
      table[key] = info.error();
      continue;
    }
    Logger.Debug("connecting to downstream agent proxy", lg::String("address", key));
    auto r = host_->ConnectSync(*info, ctx);
    if (r) {
      connected = true;
      break;
    }
    Logger.Debug("failed to connect to downstream agent proxy", lg::String("address", key),
                 lg::String("error", r.error().Message()));
    table[key] = r.error();
  }
  // A connection that came up counts even when a quick refusal of its
  // registration has closed it again by now: that refusal ends the agent
  // with its own cause.
  if (connected || !host_->Peers().empty()) return {};

  std::vector<Error> errs;
  for (auto& [k, e] : table) errs.push_back(e);
  Error failure = utils::Join(std::move(errs));
  if (ctx.Done()) failure = utils::Join({failure, ctx.Cause()});
  failure = utils::Join(
      {Error::New(fmt::format("failed to connect to any {} agent proxy servers", config_.Endpoint())), failure});
  if (config_.development.allow_public_listeners) {
    Logger.Warn(failure.Message());
    Logger.Info("waiting for inbound connection");
    return {};
  }
  return std::unexpected(failure);
}

void Agent::Reconnect(const utils::Context&, utils::CancelCauseFunc) {
  notify_handle_ = host_->Notify([this](const p2p::ConnectionInfo& i) { OnConnected(i); },
                                 [this](const p2p::ConnectionInfo& i) { OnDisconnected(i); });
}

void Agent::OnConnected(const p2p::ConnectionInfo& info) {
  if (info.direction != p2p::Direction::kOutbound) {
    LogStdout("Norvane Agent Proxy has connected directly to this agent",
              {lg::String("peerID", info.remote_peer.ToString()), lg::String("addrs", info.remote_addr.ToString()),
               lg::String("direction", std::string(p2p::DirectionName(info.direction)))});
    return;
  }
  // Counted as failed until it succeeds: a proxy that drops it closes the
  // connection, and the retry loop this starts must already see the failure
  // to pause before it dials again.
  failures_.fetch_add(1);
  // Registration makes HTTP exchanges and waits for them: it runs on the
  // agent's own worker threads, never on the host's.
  Background([this, info] {
    bool answered = false;
    auto [reg_ctx, cancel_reg] = utils::Context::WithTimeout(run_ctx_, opts_.registration_timeout);
    auto r = Register(reg_ctx, info.remote_peer, &answered);
    const bool timed_out = !r && reg_ctx.Done() && !run_ctx_.Done();
    cancel_reg();
    if (!r) {
      Error e = r.error();
      if (timed_out) {
        e = utils::Join({Error::New(fmt::format("no answer to the registration within {}",
                                                utils::FormatDuration(opts_.registration_timeout))),
                         e});
      }
      Logger.Error("Failed to register with downstream agent proxy", lg::Err("error", e));
      // A proxy that refused ends the agent. A connection lost (or a call
      // left unanswered) before the answer is a disconnect like any other:
      // Register closed the connection, and the retry loop takes it from
      // there with a longer pause.
      if (answered && !timed_out && !config_.development.allow_public_listeners) cancel_run_(e);
      return;
    }
    failures_.store(0);
    LogStdout("Successfully connected to Norvane Agent Proxy",
              {lg::String("remote_peer", info.remote_peer.ToString()), lg::String("security_protocol", info.security),
               lg::String("transport", info.transport)});
    had_initial_connection_.store(true);
  });
}

void Agent::OnDisconnected(const p2p::ConnectionInfo& info) {
  LogStdout("Disconnected from Norvane Agent Proxy",
            {lg::String("peerID", info.remote_peer.ToString()), lg::String("transport", info.transport),
             lg::String("remote_peer", info.remote_peer.ToString())});
  if (run_ctx_.Done()) return;
  if (!host_->Peers().empty()) return;
  // One retry loop at a time: further disconnects while it runs are covered
  // by it.
  if (retrying_.exchange(true)) return;
  Background([this, peer = info.remote_peer] {
    for (;;) {
      RetryLoop(peer);
      if (opts_.after_retry_connect) opts_.after_retry_connect();
      retrying_.store(false);
      // A drop between the loop's successful dial and the line above found
      // the flag still set and left it to this loop: look again.
      if (run_ctx_.Done() || !host_->Peers().empty()) return;
      if (retrying_.exchange(true)) return;
    }
  });
}

std::chrono::nanoseconds Agent::BackoffPause(int failures) const {
  return std::min<std::chrono::nanoseconds>(opts_.backoff_step * std::max(failures, 1), opts_.backoff_max);
}

std::chrono::nanoseconds Agent::Jittered(std::chrono::nanoseconds pause) const {
  double u = 0;
  if (opts_.jitter) {
    u = opts_.jitter();
  } else {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
  u = std::clamp(u, 0.0, 1.0);
  return pause / 2 + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(pause.count() / 2) * u));
}

// Dials until a connection stands. Until the first registration succeeded
// the whole start-up shares one deadline (first_deadline_), so a proxy that
// accepts connections but never registers the agent ends it in time; after
// that the loop goes on until the agent stops. Every failed attempt, a dial
// or an unanswered registration, lengthens the pause.
void Agent::RetryLoop(p2p::PeerId peer_event) {
  auto deadline = [this]() -> const utils::Context& {
    return had_initial_connection_.load() ? run_ctx_ : first_deadline_;
  };
  if (int n = failures_.load(); n > 0) {
    auto pause = BackoffPause(n);
    Logger.Warn("Registration with downstream agent proxy did not complete, dialling again after a pause",
                lg::Int64("failures", n),
                lg::Duration("backoff", std::chrono::duration_cast<std::chrono::seconds>(pause)));
    (void)deadline().WaitFor(Jittered(pause));
    if (run_ctx_.Done()) return;
  }
  Error last;
  for (;;) {
    if (deadline().Done()) {
      if (!config_.development.allow_public_listeners && !run_ctx_.Done()) {
        cancel_run_(utils::Join({Error::New(fmt::format("failed to make connection to agent proxy server after {}",
                                                        utils::FormatDuration(opts_.first_connection_deadline))),
                                 last}));
      }
      break;
    }
    auto r = ConnectToProxy(deadline());
    if (r) break;
    last = r.error();
    auto pause = BackoffPause(failures_.fetch_add(1) + 1);
    Logger.Error("Proxy lookup", lg::String("error", last.Message()), lg::String("peerEvent", peer_event.ToString()),
                 lg::Duration("backoff", std::chrono::duration_cast<std::chrono::seconds>(pause)));
    if (deadline().WaitFor(Jittered(pause)) && run_ctx_.Done()) break;
  }
}

}  // namespace norvane::agent
