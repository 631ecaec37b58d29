#pragma once
// The running agent: builds everything in a fixed order (Init), serves the
// job and transfer routes over "/libp2p-http" streams from the proxy (Run)
// and stops serving on request (Shutdown). It keeps one outbound connection
// to an agent proxy, registers over it with a signed nonce, and dials again
// with a growing pause when the last connection drops.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.hpp"
#include "agent/config/config_settings.hpp"
#include "agent/current_proxy.hpp"
#include "agent/outbound/routing_transport.hpp"
#include "utils/sentry/sentry.hpp"
#include "file-operations/client.hpp"
#include "file-operations/client_job.hpp"
#include "file-operations/compliance.hpp"
#include "file-operations/transfers/server.hpp"
#include "file-operations/access-token/access_token.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "norvane-rpc/job_processor.hpp"
#include "norvane-rpc/server.hpp"
#include "p2p/host.hpp"
#include "p2p/libp2p_http.hpp"
#include "p2p/port_mapping.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/graceful_shutdown.hpp"
#include "utils/log/log.hpp"

namespace norvane::agent {

// Joined with the connection failure when no proxy can be reached at start.
const utils::Error& CannotConnect();

// The registration body sent to the proxy (keys in this order; the optional
// ones only when set).
struct Registration {
  std::string peer_id;
  std::int64_t id = 0;
  std::string agent_version;
  std::string signed_nonce;
  std::string proxy_url;
  std::string proxy_host_header;
  int downstream_proxy_port = 0;
  std::string agent_hostname;
  std::string agent_platform;
  std::string root;
  std::string permission_set;

  std::string ToJSON() const;
};

struct RegistrationResponse {
  std::string error;
  std::string nonce;
  std::string status;
};

// Refuses what must never be signed with the identity key in place of a
// nonce: long texts, and texts another protocol would take as a signed
// statement (libp2p handshake payloads, JWS signing inputs).
utils::Result<void> CheckNonce(std::string_view nonce);

// Blocks until a or b ends; true when a did.
bool WaitFirst(const utils::Context& a, const utils::Context& b);

// "os/arch" of this build.
std::string Platform();

// What the host listens on for the listener mode's addresses: TCP ones as
// they are (less those a wildcard on their port covers), UDP ones as QUIC v1
// on that port, each once.
utils::Result<std::vector<p2p::Multiaddr>> ListenMultiaddrs(const std::vector<std::string>& addrs);
// The first non-loopback interface's hardware address ("aa:bb:..."), or
// "no MAC address found".
std::string GetMacAddress();

// Settings a deployment never changes but tests shorten or redirect.
struct AgentOptions {
  std::chrono::nanoseconds first_connection_deadline = std::chrono::seconds(90);
  std::chrono::nanoseconds backoff_step = std::chrono::milliseconds(250);
  std::chrono::nanoseconds backoff_max = std::chrono::seconds(30);
  std::chrono::nanoseconds site_lookup_timeout = std::chrono::seconds(120);
  // Empty skips the version check.
  std::string version_check_url = std::string(kVersionCheckURL);
  std::chrono::nanoseconds version_check_timeout = std::chrono::seconds(5);
  // The proxy peers of the site, used when custom_addrinfo is empty.
  std::function<utils::Result<std::vector<p2p::AddrInfo>>(const utils::Context&)> site_nodes;
  // Network threads; 0 picks from the processor count (2 to 4).
  int network_threads = 0;
  // Largest registration reply read.
  std::size_t registration_reply_limit = 64 * 1024;
  // Each registration call: a proxy that never answers is dropped and dialled
  // again like one that went away.
  std::chrono::nanoseconds registration_timeout = std::chrono::seconds(30);
  // Draws a number in [0, 1) that spreads each pause over its upper half, so
  // the agents of a site do not redial in step after a proxy restart.
  // Random when unset.
  std::function<double()> jitter;
  // Runs in the retry loop after its dial succeeded and before the loop
  // ends (tests force a drop into that window).
  std::function<void()> after_retry_connect;
  // Where LogStdout also writes (standard output when null).
  utils::log::WriterPtr stdout_writer;
  // Listener mode: adjusts the NAT port mapper's options (tests point it at
  // a loopback gateway, or set `discover` to keep it off the network).
  std::function<void(p2p::PortMapperOptions&)> port_mapping;
  // How long stopping waits for the NAT mappings to be deleted.
  std::chrono::milliseconds port_mapping_stop_limit{3000};
};

class Agent final : public utils::ShutdownRunner {
 public:
  explicit Agent(Config config, AgentOptions options = {});
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // File jobs to serve; DefaultJobs when empty at Init.
  std::vector<files::FileJobPtr> Jobs;
  // The outbound client; made by Init when unset.
  std::shared_ptr<http::Doer> Client;
  utils::log::Logger Logger;
  std::shared_ptr<utils::log::RawJSONLogger> RawJSONLogger;
  std::string UserAgent;

  using ProcessorAdjust = std::function<void(rpc::JobProcessor&)>;
  utils::Result<void> Init(const utils::Context& ctx, std::vector<ProcessorAdjust> adjust = {});
  utils::Result<void> Run(const utils::Context& ctx) override;
  utils::Result<void> Shutdown(const utils::Context& ctx) override;

  utils::Result<void> LoggerSetup();
  void VersionCheck();
  void LogStdout(std::string_view msg, std::vector<utils::log::Attr> attrs = {});
  utils::Result<void> WaitTellRegistered(const utils::Context& ctx);
  bool Registered() const { return registered_.load(); }

