// The libp2p host of the agent, the dial to a proxy and the connection
// watch that registers new connections and dials again when the last one
// drops.

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <map>

#include "agent/agent.hpp"
#include "utils/time.hpp"

namespace norvane::agent {

namespace lg = utils::log;
using utils::Error;
using utils::Result;

Result<void> Agent::BuildNode(const utils::Context& ctx) {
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
    // The wildcard listener already takes every IPv4 address on its port;
    // binding one of them again fails on Linux ("address already in use").
    std::vector<uint16_t> wildcard_ports;
    for (auto& a : *addrs) {
      auto m = p2p::Multiaddr::Parse(a);
      if (!m) return std::unexpected(m.error());
      // Only TCP listeners are opened here; the UDP addresses are announced only.
      auto port = m->TcpPort();
      if (!port) continue;
      if (a.starts_with("/ip4/0.0.0.0/")) {
        wildcard_ports.push_back(*port);
      } else if (a.starts_with("/ip4/") &&
                 std::find(wildcard_ports.begin(), wildcard_ports.end(), *port) != wildcard_ports.end()) {
        continue;
      }
      hopts.listen_addrs.push_back(*m);
    }
  } else {
    Logger.Debug("Forcing reachability to private");
  }
  auto host = p2p::Host::Create(io_.get_executor(), hopts);
  if (!host) return std::unexpected(host.error());
  host_ = *host;
  Logger.Info("Host created", lg::String("peerID", host_->ID().ToString()), lg::Int64("AgentID", config_.id),
              lg::String("AgentVersion", hopts.agent_version));
  return {};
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
  // Registration makes HTTP exchanges and waits for them: it runs on the
  // agent's own worker threads, never on the host's.
  Background([this, info] {
    bool answered = false;
    auto r = Register(run_ctx_, info.remote_peer, &answered);
    if (!r) {
      Logger.Error("Failed to register with downstream agent proxy", lg::Err("error", r.error()));
      // A proxy that refused ends the agent. A connection lost before any
      // answer is a disconnect like any other: the retry loop (bounded by
      // the first-connection deadline) takes it from here.
      if (answered && !config_.development.allow_public_listeners) cancel_run_(r.error());
      return;
    }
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
    RetryLoop(peer);
    retrying_.store(false);
  });
}

void Agent::RetryLoop(p2p::PeerId peer_event) {
  utils::Context deadline = run_ctx_;
  utils::CancelFunc cancel_deadline = [] {};
  if (!had_initial_connection_.load()) {
    std::tie(deadline, cancel_deadline) = utils::Context::WithTimeout(run_ctx_, opts_.first_connection_deadline);
  }
  Error last;
  for (int n = 0;; ++n) {
    if (deadline.Done()) {
      if (!config_.development.allow_public_listeners && !run_ctx_.Done()) {
        cancel_run_(utils::Join({Error::New(fmt::format("failed to make connection to agent proxy server after {}",
                                                        utils::FormatDuration(opts_.first_connection_deadline))),
                                 last}));
      }
      break;
    }
    auto r = ConnectToProxy(deadline);
    if (r) break;
    last = r.error();
    auto pause = std::min<std::chrono::nanoseconds>(opts_.backoff_step * (n + 1), opts_.backoff_max);
    Logger.Error("Proxy lookup", lg::String("error", last.Message()), lg::String("peerEvent", peer_event.ToString()),
                 lg::Duration("backoff", std::chrono::duration_cast<std::chrono::seconds>(pause)));
    if (deadline.WaitFor(pause) && run_ctx_.Done()) break;
  }
  cancel_deadline();
}

}  // namespace norvane::agent
