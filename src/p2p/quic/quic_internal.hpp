#pragma once
// The parts of the QUIC transport that cross its files: the connection
// (connection.cpp; its streams in stream.cpp, its TLS session in tls.cpp),
// the endpoint that owns a UDP socket and routes its datagrams to the
// connections on it (endpoint.cpp), and the small helpers they share. For
// src/p2p/quic only; the transport's users include transport.hpp.
//
// Threading: an endpoint, the connections on it and their streams' state
// live on the endpoint's strand. QuicConn's MuxedConn calls and QuicStream's
// calls may come from any thread and hop onto the strand; IsClosed reads an
// atomic.

#include <gnutls/gnutls.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/quic/transport.hpp"
#include "p2p/signal.hpp"
#include "p2p/tls_cert.hpp"

namespace norvane::p2p::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using utils::Error;
using utils::Fail;
using utils::Result;

using Clock = std::chrono::steady_clock;

// Our connection ids; long enough to be unguessable.
constexpr std::size_t kCidLen = 18;

inline ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline Clock::time_point FromTstamp(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

inline ngtcp2_duration Ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

inline std::array<std::uint8_t, 32> RandomSecret() {
  std::array<std::uint8_t, 32> s{};
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) std::abort();
  return s;
}

inline void FillRandom(std::uint8_t* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) std::abort();
}

