#include "p2p/quic/transport.hpp"

#include <gnutls/gnutls.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "p2p/tls_cert.hpp"
#include "p2p/signal.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using asio::ip::udp;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {

using Clock = std::chrono::steady_clock;

// Our connection ids; long enough to be unguessable.
constexpr std::size_t kCidLen = 18;
// Packets written in one go before the pacer is asked again.
constexpr std::size_t kMaxPacketsPerFlush = 64;
// Datagrams read in one go before the connections they touched write.
constexpr int kMaxReadBatch = 64;
constexpr std::size_t kMaxUdpPacket = 65536;
// One GSO send: below the largest UDP payload of IPv4 and IPv6, and no more
// segments than older kernels take (UDP_MAX_SEGMENTS).
constexpr std::size_t kMaxGsoBytes = 64 * 1024 - 1024;
constexpr std::size_t kMaxGsoSegments = 64;

constexpr const char* kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point FromTstamp(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

ngtcp2_duration Ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

std::array<std::uint8_t, 32> RandomSecret() {
  std::array<std::uint8_t, 32> s{};
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) std::abort();
  return s;
}

// Stateless-reset tokens are derived from this, so it is random per process.
const std::array<std::uint8_t, 32>& ResetSecret() {
  static const std::array<std::uint8_t, 32> secret = RandomSecret();
  return secret;
}

// Retry tokens are sealed with this; a token outlives neither the process
// nor kRetryTokenLifetime.
const std::array<std::uint8_t, 32>& RetryTokenSecret() {
  static const std::array<std::uint8_t, 32> secret = RandomSecret();
  return secret;
}
constexpr std::chrono::milliseconds kRetryTokenLifetime{10000};

void FillRandom(std::uint8_t* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) std::abort();
}