  // Makes sure what was logged has reached the log file.
  void FlushLog();

  const Config& Cfg() const { return config_; }
  Config& Cfg() { return config_; }
  const p2p::HostPtr& Host() const { return host_; }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }
  // The peer the agent last registered with (empty before).
  p2p::PeerId DownstreamPeer() const { return downstream_peer_->Load(); }
  const std::shared_ptr<CurrentProxy>& DownstreamPeerHolder() const { return downstream_peer_; }
  rpc::JobProcessor& Processor() { return processor_; }
  // The compliance shipper (null before Init).
  std::shared_ptr<class Compliance> ComplianceShipper() {
    std::lock_guard lock(compliance_mu_);
    return compliance_;
  }
  // The transfer routes' server (null before Init).
  const std::shared_ptr<files::transfers::Server>& TransferServer() const { return transfer_server_; }
  const std::shared_ptr<http::Router>& Router() const { return router_; }
  // The run context's cause once the agent was ended from inside
  // (registration refused, first-connection deadline).
  utils::Error FatalCause() const;

  // The steps of the proxy connection (node.cpp).
  utils::Result<void> BuildNode(const utils::Context& ctx);
  utils::Result<std::vector<std::string>> PublicAddrs(const utils::Context& ctx);
  // Listener mode: maps the host's listen ports on the NAT gateway and
  // announces the external addresses with identify.
  void StartPortMapping();
  void StopPortMapping();
  utils::Result<void> ConnectToProxy(const utils::Context& ctx);
  void Reconnect(const utils::Context& run_ctx, utils::CancelCauseFunc cancel);

  // Registration (registration.cpp).
  // `answered` (when given) tells whether the proxy answered at all: a
  // failure without an answer is a lost connection, not a refusal.
  utils::Result<void> Register(const utils::Context& ctx, const p2p::PeerId& proxy, bool* answered = nullptr);
  utils::Result<void> ProcessNonce(const utils::Context& ctx, Registration reg, const RegistrationResponse& first,
                                   const p2p::PeerId& proxy, bool* answered = nullptr);
  utils::Result<RegistrationResponse> MakeDownstreamRegistrationCall(const utils::Context& ctx,
                                                                     const p2p::PeerId& proxy,
                                                                     const Registration& reg,
                                                                     bool* answered = nullptr);

 private:
  bool DebugMode() const { return config_.environment == Environment::kDevelopment; }
  utils::Result<void> SetupClient();
  utils::Result<void> SetupErrorReporting();
  utils::Result<void> SetNorvaneRPC();
  utils::Result<void> CreateServer(const utils::Context& ctx);
  void GenerateJWT();
  // The compliance loop runs from Run until every source of entries has
  // stopped; StopCompliance waits (up to limit) for its last send.
  void StartCompliance();
  void StopCompliance(const utils::Context& limit);
  void OnConnected(const p2p::ConnectionInfo& info);
  void OnDisconnected(const p2p::ConnectionInfo& info);
  void RetryLoop(p2p::PeerId peer_event);
  // The pause before attempt n + 1 after n failed ones (n > 0), and the
  // jittered time actually waited.
  std::chrono::nanoseconds BackoffPause(int failures) const;
  std::chrono::nanoseconds Jittered(std::chrono::nanoseconds pause) const;
  // Work that may block (registration, the retry loop), off the host's
  // network and notification threads.
  void Background(std::function<void()> fn);
  void StopThreads();

  Config config_;
  AgentOptions opts_;
  boost::asio::io_context io_;
  std::vector<std::thread> io_threads_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;

  utils::log::WriterPtr log_writer_;
  std::optional<p2p::Ed25519PrivateKey> key_;
  files::FileClients registry_;
  std::shared_ptr<const utils::token::FileAccessToken> token_;
  std::shared_ptr<class Compliance> compliance_;
  std::mutex compliance_mu_;
  bool compliance_started_ = false;
  utils::Context compliance_ctx_;
  utils::CancelFunc stop_compliance_;
  utils::Context compliance_ended_;
  std::shared_ptr<files::transfers::Server> transfer_server_;
  rpc::JobProcessor processor_;
  std::unique_ptr<rpc::Server> rpc_server_;
  std::shared_ptr<http::Router> router_;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<p2p::StreamListener> listener_;
  std::mutex server_mu_;
  std::vector<std::shared_ptr<utils::Context::Registration>> listener_regs_;
  p2p::HostPtr host_;
  // Listener mode only: keeps the listen ports mapped on the NAT gateway.
  std::shared_ptr<p2p::PortMapper> port_mapper_;
  std::shared_ptr<utils::sentry::Client> sentry_;
  std::uint64_t notify_handle_ = 0;

  utils::Context run_ctx_;
  utils::CancelCauseFunc cancel_run_;
  std::atomic<bool> registered_{false};
  utils::Context registered_ctx_;
  utils::CancelFunc raise_registered_;
  std::atomic<bool> had_initial_connection_{false};
  std::atomic<bool> retrying_{false};
  // Ends first_connection_deadline after start-up; only consulted until the
  // first registration succeeded.
  utils::Context first_deadline_;
  utils::CancelFunc cancel_first_deadline_;
  // Failed attempts since the last successful registration: dials that
  // failed and registrations that were not answered.
  std::atomic<int> failures_{0};
  std::shared_ptr<CurrentProxy> downstream_peer_ = std::make_shared<CurrentProxy>();
  std::shared_ptr<RoutingTransport> routing_;
  std::vector<p2p::PeerId> trusted_peers_;
};

}  // namespace norvane::agent