inline std::string CidKey(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

inline void ToSockaddr(const udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  len = static_cast<socklen_t>(ep.size());
  std::memcpy(&sa, ep.data(), len);
}

using detail::Signal;

struct TlsCreds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsCreds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// Credentials with a certificate of our own for identity: a listener makes
// them once, a dialer takes them from DialCreds.
Result<std::shared_ptr<TlsCreds>> MakeCreds(const Ed25519PrivateKey& identity, const QuicOptions& opts);
// MakeCreds for dialers, shared by the dials of one identity for a while.
Result<std::shared_ptr<TlsCreds>> DialCreds(const Ed25519PrivateKey& identity, const QuicOptions& opts);

struct QStream {
  QStream(std::int64_t i, const asio::any_io_executor& ex) : id(i), read_sig(ex), write_sig(ex) {}
  std::int64_t id;
  Signal read_sig;
  Signal write_sig;
  // Received, not yet read.
  std::deque<std::vector<std::uint8_t>> recv;
  std::size_t recv_front_off = 0;
  std::size_t recv_bytes = 0;
  bool fin_recv = false;
  bool reset_recv = false;  // the peer reset its sending side
  bool stop_recv = false;   // the peer stopped reading ours
  bool local_reset = false;
  bool closed = false;  // gone from ngtcp2
  bool released = false;
  // Written and not yet acknowledged; offsets are stream offsets.
  std::deque<std::vector<std::uint8_t>> send;
  std::uint64_t send_base = 0;
  std::uint64_t acked = 0;
  std::uint64_t queued = 0;
  std::uint64_t handed = 0;  // given to ngtcp2
  bool fin_wanted = false;
  bool fin_sent = false;
  bool pending = false;
  std::uint64_t blocked_pass = 0;

  bool HasToSend() const {
    return !local_reset && !closed && !stop_recv && (handed < queued || (fin_wanted && !fin_sent));
  }
};
using QStreamPtr = std::shared_ptr<QStream>;

class Endpoint;

class QuicConn final : public MuxedConn, public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn(std::shared_ptr<Endpoint> ep, asio::any_io_executor strand, bool server, QuicOptions opts);
  ~QuicConn() override;

  Result<void> InitClient(const udp::endpoint& local, const udp::endpoint& remote, std::optional<PeerId> expected);
  // odcid: the client's first destination id when this Initial returned
  // our Retry token (its address is then validated), else null.
  Result<void> InitServer(const udp::endpoint& local, const udp::endpoint& remote, const ngtcp2_pkt_hd& hd,
                          const ngtcp2_cid* odcid);

  // ---- MuxedConn ----
  asio::awaitable<Result<utils::ByteStreamPtr>> OpenStream() override;
  asio::awaitable<Result<utils::ByteStreamPtr>> AcceptStream() override;
  void Close() override {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self] { self->CloseNow(Error()); });
  }
  bool IsClosed() const override { return closed_flag_.load(); }
  void OnClose(std::function<void(const Error&)> cb) override {
    auto self = shared_from_this();
    asio::dispatch(strand_, [self, cb = std::move(cb)]() mutable {
      if (self->closed_) {
        cb(self->close_cause_);
        return;
      }
      self->on_close_ = std::move(cb);
    });
  }
  asio::any_io_executor GetExecutor() const override { return strand_; }

  // ---- on the strand ----
  void OnPacket(const std::uint8_t* data, std::size_t n, const udp::endpoint& from);
  // Writes what is due and re-arms the timer.
  void Flush();
  enum class WriteEnd {
    kDone,     // nothing left to send
    kQuantum,  // one send quantum written, more waiting
    kBlocked,  // the pacer or the congestion window holds the rest back
  };
  // Writes packets until one of the above.
  WriteEnd WritePackets(ngtcp2_tstamp ts);
  void CloseNow(Error cause);
  void CloseWithError(int liberr);
  void SendConnectionClose(const ngtcp2_connection_close_error& cc);
  void Terminate(Error cause);
  // Waits for the handshake; the error says why it did not complete.
  asio::awaitable<Result<void>> WaitHandshake();
  SecuredConn Secured();
  bool HandshakeDone() const { return handshake_done_; }
  // A server connection whose client proved its address with a Retry token.
  bool AddressValidated() const { return address_validated_; }
  bool Closed() const { return closed_; }
  const std::vector<std::string>& Cids() const { return cids_; }

  // Stream operations (on the strand).
  asio::awaitable<Result<std::size_t>> Read(QStreamPtr st, std::span<std::uint8_t> buf);
  asio::awaitable<Result<void>> Write(QStreamPtr st, std::span<const std::uint8_t> data);
  Result<void> CloseWriteNow(QStream& st);
  void ResetNow(QStream& st);
  void Release(QStream& st);

  template <typename T, typename F>
  asio::awaitable<T> OnStrand(F f) {
    auto ex = co_await asio::this_coro::executor;
    if (ex == strand_) co_return co_await f();
    co_return co_await asio::co_spawn(strand_, f(), asio::use_awaitable);
  }

  // ngtcp2 callbacks
  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int OnRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                              std::size_t len, void* ud, void*);
  static int OnAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*);
  static int OnStreamOpen(ngtcp2_conn*, std::int64_t id, void* ud);
  static int OnStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*);
  static int OnStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*);
  static int OnStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*);
  static int OnExtendStreams(ngtcp2_conn*, std::uint64_t, void* ud);
  static int OnExtendStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void*);
  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud);
  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int VerifyPeer(gnutls_session_t s);
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

 private:
  Result<void> InitTls();
  ngtcp2_callbacks Callbacks() const;
  ngtcp2_settings Settings() const;
  ngtcp2_transport_params Params() const;
  ngtcp2_path Path();
  // queue: part of a write pass, sent by the endpoint's SendQueued.
  void SendPacket(const std::uint8_t* data, std::size_t n, const ngtcp2_path& path, bool queue = false);
  void ScheduleFlush();
  void ScheduleTimer();
  void AfterCallbacks();
  void Consumed(QStream& st, std::size_t n);
  void MarkPending(const QStreamPtr& st);
  QStreamPtr NextToSend(std::uint64_t pass);
  Error ClosedError() const {
    return close_cause_ ? Error::Wrap(close_cause_, "quic: connection closed") : Error::New("quic: connection closed");
  }

  std::shared_ptr<Endpoint> ep_;
  asio::any_io_executor strand_;
  bool server_;
  QuicOptions opts_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  udp::endpoint local_ep_;
  udp::endpoint remote_ep_;
  std::optional<PeerId> expected_;
  std::optional<VerifiedPeer> peer_;
  Error verify_error_;
  bool handshake_done_ = false;
  bool address_validated_ = false;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  Error close_cause_;
  std::function<void(const Error&)> on_close_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  ngtcp2_tstamp timer_expiry_ = 0;
  Signal hs_sig_;
  Signal accept_sig_;
  Signal open_sig_;
  std::map<std::int64_t, QStreamPtr> streams_;
  std::deque<QStreamPtr> accept_q_;
  std::vector<QStreamPtr> pending_;
  std::vector<std::int64_t> refuse_;
  std::vector<std::int64_t> shut_write_;
  std::vector<std::string> cids_;
  bool flush_scheduled_ = false;
  std::uint64_t flush_pass_ = 0;
  std::array<std::uint8_t, 1500> out_{};
};