std::string CidKey(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

using detail::Signal;

struct TlsCreds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~TlsCreds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

Result<std::shared_ptr<TlsCreds>> MakeCreds(const Ed25519PrivateKey& identity, const QuicOptions& opts) {
  auto now = opts.wall_clock ? opts.wall_clock() : std::chrono::system_clock::now();
  auto id = TlsIdentity::Make(identity, now);
  if (!id) return Fail(id.error());
  auto c = std::make_shared<TlsCreds>();
  if (gnutls_certificate_allocate_credentials(&c->cred) != 0) return Fail("quic: no TLS credentials");
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(id->CertPem().data())),
                      static_cast<unsigned>(id->CertPem().size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(id->KeyPem().data())),
                     static_cast<unsigned>(id->KeyPem().size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(c->cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0)
    return Fail(Error::Format("quic: loading our certificate: {}", gnutls_strerror(rv)));
  return c;
}

// Dialers reuse one certificate per identity for an hour (it is valid far
// longer): making one costs a P-256 key and two signatures, more than the
// rest of a dial's cryptography together. Credentials are read-only once
// built and shared by sessions on any thread.
Result<std::shared_ptr<TlsCreds>> DialCreds(const Ed25519PrivateKey& identity, const QuicOptions& opts) {
  // An injected wall clock (tests) gets certificates of its own time.
  if (opts.wall_clock) return MakeCreds(identity, opts);
  struct Entry {
    std::shared_ptr<TlsCreds> creds;
    std::chrono::steady_clock::time_point made;
  };
  static std::mutex mu;
  static std::map<std::vector<std::uint8_t>, Entry> cache;
  constexpr auto kReuse = std::chrono::hours(1);
  constexpr std::size_t kMaxIdentities = 8;
  auto now = std::chrono::steady_clock::now();
  auto key = identity.PublicKey().ToProtobuf();
  std::lock_guard lk(mu);
  if (auto it = cache.find(key); it != cache.end() && now - it->second.made < kReuse) return it->second.creds;
  auto c = MakeCreds(identity, opts);
  if (!c) return c;
  if (cache.size() >= kMaxIdentities) cache.clear();
  cache[std::move(key)] = Entry{*c, now};
  return c;
}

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

  Result<void> Bind(const udp::endpoint& at) {
    boost::system::error_code ec;
    sock_.open(at.protocol(), ec);
    if (!ec && at.address().is_v6()) sock_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) sock_.bind(at, ec);
    if (!ec) sock_.non_blocking(true, ec);
    if (ec) return Fail(Error::Format("quic: bind {}: {}", QuicEndpointMultiaddr(at).ToString(), ec.message()));
    // Room for bursts at high rates.
    sock_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
    sock_.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
    local_ = sock_.local_endpoint(ec);
#ifdef UDP_GRO
    // Datagrams that arrive together may come up as one buffer of equal
    // segments (the sender's GSO batch on loopback, or the NIC's GRO).
    int one = 1;
    gro_ = ::setsockopt(sock_.native_handle(), IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0;
#endif
    return utils::Ok();
  }

  // A dialer's socket talks to one peer. Connected, it hears the kernel's
  // report of an ICMP "port unreachable" (ECONNREFUSED), so a closed UDP
  // port fails the dial at once rather than at the handshake time limit.
  void ConnectTo(const udp::endpoint& remote) {
    boost::system::error_code ec;
    sock_.connect(remote, ec);
  }

  void Start() { asio::co_spawn(strand_, RecvLoop(shared_from_this()), asio::detached); }

  const asio::any_io_executor& Strand() const { return strand_; }
  const udp::endpoint& Local() const { return local_; }
  gnutls_certificate_credentials_t Creds() const { return creds_->cred; }
  const QuicOptions& Options() const { return opts_; }

  void Send(const std::uint8_t* data, std::size_t n, const udp::endpoint& to) {
    if (closed_) return;
    boost::system::error_code ec;
    // Non-blocking: a full socket buffer drops the packet, which QUIC's
    // loss recovery treats like any other loss.
    sock_.send_to(asio::buffer(data, n), to, 0, ec);
  }

  // The packets of one write pass leave in one system call that the kernel
  // splits (UDP GSO): equal-sized segments, the last one possibly shorter,
  // to one destination. SendQueued ends the pass. Without GSO (refused by
  // the kernel once) they go one by one.
  void Queue(const std::uint8_t* data, std::size_t n, const udp::endpoint& to) {
    if (closed_) return;
    if (!gso_) {
      Send(data, n, to);
      return;
    }
    if (batch_count_ > 0 && (to != batch_to_ || n > batch_seg_ || batch_short_ ||
                             batch_.size() + n > kMaxGsoBytes || batch_count_ >= kMaxGsoSegments))
      SendQueued();
    if (batch_count_ == 0) {
      batch_to_ = to;
      batch_seg_ = n;
    } else if (n < batch_seg_) {
      batch_short_ = true;
    }
    batch_.insert(batch_.end(), data, data + n);
    ++batch_count_;
  }

  void SendQueued() {
    if (batch_count_ == 0) return;
    if (batch_count_ == 1 || closed_) {
      Send(batch_.data(), batch_.size(), batch_to_);
    } else if (!SendSegmented()) {
      gso_ = false;
      for (std::size_t off = 0; off < batch_.size(); off += batch_seg_)
        Send(batch_.data() + off, std::min(batch_seg_, batch_.size() - off), batch_to_);
    }
    batch_.clear();
    batch_count_ = 0;
    batch_short_ = false;
  }

  void AddCid(const std::string& cid, const std::shared_ptr<QuicConn>& c) { by_cid_[cid] = c; }
  void RemoveCid(const std::string& cid) { by_cid_.erase(cid); }

  // A connection ended: forget it; a dialer's socket goes with it.
  void Forget(QuicConn* c) {
    for (const auto& cid : c->Cids()) {
      auto it = by_cid_.find(cid);
      if (it != by_cid_.end()) {
        auto p = it->second.lock();
        if (!p || p.get() == c) by_cid_.erase(it);
      }
    }
    std::erase_if(handshaking_, [c](const auto& p) { return p.get() == c; });
    std::erase_if(accept_q_, [c](const auto& p) { return p.get() == c; });
    if (!server_) CloseSocket();
  }

  void HandshakeDone(QuicConn* c) {
    if (!server_) return;
    auto it = std::find_if(handshaking_.begin(), handshaking_.end(), [c](const auto& p) { return p.get() == c; });
    if (it == handshaking_.end()) return;
    accept_q_.push_back(*it);
    handshaking_.erase(it);
    accept_sig_.Notify();
  }

  asio::awaitable<Result<std::shared_ptr<QuicConn>>> Accept() {
    while (accept_q_.empty() && !closed_) co_await accept_sig_.Wait();
    if (closed_) co_return Fail("quic: listener closed");
    auto c = accept_q_.front();
    accept_q_.pop_front();
    co_return c;
  }

  void CloseAll() {
    std::vector<std::shared_ptr<QuicConn>> conns;
    for (auto& [cid, w] : by_cid_)
      if (auto c = w.lock()) conns.push_back(c);
    for (auto& c : handshaking_) conns.push_back(c);
    for (auto& c : conns) c->CloseNow(Error());
    handshaking_.clear();
    accept_q_.clear();
    CloseSocket();
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
    accept_sig_.Notify();
  }

 private:
  static asio::awaitable<void> RecvLoop(std::shared_ptr<Endpoint> self) {
    std::vector<std::uint8_t> buf(kMaxUdpPacket);
    std::vector<std::shared_ptr<QuicConn>> touched;
    while (!self->closed_) {
      boost::system::error_code ec;
      co_await self->sock_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed_) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;
      }
      for (int i = 0; i < kMaxReadBatch && !self->closed_; ++i) {
        udp::endpoint from;
        std::size_t seg = 0;
        auto n = self->ReceiveOne(buf, from, seg);
        if (n < 0) {
          if (n == -EINTR) continue;
          if (n == -ECONNREFUSED) self->Refused();
          break;  // drained, or an error reported on the socket (ICMP)
        }
        auto len = static_cast<std::size_t>(n);
        if (seg == 0 || seg > len) seg = len;
        for (std::size_t off = 0; off < len && !self->closed_; off += seg)
          self->Dispatch(buf.data() + off, std::min(seg, len - off), from, touched);
      }
      for (auto& c : touched)
        if (!c->Closed()) c->Flush();
      touched.clear();
    }
  }

  // One datagram (or one GRO batch of `seg`-byte segments) into buf; the
  // length, or -errno.
  ssize_t ReceiveOne(std::vector<std::uint8_t>& buf, udp::endpoint& from, std::size_t& seg) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr mh{};
    mh.msg_name = from.data();
    mh.msg_namelen = static_cast<socklen_t>(from.capacity());
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (gro_) {
      mh.msg_control = control.data();
      mh.msg_controllen = control.size();
    }
    ssize_t n = ::recvmsg(sock_.native_handle(), &mh, 0);
    if (n < 0) return -errno;
    from.resize(mh.msg_namelen);
    seg = 0;
#ifdef UDP_GRO
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), sizeof(v));
        if (v > 0) seg = static_cast<std::size_t>(v);
      }
    }
