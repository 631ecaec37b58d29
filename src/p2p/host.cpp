#include "p2p/host.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/identify.hpp"
#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"
#include "p2p/ping.hpp"
#include "p2p/stream_util.hpp"
#include "p2p/tcp_transport.hpp"
#include "p2p/upgrade.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::kInbound:
      return "inbound";
    case Direction::kOutbound:
      return "outbound";
    default:
      return "unknown";
  }
}

namespace {

// Runs connection notifications on a few detached threads, in order per
// connection, several connections at once. Detached, so a host dropped from
// inside a callback (or from a network thread while a callback waits on the
// network) cannot deadlock on a join; the threads end once stopped and idle.
class Notifier {
 public:
  explicit Notifier(std::size_t threads) : st_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) std::thread([st = st_] { Run(*st); }).detach();
  }
  ~Notifier() { Stop(); }

  void Post(std::uint64_t key, std::function<void()> fn) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->stopping) return;
      st_->tasks.push_back({key, std::move(fn)});
    }
    st_->cv.notify_all();
  }

  // Lets queued work finish, then the threads end.
  void Stop() {
    {
      std::lock_guard lk(st_->mu);
      st_->stopping = true;
    }
    st_->cv.notify_all();
  }

 private:
  struct Task {
    std::uint64_t key;
    std::function<void()> fn;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::set<std::uint64_t> busy;
    bool stopping = false;
  };

  static void Run(State& st) {
    std::unique_lock lk(st.mu);
    for (;;) {
      auto it = st.tasks.end();
      st.cv.wait(lk, [&] {
        it = std::find_if(st.tasks.begin(), st.tasks.end(), [&](const Task& t) { return !st.busy.contains(t.key); });
        return it != st.tasks.end() || (st.stopping && st.tasks.empty());
      });
      if (it == st.tasks.end()) return;
      Task t = std::move(*it);
      st.tasks.erase(it);
      st.busy.insert(t.key);
      lk.unlock();
      try {
        t.fn();
      } catch (...) {
        // A callback's failure is its own; the host goes on.
      }
      lk.lock();
      st.busy.erase(t.key);
      st.cv.notify_all();
    }
  }

  std::shared_ptr<State> st_;
};

class HostImpl;

// Note for this file: g++ 12 destroys a by-value argument twice when it is a
// lambda expression or a braced temporary inside a co_await expression, so
// such arguments are always named first.
class ConnImpl final : public Connection {
 public:
  ConnImpl(std::shared_ptr<ConnectionInfo> info, MuxedConnPtr session)
      : info_(std::move(info)), session_(std::move(session)) {}

  const ConnectionInfo& Info() const override { return *info_; }
  std::shared_ptr<const ConnectionInfo> SharedInfo() const override { return info_; }

  asio::awaitable<Result<StreamPtr>> NewStream(std::vector<std::string> protocols) override {
    if (protocols.empty()) co_return Fail("new stream: no protocol given");
    auto ys = co_await session_->OpenStream();
    if (!ys) co_return Fail(Error::Wrap(ys.error(), "new stream"));
    auto sel = co_await SelectProtocol(**ys, protocols);
    if (!sel) {
      (*ys)->Reset();
      co_return Fail(sel.error());
    }
    co_return std::make_unique<Stream>(std::move(*ys), std::move(*sel), info_);
  }

  // Closed at once for the host's bookkeeping (Peers, Connect), even though
  // the session winds down on its strand a little later.
  void Close() override {
    closing_ = true;
    session_->Close();
  }
  bool IsClosed() const override { return closing_ || session_->IsClosed(); }

  std::optional<PeerInfo> Identified() const override {
    std::lock_guard lk(mu_);
    return identified_;
  }
  void SetIdentified(PeerInfo info) {
    std::lock_guard lk(mu_);
    identified_ = std::move(info);
  }

  MuxedConn& Session() { return *session_; }