// One UDP socket and the connections on it (a listener's many, or a
// dialer's one).
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::any_io_executor strand, bool server, std::shared_ptr<TlsCreds> creds, QuicOptions opts)
      : strand_(std::move(strand)),
        sock_(strand_),
        server_(server),
        creds_(std::move(creds)),
        opts_(std::move(opts)),
        accept_sig_(strand_) {}

  Result<void> Bind(const udp::endpoint& at);

  // A dialer's socket talks to one peer. Connected, it hears the kernel's
  // report of an ICMP "port unreachable" (ECONNREFUSED), so a closed UDP
  // port fails the dial at once rather than at the handshake time limit.
  void ConnectTo(const udp::endpoint& remote);

  void Start() { asio::co_spawn(strand_, RecvLoop(shared_from_this()), asio::detached); }

  const asio::any_io_executor& Strand() const { return strand_; }
  const udp::endpoint& Local() const { return local_; }
  gnutls_certificate_credentials_t Creds() const { return creds_->cred; }
  const QuicOptions& Options() const { return opts_; }

  void Send(const std::uint8_t* data, std::size_t n, const udp::endpoint& to);

  // The packets of one write pass leave in one system call that the kernel
  // splits (UDP GSO): equal-sized segments, the last one possibly shorter,
  // to one destination. SendQueued ends the pass. Without GSO (refused by
  // the kernel once) they go one by one.
  void Queue(const std::uint8_t* data, std::size_t n, const udp::endpoint& to);
  void SendQueued();

  void AddCid(const std::string& cid, const std::shared_ptr<QuicConn>& c) { by_cid_[cid] = c; }
  void RemoveCid(const std::string& cid) { by_cid_.erase(cid); }

  // A connection ended: forget it; a dialer's socket goes with it.
  void Forget(QuicConn* c);
  void HandshakeDone(QuicConn* c);
  asio::awaitable<Result<std::shared_ptr<QuicConn>>> Accept();
  void CloseAll();
  void CloseSocket();

 private:
  static asio::awaitable<void> RecvLoop(std::shared_ptr<Endpoint> self);

  // One datagram (or one GRO batch of `seg`-byte segments) into buf; the
  // length, or -errno.
  ssize_t ReceiveOne(std::vector<std::uint8_t>& buf, udp::endpoint& from, std::size_t& seg);

  // The batch in one sendmsg with UDP_SEGMENT; false when the kernel
  // refuses segmentation (a full buffer counts as sent: a loss).
  bool SendSegmented();

  void Dispatch(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                std::vector<std::shared_ptr<QuicConn>>& touched);

  // The dialed peer's port is closed. Only a handshake in progress ends: an
  // established connection does not take an unauthenticated ICMP message's
  // word for it.
  void Refused();

 private:
  // Answers a client's Initial with a Retry that carries a token bound to
  // its address and first destination id (RFC 9000 section 8.1.2).
  void SendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  // The client's first destination id when the Initial's token is one of
  // ours, for its address, and fresh.
  std::optional<ngtcp2_cid> VerifyRetryToken(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);

  asio::any_io_executor strand_;
  udp::socket sock_;
  bool server_;
  std::shared_ptr<TlsCreds> creds_;
  QuicOptions opts_;
  udp::endpoint local_;
  bool closed_ = false;
#ifdef UDP_SEGMENT
  bool gso_ = true;
#else
  bool gso_ = false;
#endif
  bool gro_ = false;
  std::vector<std::uint8_t> batch_;
  std::size_t batch_count_ = 0;
  std::size_t batch_seg_ = 0;
  bool batch_short_ = false;
  udp::endpoint batch_to_;
  std::unordered_map<std::string, std::weak_ptr<QuicConn>> by_cid_;
  std::vector<std::shared_ptr<QuicConn>> handshaking_;
  std::deque<std::shared_ptr<QuicConn>> accept_q_;
  Signal accept_sig_;

  friend class QuicConn;
};

}  // namespace norvane::p2p::quic