#endif
    return n;
  }

  // The batch in one sendmsg with UDP_SEGMENT; false when the kernel
  // refuses segmentation (a full buffer counts as sent: a loss).
  bool SendSegmented() {
#ifdef UDP_SEGMENT
    iovec iov{batch_.data(), batch_.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr mh{};
    mh.msg_name = const_cast<void*>(static_cast<const void*>(batch_to_.data()));
    mh.msg_namelen = static_cast<socklen_t>(batch_to_.size());
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(batch_seg_);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    for (;;) {
      if (::sendmsg(sock_.native_handle(), &mh, 0) >= 0) return true;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
    }
#else
    return false;
#endif
  }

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

// ---------------------------------------------------------------------------
// Streams

class QuicStream final : public utils::ByteStream {
 public:
  QuicStream(std::shared_ptr<QuicConn> c, QStreamPtr st) : c_(std::move(c)), st_(std::move(st)) {}
  ~QuicStream() override {
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_] { c->Release(*st); });
  }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    auto fn = [c = c_, st = st_, buf] { return c->Read(st, buf); };
    co_return co_await c_->OnStrand<Result<std::size_t>>(std::move(fn));
  }
  asio::awaitable<Result<void>> WriteAll(std::span<const std::uint8_t> data) override {
    auto fn = [c = c_, st = st_, data] { return c->Write(st, data); };
    co_return co_await c_->OnStrand<Result<void>>(std::move(fn));
  }
  asio::awaitable<Result<void>> CloseWrite() override {
    auto fn = [c = c_, st = st_]() -> asio::awaitable<Result<void>> { co_return c->CloseWriteNow(*st); };
    co_return co_await c_->OnStrand<Result<void>>(std::move(fn));
  }
  void Reset() override {
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_] { c->ResetNow(*st); });
  }
  asio::any_io_executor GetExecutor() override { return c_->GetExecutor(); }
  std::string LocalAddress() const override { return {}; }
  std::string RemoteAddress() const override { return {}; }
  std::string Network() const override { return std::string(kQuicTransportName); }

 private:
  std::shared_ptr<QuicConn> c_;
  QStreamPtr st_;
};

// ---------------------------------------------------------------------------
// Connection

QuicConn::QuicConn(std::shared_ptr<Endpoint> ep, asio::any_io_executor strand, bool server, QuicOptions opts)
    : ep_(std::move(ep)),
      strand_(std::move(strand)),
      server_(server),
      opts_(std::move(opts)),
      timer_(strand_),
      hs_sig_(strand_),
      accept_sig_(strand_),
      open_sig_(strand_) {}

QuicConn::~QuicConn() {
  // A dialed connection dropped without Close: its socket goes too (the
  // endpoint's receive loop would otherwise keep it open).
  if (!closed_ && !server_) asio::post(strand_, [ep = ep_] { ep->CloseSocket(); });
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

ngtcp2_callbacks QuicConn::Callbacks() const {
  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAcked;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStopSending;
  cb.extend_max_local_streams_bidi = OnExtendStreams;
  cb.extend_max_stream_data = OnExtendStreamData;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { FillRandom(dest, len); };
  cb.get_new_connection_id = OnNewCid;
  cb.remove_connection_id = OnRemoveCid;
  return cb;
}

ngtcp2_settings QuicConn::Settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.handshake_timeout = Ns(opts_.handshake_timeout);
  s.max_window = opts_.max_conn_window;
  s.max_stream_window = opts_.max_stream_window;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  return s;
}

ngtcp2_transport_params QuicConn::Params() const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = opts_.stream_window;
  p.initial_max_stream_data_bidi_remote = opts_.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = opts_.conn_window;
  p.initial_max_streams_bidi = opts_.max_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = Ns(opts_.max_idle_timeout);
  return p;
}

ngtcp2_path QuicConn::Path() {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  p.local.addrlen = local_len_;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  p.remote.addrlen = remote_len_;
  return p;
}

namespace {
void ToSockaddr(const udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  len = static_cast<socklen_t>(ep.size());
  std::memcpy(&sa, ep.data(), len);
}
}  // namespace

Result<void> QuicConn::InitTls() {
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS;
  // One key share (X25519, which every libp2p stack speaks) instead of
  // GnuTLS's default two: a P-256 key less per dial. A peer without X25519
  // still works, one round trip later (HelloRetryRequest).
  if (!server_) flags |= GNUTLS_KEY_SHARE_TOP;
  if (gnutls_init(&tls_, flags) != 0) return Fail("quic: TLS session");
  if (gnutls_priority_set_direct(tls_, kTlsPriority, nullptr) != 0) return Fail("quic: TLS priorities");
  int rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                   : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Fail("quic: TLS session for QUIC");
  ref_.get_conn = GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->Creds()) != 0) return Fail("quic: TLS credentials");
  gnutls_session_set_verify_function(tls_, VerifyPeer);
  // Mutual authentication: a client without a certificate is refused.
  if (server_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pTlsAlpn.data())),
                      static_cast<unsigned>(kLibp2pTlsAlpn.size())};
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return Fail("quic: ALPN");
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  if (opts_.keepalive_interval.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, Ns(opts_.keepalive_interval));
  return utils::Ok();
}

Result<void> QuicConn::InitClient(const udp::endpoint& local, const udp::endpoint& remote,
                                  std::optional<PeerId> expected) {
  expected_ = std::move(expected);
  local_ep_ = local;
  remote_ep_ = remote;
  ToSockaddr(local, local_sa_, local_len_);
  ToSockaddr(remote, remote_sa_, remote_len_);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  FillRandom(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  FillRandom(scid.data, kCidLen);
  auto cb = Callbacks();
  auto settings = Settings();
  auto params = Params();
  auto path = Path();
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0)
    return Fail(Error::Format("quic: new connection: {}", ngtcp2_strerror(rv)));
  cids_.push_back(CidKey(scid.data, scid.datalen));
  ep_->AddCid(cids_.back(), shared_from_this());
  return InitTls();
}