 private:
  std::shared_ptr<ConnectionInfo> info_;
  MuxedConnPtr session_;
  mutable std::mutex mu_;
  std::optional<PeerInfo> identified_;
  std::atomic<bool> closing_{false};
};

// Upgrades that may be in flight at once from inbound connections; beyond
// it new connections are dropped at once (handshakes cost CPU).
constexpr int kMaxPendingInbound = 128;

class HostImpl final : public Host, public std::enable_shared_from_this<HostImpl> {
 public:
  HostImpl(asio::any_io_executor ex, HostOptions opts, Ed25519PrivateKey key)
      : ex_(std::move(ex)),
        opts_(std::move(opts)),
        key_(std::move(key)),
        id_(PeerId::FromPublicKey(key_.PublicKey())),
        notifier_(opts_.notify_threads) {}

  ~HostImpl() override {
    CloseAll();
    notifier_.Stop();
  }

  Result<void> Start() {
    std::weak_ptr<HostImpl> weak = weak_from_this();
    if (opts_.identify) {
      SetStreamHandler(std::string(kIdentifyProtocol), [weak](StreamPtr s) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->ServeIdentify(std::move(s));
      });
      SetStreamHandler(std::string(kIdentifyPushProtocol), [weak](StreamPtr s) -> asio::awaitable<void> {
        if (auto self = weak.lock()) co_await self->ServeIdentifyPush(std::move(s));
      });
    }
    if (opts_.ping) SetStreamHandler(std::string(kPingProtocol), ServePing);
    for (const auto& addr : opts_.listen_addrs) {
      if (IsQuicMultiaddr(addr)) {
        auto q = QuicListener::Listen(ex_, addr, key_, opts_.quic);
        if (!q) {
          CloseAll();
          return Fail(q.error());
        }
        {
          std::lock_guard lk(mu_);
          for (auto& a : (*q)->InterfaceAddrs()) listen_addrs_.push_back(std::move(a));
          quic_listeners_.push_back(*q);
        }
        asio::co_spawn(ex_, QuicAcceptLoop(weak_from_this(), *q), asio::detached);
        continue;
      }
      auto l = TcpListener::Listen(ex_, addr);
      if (!l) {
        CloseAll();
        return Fail(l.error());
      }
      std::shared_ptr<TcpListener> listener = std::move(*l);
      {
        std::lock_guard lk(mu_);
        for (auto& a : listener->InterfaceAddrs()) listen_addrs_.push_back(std::move(a));
        listeners_.push_back(listener);
      }
      asio::co_spawn(ex_, AcceptLoop(weak_from_this(), listener), asio::detached);
    }
    return utils::Ok();
  }

  const PeerId& ID() const override { return id_; }
  const Ed25519PrivateKey& Identity() const override { return key_; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

  std::vector<Multiaddr> ListenAddrs() const override {
    std::lock_guard lk(mu_);
    return listen_addrs_;
  }

  // ---- connecting ---------------------------------------------------------

  asio::awaitable<Result<ConnectionPtr>> Connect(AddrInfo peer, utils::Context ctx) override {
    auto self = shared_from_this();
    if (peer.id.Empty()) co_return Fail("connect: no peer id");
    if (peer.id == id_) co_return Fail("connect: cannot dial ourselves");
    if (auto c = NewestConn(peer.id)) co_return c;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail("connect: host is closed");
      if (!peer.addrs.empty()) addr_book_[peer.id] = peer.addrs;
    }
    if (peer.addrs.empty()) co_return Fail(Error::Format("connect to {}: no addresses", peer.id.ToString()));

    std::vector<Error> errors;
    for (const auto& addr : peer.addrs) {
      if (ctx.Done()) {
        errors.push_back(Error::Wrap(ctx.Cause(), addr.ToString()));
        break;
      }
      auto split = addr.SplitP2P();
      const Multiaddr& transport = split.first;
      if (split.second && *split.second != peer.id) {
        errors.push_back(Error::Format("{}: address of another peer", addr.ToString()));
        continue;
      }
      if (IsQuicMultiaddr(transport)) {
        auto sc = co_await QuicDial(ex_, transport, key_, peer.id, opts_.quic, ctx);
        if (!sc) {
          errors.push_back(sc.error());
          continue;
        }
        auto conn = Adopt(self, std::move(*sc), Direction::kOutbound, next_conn_id_.fetch_add(1));
        if (conn) co_return *conn;
        errors.push_back(Error::Wrap(conn.error(), addr.ToString()));
        continue;
      }
      if (!IsTcpMultiaddr(transport)) {
        errors.push_back(Error::Format("{}: no transport for this address", addr.ToString()));
        continue;
      }
      auto strand = asio::any_io_executor(asio::make_strand(ex_));
      auto raw = co_await TcpDial(strand, transport, ctx, opts_.dial_timeout);
      if (!raw) {
        errors.push_back(raw.error());
        continue;
      }
      auto conn = co_await asio::co_spawn(strand, SetUp(self, std::move(*raw), Direction::kOutbound, peer.id, ctx),
                                          asio::use_awaitable);
      if (conn) co_return *conn;
      errors.push_back(Error::Wrap(conn.error(), addr.ToString()));
    }
    co_return Fail(Error::Wrap(utils::Join(std::move(errors)), fmt::format("failed to dial {}", peer.id.ToString())));
  }

  Result<void> ConnectSync(const AddrInfo& peer, const utils::Context& ctx) override {
    auto fut = asio::co_spawn(ex_, Connect(peer, ctx), asio::use_future);
    auto r = fut.get();
    if (!r) return Fail(r.error());
    return utils::Ok();
  }

  // ---- connections ---------------------------------------------------------

  std::vector<PeerId> Peers() const override {
    std::lock_guard lk(mu_);
    std::set<PeerId> peers;
    for (const auto& [id, c] : conns_)
      if (!c->IsClosed()) peers.insert(c->Info().remote_peer);
    return {peers.begin(), peers.end()};
  }

  std::vector<ConnectionPtr> ConnsToPeer(const PeerId& peer) const override {
    std::lock_guard lk(mu_);
    std::vector<ConnectionPtr> out;
    for (const auto& [id, c] : conns_)
      if (c->Info().remote_peer == peer && !c->IsClosed()) out.push_back(c);
    return out;
  }

  std::vector<ConnectionPtr> Conns() const override {
    std::lock_guard lk(mu_);
    std::vector<ConnectionPtr> out;
    for (const auto& [id, c] : conns_) out.push_back(c);
    return out;
  }

  void ClosePeer(const PeerId& peer) override {
    for (auto& c : ConnsToPeer(peer)) c->Close();
  }

  std::uint64_t Notify(NotifyFunc connected, NotifyFunc disconnected) override {
    std::lock_guard lk(mu_);
    auto h = next_notify_++;
    notifiees_[h] = {std::move(connected), std::move(disconnected)};
    return h;
  }

  void StopNotify(std::uint64_t handle) override {
    std::lock_guard lk(mu_);
    notifiees_.erase(handle);
  }

  // ---- protocols -----------------------------------------------------------

  void SetStreamHandler(std::string protocol, StreamHandler handler) override {
    std::lock_guard lk(mu_);
    handlers_[std::move(protocol)] = std::make_shared<StreamHandler>(std::move(handler));
  }

  void RemoveStreamHandler(std::string_view protocol) override {
    std::lock_guard lk(mu_);
    if (auto it = handlers_.find(protocol); it != handlers_.end()) handlers_.erase(it);
  }

  std::vector<std::string> Protocols() const override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [p, h] : handlers_) out.push_back(p);
    return out;
  }

  asio::awaitable<Result<StreamPtr>> NewStream(PeerId peer, std::vector<std::string> protocols,
                                               utils::Context ctx) override {
    auto c = NewestConn(peer);
    if (!c) {
      std::vector<Multiaddr> addrs;
      {
        std::lock_guard lk(mu_);
        if (auto it = addr_book_.find(peer); it != addr_book_.end()) addrs = it->second;
      }
      if (addrs.empty()) co_return Fail(Error::Format("no connection to {} and no address known", peer.ToString()));
      AddrInfo target{peer, std::move(addrs)};  // named: see the note on g++ 12 in ConnImpl
      auto r = co_await Connect(std::move(target), ctx);
      if (!r) co_return Fail(r.error());
      c = *r;
    }
    co_return co_await c->NewStream(std::move(protocols));
  }

  std::optional<PeerInfo> GetPeerInfo(const PeerId& peer) const override {
    std::lock_guard lk(mu_);
    if (auto it = peer_info_.find(peer); it != peer_info_.end()) return it->second;
    return std::nullopt;
  }

  asio::awaitable<Result<PeerInfo>> WaitPeerInfo(PeerId peer, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (auto info = GetPeerInfo(peer)) co_return *info;
      if (std::chrono::steady_clock::now() >= deadline)
        co_return Fail(Error::Format("no identify answer from {}", peer.ToString()));
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void Close() override { CloseAll(); }

 private:
  std::size_t InboundCount() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::ranges::count_if(
        conns_, [](const auto& kv) { return kv.second->Info().direction == Direction::kInbound; }));
  }

  ConnectionPtr NewestConn(const PeerId& peer) const {
    std::lock_guard lk(mu_);
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
      if (it->second->Info().remote_peer == peer && !it->second->IsClosed()) return it->second;
    return nullptr;
  }

  void CloseAll() {
    std::vector<std::shared_ptr<TcpListener>> listeners;
    std::vector<std::shared_ptr<QuicListener>> quic_listeners;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      listeners = listeners_;
      quic_listeners = quic_listeners_;
      listen_addrs_.clear();
      for (auto& [id, c] : conns_) conns.push_back(c);
      handlers_.clear();
    }
    for (auto& l : listeners) l->Close();
    for (auto& l : quic_listeners) l->Close();
    for (auto& c : conns) c->Close();
  }

  // Holds the host only weakly: a host that is dropped closes its listeners,
  // which ends Accept and with it the loop.
  static asio::awaitable<void> AcceptLoop(std::weak_ptr<HostImpl> weak, std::shared_ptr<TcpListener> l) {
    for (;;) {
      auto s = co_await l->Accept();
      if (!s) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      // Dropping the socket closes it: too many handshakes in flight, or
      // too many inbound connections already.
      if (self->pending_inbound_.load() >= kMaxPendingInbound) continue;
      if (self->InboundCount() >= self->opts_.max_inbound_connections) continue;
      auto ex = (*s)->GetExecutor();
      asio::co_spawn(ex, SetUpInbound(std::move(self), std::move(*s)), asio::detached);
    }
  }

  static asio::awaitable<void> QuicAcceptLoop(std::weak_ptr<HostImpl> weak, std::shared_ptr<QuicListener> l) {
    for (;;) {
      auto sc = co_await l->Accept();
      if (!sc) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      if (self->InboundCount() >= self->opts_.max_inbound_connections) {
        sc->conn->Close();
        continue;
      }
      auto id = self->next_conn_id_.fetch_add(1);
      (void)Adopt(self, std::move(*sc), Direction::kInbound, id);
    }
  }

  static asio::awaitable<void> SetUpInbound(std::shared_ptr<HostImpl> self, std::unique_ptr<TcpStream> raw) {
    ++self->pending_inbound_;
    auto r = co_await SetUp(self, std::move(raw), Direction::kInbound, std::nullopt, utils::Context());
    --self->pending_inbound_;
    (void)r;  // an inbound connection that fails its handshake is simply gone
  }

  // Upgrades a raw connection and registers it. Runs on the connection's
  // strand (the raw socket's executor).
  static asio::awaitable<Result<ConnectionPtr>> SetUp(std::shared_ptr<HostImpl> self, std::unique_ptr<TcpStream> raw,
                                                      Direction dir, std::optional<PeerId> expected,
                                                      utils::Context ctx) {
    auto strand = raw->GetExecutor();
    auto info = std::make_shared<ConnectionInfo>();
    info->id = self->next_conn_id_.fetch_add(1);
    info->direction = dir;
    info->local_peer = self->id_;
    info->local_addr = raw->LocalMultiaddr();
    info->remote_addr = raw->RemoteMultiaddr();
    info->transport = std::string(kTcpTransportName);

    // The handshakes get a time limit, and an outbound one ends with ctx.
    struct Guard {
      bool active = true;
      bool timed_out = false;
      bool canceled = false;
    };
    auto guard = std::make_shared<Guard>();
    auto abort = raw->AbortHandle();
    asio::steady_timer timer(strand);
    timer.expires_after(self->opts_.upgrade_timeout);
    timer.async_wait([guard, abort](boost::system::error_code ec) {
      if (ec || !guard->active) return;
      guard->timed_out = true;
      abort();
    });
    auto reg = ctx.OnDone([guard, abort, strand] {
      asio::post(strand, [guard, abort] {
        if (!guard->active) return;
        guard->canceled = true;
        abort();
      });
    });

    UpgradeOptions uo;
    uo.expected_remote = expected;
    uo.yamux = self->opts_.yamux;
    // (Two statements: g++ 12 mishandles co_await inside ?:.)
    Result<UpgradedConnection> up = Fail("no upgrade");
    if (dir == Direction::kOutbound) {
      up = co_await UpgradeOutbound(std::move(raw), self->key_, uo);
    } else {
      up = co_await UpgradeInbound(std::move(raw), self->key_, uo);
    }
    guard->active = false;
    timer.cancel();
    reg.Reset();
    if (!up) {
      if (guard->timed_out) co_return Fail(Error::Wrap(up.error(), "handshake timed out"));
      if (guard->canceled) co_return Fail(Error::Wrap(ctx.Cause(), "handshake"));
      co_return Fail(up.error());
    }
    SecuredConn sc;
    sc.conn = MuxedYamux(up->session);
    sc.remote_peer = up->remote_peer;
    sc.remote_key = up->remote_key;
    sc.local_addr = info->local_addr;
    sc.remote_addr = info->remote_addr;
    sc.security = up->security;
    sc.muxer = up->muxer;
    sc.transport = info->transport;
    co_return Adopt(self, std::move(sc), dir, info->id);
  }

  // Registers a connection whose handshake is done and starts serving it.
  static Result<ConnectionPtr> Adopt(const std::shared_ptr<HostImpl>& self, SecuredConn sc, Direction dir,
                                     std::uint64_t id) {
    auto info = std::make_shared<ConnectionInfo>();
    info->id = id;
    info->direction = dir;
    info->local_peer = self->id_;
    info->local_addr = std::move(sc.local_addr);
    info->remote_addr = std::move(sc.remote_addr);
    info->remote_peer = std::move(sc.remote_peer);
    info->remote_key = std::move(sc.remote_key);
    info->security = std::move(sc.security);
    info->muxer = std::move(sc.muxer);
    info->transport = std::move(sc.transport);

    auto conn = std::make_shared<ConnImpl>(info, sc.conn);
    if (!self->Register(conn)) {
      sc.conn->Close();
      return Fail("host is closed");
    }
    std::weak_ptr<HostImpl> weak = self;
    sc.conn->OnClose([weak, id = info->id](const Error&) {
      if (auto s = weak.lock()) s->Unregister(id);
    });
    auto sex = sc.conn->GetExecutor();
    asio::co_spawn(sex, StreamAcceptLoop(weak, conn), asio::detached);
    if (self->opts_.identify) asio::co_spawn(sex, IdentifyPeer(self, conn), asio::detached);
    return ConnectionPtr(conn);
  }

  bool Register(const std::shared_ptr<ConnImpl>& conn) {
    std::vector<NotifyFunc> fns;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      conns_[conn->Info().id] = conn;
      for (const auto& [h, n] : notifiees_)
        if (n.first) fns.push_back(n.first);
    }
    auto info = conn->SharedInfo();
    for (auto& fn : fns) notifier_.Post(info->id, [fn, info] { fn(*info); });
    return true;
  }

  void Unregister(std::uint64_t id) {
    std::vector<NotifyFunc> fns;
    std::shared_ptr<const ConnectionInfo> info;
    {
      std::lock_guard lk(mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      info = it->second->SharedInfo();
      conns_.erase(it);
      for (const auto& [h, n] : notifiees_)
        if (n.second) fns.push_back(n.second);
    }
    for (auto& fn : fns) notifier_.Post(id, [fn, info] { fn(*info); });
  }

  static asio::awaitable<void> StreamAcceptLoop(std::weak_ptr<HostImpl> weak, std::shared_ptr<ConnImpl> conn) {
    for (;;) {
      auto s = co_await conn->Session().AcceptStream();
      if (!s) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      auto ex = (*s)->GetExecutor();
      asio::co_spawn(ex, HandleInbound(std::move(self), conn, std::move(*s)), asio::detached);
    }
  }

  static asio::awaitable<void> HandleInbound(std::shared_ptr<HostImpl> self, std::shared_ptr<ConnImpl> conn,
                                             utils::ByteStreamPtr ys) {
    ListenerOptions lo;
    std::weak_ptr<HostImpl> weak = self;
    lo.supported = [weak](std::string_view p) {
      auto s = weak.lock();
      if (!s) return false;
      std::lock_guard lk(s->mu_);
      return s->handlers_.find(p) != s->handlers_.end();
    };
    lo.listing = self->Protocols();
    StreamDeadline deadline(*ys, self->opts_.negotiate_timeout);
    auto proto = co_await HandleProtocolSelection(*ys, lo);
    deadline.Cancel();
    if (!proto) {
      ys->Reset();
      co_return;
    }
    std::shared_ptr<StreamHandler> h;
    {
      std::lock_guard lk(self->mu_);
      if (auto it = self->handlers_.find(*proto); it != self->handlers_.end()) h = it->second;
    }
    if (!h) {
      ys->Reset();
      co_return;
    }
    auto stream = std::make_unique<Stream>(std::move(ys), std::move(*proto), conn->SharedInfo());
    self.reset();  // a long-lived handler must not keep the host alive
    try {
      co_await (*h)(std::move(stream));
    } catch (...) {
      // The handler's stream is gone with its frame (reset when still open).
    }
  }

  // ---- identify ------------------------------------------------------------

  IdentifyMessage OurIdentify(const ConnectionInfo& conn) const {
    IdentifyMessage m;
    m.protocol_version = opts_.protocol_version;
    m.agent_version = opts_.agent_version;
    m.public_key = key_.PublicKey().ToProtobuf();
    for (const auto& a : ListenAddrs()) m.listen_addrs.push_back(a.Bytes());
    if (!conn.remote_addr.Empty()) m.observed_addr = conn.remote_addr.Bytes();
    m.protocols = Protocols();
    return m;
  }

  asio::awaitable<void> ServeIdentify(StreamPtr s) {
    auto msg = OurIdentify(s->Conn());
    StreamDeadline deadline(*s, std::chrono::seconds(10));
    if (!co_await WriteIdentify(*s, msg)) s->Reset();
  }

  asio::awaitable<void> ServeIdentifyPush(StreamPtr s) {
    StreamDeadline deadline(*s, std::chrono::seconds(10));
    auto msg = co_await ReadIdentify(*s);
    deadline.Cancel();
    if (!msg) {
      s->Reset();
      co_return;
    }
    auto peer = s->RemotePeer();
    std::shared_ptr<ConnImpl> conn;
    {
      std::lock_guard lk(mu_);
      if (auto it = conns_.find(s->Conn().id); it != conns_.end()) conn = it->second;
    }
    // A push carries only what changed: merge it into what we knew.
    IdentifyMessage known;
    if (auto prev = GetPeerInfo(peer)) {
      known.agent_version = prev->agent_version;
      known.protocol_version = prev->protocol_version;
      known.protocols = prev->protocols;
      for (const auto& a : prev->listen_addrs) known.listen_addrs.push_back(a.Bytes());
      if (prev->observed_addr) known.observed_addr = prev->observed_addr->Bytes();
      if (prev->public_key) known.public_key = prev->public_key->ToProtobuf();
    }
    known.Merge(std::move(*msg));
    auto info = PeerInfoFromIdentify(known, peer);
    if (!info) co_return;
    Store(conn, peer, std::move(*info));
  }

  static asio::awaitable<void> IdentifyPeer(std::shared_ptr<HostImpl> self, std::shared_ptr<ConnImpl> conn) {
    std::vector<std::string> protos{std::string(kIdentifyProtocol)};
    auto s = co_await conn->NewStream(std::move(protos));
    if (!s) co_return;  // the peer does not speak identify, or the connection is gone
    StreamDeadline deadline(**s, std::chrono::seconds(10));
    (void)co_await (*s)->CloseWrite();
    auto msg = co_await ReadIdentify(**s);
    deadline.Cancel();
    if (!msg) co_return;
    auto info = PeerInfoFromIdentify(*msg, conn->Info().remote_peer);
    if (!info) {
      // A peer that lies about its key is not one to talk to.
      conn->Close();
      co_return;
    }
    self->Store(conn, conn->Info().remote_peer, std::move(*info));
  }

  void Store(const std::shared_ptr<ConnImpl>& conn, const PeerId& peer, PeerInfo info) {
    if (conn) conn->SetIdentified(info);
    std::lock_guard lk(mu_);
    peer_info_[peer] = std::move(info);
  }

  asio::any_io_executor ex_;
  HostOptions opts_;
  Ed25519PrivateKey key_;
  PeerId id_;
  Notifier notifier_;
  std::atomic<int> pending_inbound_{0};

  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::uint64_t, std::shared_ptr<ConnImpl>> conns_;
  std::map<std::string, std::shared_ptr<StreamHandler>, std::less<>> handlers_;
  std::map<std::uint64_t, std::pair<NotifyFunc, NotifyFunc>> notifiees_;
  std::map<PeerId, std::vector<Multiaddr>> addr_book_;
  std::map<PeerId, PeerInfo> peer_info_;
  std::vector<std::shared_ptr<TcpListener>> listeners_;
  std::vector<std::shared_ptr<QuicListener>> quic_listeners_;
  std::vector<Multiaddr> listen_addrs_;
  std::atomic<std::uint64_t> next_conn_id_{1};
  std::uint64_t next_notify_ = 1;
};

}  // namespace

Result<std::shared_ptr<Host>> Host::Create(asio::any_io_executor ex, HostOptions opts) {
  auto key = opts.identity ? Result<Ed25519PrivateKey>(*opts.identity) : Ed25519PrivateKey::Generate();
  if (!key) return Fail(Error::Wrap(key.error(), "host identity"));
  auto host = std::make_shared<HostImpl>(std::move(ex), std::move(opts), std::move(*key));
  if (auto r = host->Start(); !r) return Fail(r.error());
  return host;
}

}  // namespace norvane::p2p