Result<void> QuicConn::InitServer(const udp::endpoint& local, const udp::endpoint& remote, const ngtcp2_pkt_hd& hd,
                                  const ngtcp2_cid* odcid) {
  local_ep_ = local;
  remote_ep_ = remote;
  ToSockaddr(local, local_sa_, local_len_);
  ToSockaddr(remote, remote_sa_, remote_len_);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  FillRandom(scid.data, kCidLen);
  auto cb = Callbacks();
  auto settings = Settings();
  auto params = Params();
  if (odcid) {
    // After a Retry the client's first id is in the token and the id it
    // uses now is the one our Retry chose; both go into the transport
    // parameters so the client can check the Retry was ours.
    address_validated_ = true;
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ResetSecret().data(),
                                               ResetSecret().size(), &scid);
  auto path = Path();
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                      this);
      rv != 0)
    return Fail(Error::Format("quic: new connection: {}", ngtcp2_strerror(rv)));
  // The client keeps using the id it picked until our first answer.
  cids_.push_back(CidKey(scid.data, scid.datalen));
  ep_->AddCid(cids_.back(), shared_from_this());
  cids_.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
  ep_->AddCid(cids_.back(), shared_from_this());
  return InitTls();
}

int QuicConn::VerifyPeer(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<QuicConn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  std::vector<std::span<const std::uint8_t>> chain;
  for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  auto now = c->opts_.wall_clock ? c->opts_.wall_clock() : std::chrono::system_clock::now();
  // One memory for the process: endpoints keep their certificates, so a
  // peer seen before is recognised by its certificate's bytes.
  static PeerCertificateCache known;
  auto r = known.Verify(chain, now);
  if (!r) {
    c->verify_error_ = r.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (c->expected_ && r->id != *c->expected_) {
    c->verify_error_ =
        Error::Format("peer id mismatch: expected {}, the peer is {}", c->expected_->ToString(), r->id.ToString());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->peer_ = std::move(*r);
  return 0;
}

int QuicConn::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = static_cast<QuicConn*>(ud);
  // The peer must have been verified on the way (a certificate was
  // required of it).
  if (!c->peer_) {
    if (!c->verify_error_) c->verify_error_ = Error::New("peer presented no certificate");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done_ = true;
  c->hs_sig_.Notify();
  c->ep_->HandshakeDone(c);
  return 0;
}

int QuicConn::OnRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                               const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = static_cast<QuicConn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) {
    // A stream we dropped: credit the window so the connection goes on.
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
    return 0;
  }
  auto& st = *it->second;
  if (st.released || st.local_reset) {
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
  } else if (len > 0) {
    st.recv.emplace_back(data, data + len);
    st.recv_bytes += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.fin_recv = true;
  st.read_sig.Notify();
  return 0;
}

int QuicConn::OnAcked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto* c = static_cast<QuicConn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto& st = *it->second;
  st.acked = std::max(st.acked, offset + len);
  while (!st.send.empty() && st.send_base + st.send.front().size() <= st.acked) {
    st.send_base += st.send.front().size();
    st.send.pop_front();
  }
  st.write_sig.Notify();
  return 0;
}

int QuicConn::OnStreamOpen(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = static_cast<QuicConn*>(ud);
  auto st = std::make_shared<QStream>(id, c->strand_);
  c->streams_[id] = st;
  // libp2p streams are bidirectional; a full backlog refuses the stream.
  if (!ngtcp2_is_bidi_stream(id) || c->accept_q_.size() >= c->opts_.max_accept_backlog) {
    st->local_reset = true;
    c->refuse_.push_back(id);
    return 0;
  }
  c->accept_q_.push_back(st);
  c->accept_sig_.Notify();
  return 0;
}

int QuicConn::OnStreamClose(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<QuicConn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto st = it->second;
  st->closed = true;
  st->read_sig.Notify();
  st->write_sig.Notify();
  c->streams_.erase(it);
  return 0;
}

int QuicConn::OnStreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<QuicConn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto& st = *it->second;
  // Everything up to the FIN is here already: the reset cannot take it back.
  if (st.fin_recv) return 0;
  st.reset_recv = true;
  if (st.recv_bytes > 0) ngtcp2_conn_extend_max_offset(c->conn_, st.recv_bytes);
  st.recv.clear();
  st.recv_bytes = 0;
  st.recv_front_off = 0;
  st.read_sig.Notify();
  return 0;
}

int QuicConn::OnStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = static_cast<QuicConn*>(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  it->second->stop_recv = true;
  it->second->write_sig.Notify();
  c->shut_write_.push_back(id);
  return 0;
}

int QuicConn::OnExtendStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
  static_cast<QuicConn*>(ud)->open_sig_.Notify();
  return 0;
}

int QuicConn::OnExtendStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int QuicConn::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  auto* c = static_cast<QuicConn*>(ud);
  FillRandom(cid->data, len);
  cid->datalen = len;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ResetSecret().data(), ResetSecret().size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->cids_.push_back(CidKey(cid->data, cid->datalen));
  c->ep_->AddCid(c->cids_.back(), c->shared_from_this());
  return 0;
}

int QuicConn::OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = static_cast<QuicConn*>(ud);
  auto key = CidKey(cid->data, cid->datalen);
  c->ep_->RemoveCid(key);
  std::erase(c->cids_, key);
  return 0;
}

void QuicConn::AfterCallbacks() {
  for (auto id : refuse_) ngtcp2_conn_shutdown_stream(conn_, id, 0);
  refuse_.clear();
  for (auto id : shut_write_) ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
  shut_write_.clear();
}

void QuicConn::OnPacket(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  if (closed_) return;
  ToSockaddr(from, remote_sa_, remote_len_);
  remote_ep_ = from;
  auto path = Path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, Now());
  if (closed_) return;
  AfterCallbacks();
  if (rv != 0) CloseWithError(rv);
}

void QuicConn::CloseWithError(int rv) {
  if (closed_) return;
  Error cause = verify_error_ ? verify_error_ : Error::Format("quic: {}", ngtcp2_strerror(rv));
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      // The peer closed the connection.
      Terminate(verify_error_ ? verify_error_ : Error::New("quic: closed by the peer"));
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_IDLE_CLOSE:
      Terminate(rv == NGTCP2_ERR_IDLE_CLOSE ? Error::New("quic: idle timeout") : cause);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      Terminate(Error::Format("quic: handshake timed out after {} ms", opts_.handshake_timeout.count()));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error cc;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  SendConnectionClose(cc);
  Terminate(std::move(cause));
}

void QuicConn::SendConnectionClose(const ngtcp2_connection_close_error& cc) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, out_.data(), out_.size(), &cc, Now());
  if (n > 0) SendPacket(out_.data(), static_cast<std::size_t>(n), ps.path);
}

void QuicConn::CloseNow(Error cause) {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    SendConnectionClose(cc);
  }
  Terminate(std::move(cause));
}

void QuicConn::Terminate(Error cause) {
  if (closed_) return;
  closed_ = true;
  closed_flag_ = true;
  close_cause_ = std::move(cause);
  timer_.cancel();
  hs_sig_.Notify();
  accept_sig_.Notify();
  open_sig_.Notify();
  for (auto& [id, st] : streams_) {
    st->read_sig.Notify();
    st->write_sig.Notify();
  }
  auto self = shared_from_this();  // the endpoint may hold the last reference
  ep_->Forget(this);
  if (on_close_) {
    auto cb = std::move(on_close_);
    on_close_ = nullptr;
    cb(close_cause_);
  }
}

void QuicConn::SendPacket(const std::uint8_t* data, std::size_t n, const ngtcp2_path& path, bool queue) {
  udp::endpoint to;
  if (path.remote.addrlen > 0 && path.remote.addrlen <= to.capacity()) {
    std::memcpy(to.data(), path.remote.addr, path.remote.addrlen);
    to.resize(path.remote.addrlen);
  } else {
    to = remote_ep_;
  }
  if (queue) ep_->Queue(data, n, to);
  else ep_->Send(data, n, to);
}

void QuicConn::ScheduleFlush() {
  if (flush_scheduled_ || closed_) return;
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    if (!self->closed_) self->Flush();
  });
}

void QuicConn::ScheduleTimer() {
  // Re-arming costs a timerfd_settime system call, and every Flush asks for
  // the timer again: an armed timer stays when the new expiry is not
  // earlier, and an early wake-up finds nothing due and re-arms.
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  if (timer_armed_ && expiry >= timer_expiry_) return;
  if (expiry == UINT64_MAX) return;
  timer_armed_ = true;
  timer_expiry_ = expiry;
  timer_.expires_at(FromTstamp(expiry));
  std::weak_ptr<QuicConn> weak = shared_from_this();
  timer_.async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    // A cancelled wait was replaced by an earlier one, which owns the state.
    if (!self || ec) return;
    self->timer_armed_ = false;
    if (self->closed_) return;
    if (ngtcp2_conn_get_expiry(self->conn_) > Now()) {
      self->ScheduleTimer();
      return;
    }
    if (int rv = ngtcp2_conn_handle_expiry(self->conn_, Now()); rv != 0) {
      self->CloseWithError(rv);
      return;
    }
    self->Flush();
  });
}

void QuicConn::MarkPending(const QStreamPtr& st) {
  if (st->pending) return;
  st->pending = true;
  pending_.push_back(st);
}

QStreamPtr QuicConn::NextToSend(std::uint64_t pass) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& st = *it;
    if (!st->HasToSend()) {
      st->pending = false;
      it = pending_.erase(it);
      continue;
    }
    if (st->blocked_pass != pass) return st;
    ++it;
  }
  return nullptr;
}

void QuicConn::Flush() {
  if (closed_) return;
  auto ts = Now();
  auto end = WritePackets(ts);
  ep_->SendQueued();
  if (closed_) return;
  // No pacing before the handshake completes: the pacer would space the
  // handshake's flights by the initial RTT guess (333 ms for a full
  // congestion window, ~27 ms per datagram), long after a real sample shows
  // the path is fast. What was sent meanwhile is paced once it completes.
  bool pace = ngtcp2_conn_get_handshake_completed(conn_) != 0;
  if (pace) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (end == WriteEnd::kDone) {
    // Nothing is held back, so the pacer's wake-up would find nothing to
    // send. Handling expiry now drops it (ngtcp2 counts a send time within
    // a millisecond as due) with anything else due, and what that makes
    // due (a probe) goes out at once. Saves a timer and a wake-up per
    // write.
    if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
      CloseWithError(rv);
      return;
    }
    end = WritePackets(ts);
    ep_->SendQueued();
    if (closed_) return;
    if (pace) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  }
  // ngtcp2 lets the next quantum go when its send time is within a
  // millisecond: then come back after what else waits on the strand (the
  // acknowledgements that are arriving) rather than arm a timer, which
  // costs two system calls and a wake-up per quantum at high rates.
  if (end == WriteEnd::kQuantum && ngtcp2_conn_get_expiry(conn_) <= Now() + NGTCP2_MILLISECONDS) {
    ScheduleFlush();
    return;
  }
  ScheduleTimer();
}

QuicConn::WriteEnd QuicConn::WritePackets(ngtcp2_tstamp ts) {
  auto pass = ++flush_pass_;
  std::size_t max_pkts = std::min<std::size_t>(
      kMaxPacketsPerFlush,
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) /
                                   std::max<std::size_t>(1, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_))));
  std::size_t pkts = 0;
  for (;;) {
    auto st = NextToSend(pass);
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t cnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (st) {
      sid = st->id;
      std::uint64_t off = st->send_base;
      std::uint64_t gathered = 0;
      for (auto& ch : st->send) {
        std::uint64_t end = off + ch.size();
        if (end > st->handed) {
          std::size_t start = st->handed > off ? static_cast<std::size_t>(st->handed - off) : 0;
          vec[cnt].base = ch.data() + start;
          vec[cnt].len = ch.size() - start;
          gathered += vec[cnt].len;
          if (++cnt == vec.size()) break;
        }
        off = end;
      }
      if (st->fin_wanted && !st->fin_sent && st->handed + gathered == st->queued) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out_.data(), out_.size(), &ndatalen, flags, sid,
                                            vec.data(), cnt, ts);
    auto advance = [&] {
      if (!st || ndatalen < 0) return;
      st->handed += static_cast<std::uint64_t>(ndatalen);
      if (fin && st->handed == st->queued) st->fin_sent = true;
      // Round robin between streams with data.
      if (pending_.size() > 1 && pending_.front() == st) {
        pending_.erase(pending_.begin());
        pending_.push_back(st);
      }
    };
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        st->blocked_pass = pass;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        st->stop_recv = true;
        st->write_sig.Notify();
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        advance();
        continue;
      }
      CloseWithError(static_cast<int>(nwrite));
      return WriteEnd::kDone;
    }
    advance();
    // Nothing written: all sent, or the rest waits for the pacer or the
    // congestion window.
    if (nwrite == 0) return st ? WriteEnd::kBlocked : WriteEnd::kDone;
    SendPacket(out_.data(), static_cast<std::size_t>(nwrite), ps.path, true);
    // The pacer decides when the rest goes.
    if (++pkts >= max_pkts) return WriteEnd::kQuantum;
  }
}

asio::awaitable<Result<void>> QuicConn::WaitHandshake() {
  while (!handshake_done_ && !closed_) co_await hs_sig_.Wait();
  if (handshake_done_ && !closed_) co_return utils::Ok();
  co_return Fail(verify_error_ ? verify_error_ : close_cause_ ? close_cause_ : Error::New("quic: handshake failed"));
}

SecuredConn QuicConn::Secured() {
  SecuredConn sc;
  sc.conn = shared_from_this();
  sc.remote_peer = peer_->id;
  sc.remote_key = peer_->key;
  sc.local_addr = QuicEndpointMultiaddr(local_ep_);
  sc.remote_addr = QuicEndpointMultiaddr(remote_ep_);
  sc.security = std::string(kTlsSecurityName);
  sc.muxer = std::string(kQuicTransportName);
  sc.transport = std::string(kQuicTransportName);
  return sc;
}

asio::awaitable<Result<utils::ByteStreamPtr>> QuicConn::OpenStream() {
  auto self = shared_from_this();
  auto fn = [self]() -> asio::awaitable<Result<utils::ByteStreamPtr>> {
    for (;;) {
      if (self->closed_) co_return Fail(self->ClosedError());
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        co_await self->open_sig_.Wait();
        continue;
      }
      if (rv != 0) co_return Fail(Error::Format("quic: open stream: {}", ngtcp2_strerror(rv)));
      auto st = std::make_shared<QStream>(id, self->strand_);
      self->streams_[id] = st;
      co_return utils::ByteStreamPtr(std::make_unique<QuicStream>(self, st));
    }
  };
  co_return co_await OnStrand<Result<utils::ByteStreamPtr>>(std::move(fn));
}

asio::awaitable<Result<utils::ByteStreamPtr>> QuicConn::AcceptStream() {
  auto self = shared_from_this();
  auto fn = [self]() -> asio::awaitable<Result<utils::ByteStreamPtr>> {
    while (self->accept_q_.empty() && !self->closed_) co_await self->accept_sig_.Wait();
    if (self->closed_) co_return Fail(self->ClosedError());
    auto st = self->accept_q_.front();
    self->accept_q_.pop_front();
    co_return utils::ByteStreamPtr(std::make_unique<QuicStream>(self, st));
  };
  co_return co_await OnStrand<Result<utils::ByteStreamPtr>>(std::move(fn));
}

void QuicConn::Consumed(QStream& st, std::size_t n) {
  if (n == 0 || closed_) return;
  if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ScheduleFlush();
}

asio::awaitable<Result<std::size_t>> QuicConn::Read(QStreamPtr st, std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  while (st->recv_bytes == 0) {
    if (st->reset_recv || st->local_reset) co_return Fail("quic: stream reset");
    if (st->fin_recv) co_return std::size_t{0};
    if (closed_) co_return Fail(ClosedError());
    if (st->closed) co_return Fail("quic: stream closed");
    co_await st->read_sig.Wait();
  }
  std::size_t got = 0;
  while (got < buf.size() && !st->recv.empty()) {
    auto& front = st->recv.front();
    std::size_t n = std::min(buf.size() - got, front.size() - st->recv_front_off);
    std::memcpy(buf.data() + got, front.data() + st->recv_front_off, n);
    got += n;
    st->recv_front_off += n;
    if (st->recv_front_off == front.size()) {
      st->recv.pop_front();
      st->recv_front_off = 0;
    }
  }
  st->recv_bytes -= got;
  Consumed(*st, got);
  co_return got;
}

asio::awaitable<Result<void>> QuicConn::Write(QStreamPtr st, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    for (;;) {
      if (st->local_reset) co_return Fail("quic: stream reset");
      if (st->stop_recv) co_return Fail("quic: stream reset by the peer");
      if (st->fin_wanted) co_return Fail("quic: write after close");
      if (closed_) co_return Fail(ClosedError());
      if (st->closed) co_return Fail("quic: stream closed");
      if (st->queued - st->acked < opts_.max_send_buffer) break;
      co_await st->write_sig.Wait();
    }
    std::size_t room = opts_.max_send_buffer - static_cast<std::size_t>(st->queued - st->acked);
    std::size_t n = std::min<std::size_t>({data.size(), room, 256 * 1024});
    st->send.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    st->queued += n;
    data = data.subspan(n);
    MarkPending(st);
    ScheduleFlush();
  }
  co_return utils::Ok();
}

Result<void> QuicConn::CloseWriteNow(QStream& st) {
  if (st.local_reset) return Fail("quic: stream reset");
  if (st.fin_wanted) return utils::Ok();
  if (closed_) return Fail(ClosedError());
  if (st.stop_recv || st.closed) return Fail("quic: stream reset by the peer");
  st.fin_wanted = true;
  auto it = streams_.find(st.id);
  if (it != streams_.end()) MarkPending(it->second);
  ScheduleFlush();
  return utils::Ok();
}

void QuicConn::ResetNow(QStream& st) {
  if (st.local_reset) return;
  st.local_reset = true;
  if (!closed_ && !st.closed) ngtcp2_conn_shutdown_stream(conn_, st.id, 0);
  if (st.recv_bytes > 0 && !closed_) ngtcp2_conn_extend_max_offset(conn_, st.recv_bytes);
  st.recv.clear();
  st.recv_bytes = 0;
  st.read_sig.Notify();
  st.write_sig.Notify();
  ScheduleFlush();
}

void QuicConn::Release(QStream& st) {
  if (st.released) return;
  st.released = true;
  if (closed_ || st.closed) return;
  if (!st.fin_wanted && !st.local_reset) {
    ResetNow(st);
    return;
  }
  if (st.recv_bytes > 0) ngtcp2_conn_extend_max_offset(conn_, st.recv_bytes);
  st.recv.clear();
  st.recv_bytes = 0;
  // Half-closed and dropped: the FIN stays, and whatever still arrives is
  // credited and dropped (a STOP_SENDING here would make the peer reset a
  // stream it may be closing in order).
  ScheduleFlush();
}

// ---------------------------------------------------------------------------

void Endpoint::Dispatch(const std::uint8_t* data, std::size_t n, const udp::endpoint& from,
                        std::vector<std::shared_ptr<QuicConn>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  std::shared_ptr<QuicConn> c;
  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) c = it->second.lock();
  if (!c) {
    if (!server_ || closed_) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return;
    // A token of ours proves the client receives at its address. An
    // unreadable or stale one is dropped: a client that was sent a Retry
    // and lost the answer starts over with a new Initial.
    std::optional<ngtcp2_cid> odcid;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      odcid = VerifyRetryToken(hd, from);
      if (!odcid) return;
    }
    // Many handshakes at once: new clients first prove their address
    // (a stateless Retry costs us no state and the sender no more than it
    // sent), and when the table is full a validated client takes the place
    // of the oldest unvalidated one, so a flood of spoofed or abandoned
    // Initials cannot lock out a real client.
    if (!odcid && handshaking_.size() >= opts_.retry_threshold) {
      SendRetry(hd, from);
      return;
    }
    if (handshaking_.size() >= opts_.max_handshaking) {
      auto victim = std::find_if(handshaking_.begin(), handshaking_.end(),
                                 [](const auto& h) { return !h->AddressValidated(); });
      if (!odcid || victim == handshaking_.end()) return;
      auto displaced = *victim;
      displaced->Terminate(Error::New("quic: handshake displaced by a client with a validated address"));
    }
    c = std::make_shared<QuicConn>(shared_from_this(), strand_, true, opts_);
    if (auto r = c->InitServer(local_, from, hd, odcid ? &*odcid : nullptr); !r) {
      for (const auto& cid : c->Cids()) by_cid_.erase(cid);
      return;
    }
    handshaking_.push_back(c);
  }
  c->OnPacket(data, n, from);
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

void Endpoint::SendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  sockaddr_storage sa;
  socklen_t salen = 0;
  ToSockaddr(from, sa, salen);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  FillRandom(scid.data, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), RetryTokenSecret().data(), RetryTokenSecret().size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(&sa), salen, &scid, &hd.dcid, Now());
  if (tokenlen < 0) return;
  // Header, token and integrity tag: well below the Initial that asked.
  std::array<std::uint8_t, 256> pkt;
  auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<std::size_t>(tokenlen));
  if (n < 0) return;
  Send(pkt.data(), static_cast<std::size_t>(n), from);
}

std::optional<ngtcp2_cid> Endpoint::VerifyRetryToken(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  sockaddr_storage sa;
  socklen_t salen = 0;
  ToSockaddr(from, sa, salen);
  ngtcp2_cid odcid;
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, RetryTokenSecret().data(),
                                       RetryTokenSecret().size(), hd.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(&sa), salen, &hd.dcid,
                                       Ns(kRetryTokenLifetime), Now()) != 0)
    return std::nullopt;
  return odcid;
}

void Endpoint::Refused() {
  if (server_) return;
  std::vector<std::shared_ptr<QuicConn>> conns;
  for (auto& [cid, w] : by_cid_)
    if (auto c = w.lock(); c && !c->HandshakeDone()) conns.push_back(c);
  for (auto& c : conns) c->CloseNow(Error::New("quic: connection refused (nothing listens on the peer's UDP port)"));
}

using QuicTarget = DialTarget;

Result<QuicTarget> QuicTargetOf(const Multiaddr& addr) {
  auto [transport, peer] = addr.SplitP2P();
  const auto& cs = transport.Components();
  if (cs.size() != 3 || cs[1].code != proto::kUdp || cs[2].code != proto::kQuicV1)
    return Fail(Error::Format("not a QUIC v1 address: {}", addr.ToString()));
  QuicTarget t;
  auto port = transport.UdpPort();
  auto host = transport.Host();
  if (!port || !host) return Fail(Error::Format("not a QUIC v1 address: {}", addr.ToString()));
  t.port = *port;
  t.host = *host;
  if (!SetHostKind(cs[0].code, t)) return Fail(Error::Format("not a QUIC v1 address: {}", addr.ToString()));
  return t;
}

asio::awaitable<Result<udp::endpoint>> Resolve(const QuicTarget& t, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  if (!t.is_dns) {
    auto ip = asio::ip::make_address(t.host, ec);
    if (ec) co_return Fail(Error::Format("bad ip {}", t.host));
    co_return udp::endpoint(ip, t.port);
  }
  udp::resolver res(ex);
  auto results = co_await res.async_resolve(t.host, std::to_string(t.port),
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Error::Format("resolve {}: {}", t.host, ec.message()));
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if ((a.is_v4() && t.allow_v4) || (a.is_v6() && t.allow_v6)) co_return r.endpoint();
  }
  co_return Fail(Error::Format("resolve {}: no usable address", t.host));
}

}  // namespace

// ---------------------------------------------------------------------------

bool IsQuicMultiaddr(const Multiaddr& addr) { return QuicTargetOf(addr).has_value(); }

Multiaddr QuicEndpointMultiaddr(const udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  auto m = Multiaddr::Parse(fmt::format("/{}/{}/udp/{}/quic-v1", a.is_v4() ? "ip4" : "ip6", a.to_string(), ep.port()));
  return m ? *m : Multiaddr();
}

asio::awaitable<Result<SecuredConn>> QuicDial(asio::any_io_executor ex, Multiaddr addr,
                                             const Ed25519PrivateKey& identity, std::optional<PeerId> expected,
                                             QuicOptions opts, utils::Context ctx) {
  auto where = addr.ToString();
  auto fail = [&](const Error& e) { return Fail(Error::Wrap(e, fmt::format("dial quic {}", where))); };
  auto target = QuicTargetOf(addr);
  if (!target) co_return Fail(target.error());
  if (ctx.Done()) co_return fail(ctx.Cause());
  auto remote = co_await Resolve(*target, ex);
  if (!remote) co_return fail(remote.error());
  auto creds = DialCreds(identity, opts);
  if (!creds) co_return fail(creds.error());

  auto strand = asio::any_io_executor(asio::make_strand(ex));
  auto ep = std::make_shared<Endpoint>(strand, false, std::move(*creds), opts);
  udp::endpoint any(remote->address().is_v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                              : udp::endpoint(asio::ip::address_v6::any(), 0));
  if (auto r = ep->Bind(any); !r) co_return fail(r.error());
  ep->ConnectTo(*remote);

  auto run = [ep, remote = *remote, expected, opts]() -> asio::awaitable<Result<SecuredConn>> {
    auto c = std::make_shared<QuicConn>(ep, ep->Strand(), false, opts);
    if (auto r = c->InitClient(ep->Local(), remote, expected); !r) {
      ep->CloseSocket();
      co_return Fail(r.error());
    }
    ep->Start();
    c->Flush();
    auto r = co_await c->WaitHandshake();
    if (!r) {
      c->CloseNow(r.error());
      co_return Fail(r.error());
    }
    co_return c->Secured();
  };
  // Cancelling the dial closes the connection, which ends the wait.
  auto reg = ctx.OnDone([ep, strand] { asio::post(strand, [ep] { ep->CloseAll(); }); });
  auto r = co_await asio::co_spawn(strand, run(), asio::use_awaitable);
  reg.Reset();
  if (!r) co_return fail(ctx.Done() ? ctx.Cause() : r.error());
  co_return r;
}

// ---------------------------------------------------------------------------

struct QuicListener::Impl {
  std::shared_ptr<Endpoint> ep;
  Multiaddr addr;
};

Result<std::shared_ptr<QuicListener>> QuicListener::Listen(asio::any_io_executor ex, const Multiaddr& addr,
                                                           const Ed25519PrivateKey& identity, QuicOptions opts) {
  auto target = QuicTargetOf(addr);
  if (!target) return Fail(target.error());
  if (target->is_dns) return Fail(Error::Format("quic: listen needs an ip address: {}", addr.ToString()));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target->host, ec);
  if (ec) return Fail(Error::Format("quic: bad ip in {}", addr.ToString()));
  auto creds = MakeCreds(identity, opts);
  if (!creds) return Fail(creds.error());
  auto strand = asio::any_io_executor(asio::make_strand(ex));
  auto ep = std::make_shared<Endpoint>(strand, true, std::move(*creds), std::move(opts));
  if (auto r = ep->Bind(udp::endpoint(ip, target->port)); !r) return Fail(r.error());
  ep->Start();
  auto impl = std::make_shared<Impl>();
  impl->addr = QuicEndpointMultiaddr(ep->Local());
  impl->ep = std::move(ep);
  return std::shared_ptr<QuicListener>(new QuicListener(std::move(impl)));
}

QuicListener::~QuicListener() { Close(); }

const Multiaddr& QuicListener::Addr() const { return impl_->addr; }

std::vector<Multiaddr> QuicListener::InterfaceAddrs() const {
  auto ip = impl_->ep->Local().address();
  auto port = impl_->ep->Local().port();
  if (!ip.is_unspecified()) return {impl_->addr};
  std::vector<Multiaddr> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return {impl_->addr};
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (ip.is_v4() && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(QuicEndpointMultiaddr(udp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port)));
    } else if (ip.is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;
      out.push_back(QuicEndpointMultiaddr(udp::endpoint(a, port)));
    }
  }
  freeifaddrs(ifs);
  if (out.empty()) out.push_back(impl_->addr);
  return out;
}

asio::awaitable<Result<SecuredConn>> QuicListener::Accept() {
  auto ep = impl_->ep;
  auto fn = [ep]() -> asio::awaitable<Result<SecuredConn>> {
    auto c = co_await ep->Accept();
    if (!c) co_return Fail(c.error());
    co_return (*c)->Secured();
  };
  co_return co_await asio::co_spawn(ep->Strand(), fn(), asio::use_awaitable);
}

void QuicListener::Close() {
  auto ep = impl_->ep;
  asio::dispatch(ep->Strand(), [ep] { ep->CloseAll(); });
}

}  // namespace norvane::p2p
