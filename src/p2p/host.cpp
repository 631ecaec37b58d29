/*
 * Runs a libp2p node: it listens and dials over TCP and QUIC, keeps the table of live connections,
 * hands incoming streams to protocol handlers and records what peers say through identify. An
 * inbound TCP socket goes through AcceptLoop, Admit and SetUpInbound, an outbound one through
 * Connect; both reach SetUp for the handshakes and then Adopt, which registers the connection and
 * starts its stream loop. QUIC connections arrive already secured and go straight to Adopt.
 * DialProbe does a handshake without registering anything. Long-running loops hold the host
 * weakly, so dropping it ends them.
 */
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
  // The threads share ownership of the state, so they can go on after the Notifier itself is
  // destroyed. At least one thread is started even for a count of 0, or posted work would sit in
  // the queue for good.
  explicit Notifier(std::size_t threads) : st_(std::make_shared<State>()) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) std::thread([st = st_] { Run(*st); }).detach();
  }
  ~Notifier() { Stop(); }

  // Queues fn behind earlier work with the same key. Work posted after Stop is dropped silently.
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
  // Shared by the poster and the threads. `busy` holds the keys whose task is running now, and mu
  // guards everything else here.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::set<std::uint64_t> busy;
    bool stopping = false;
  };

  // Takes the oldest task whose key is not busy. With tasks (7, A), (7, B), (9, C) and two
  // threads, the first takes A, the second passes over B and takes C, and B becomes available once
  // A is done.
  static void Run(State& st) {
    std::unique_lock lk(st.mu);
    for (;;) {
      // Set anew in each round, because the deque may have changed while the lock was released and
      // an old iterator would no longer be valid.
      auto it = st.tasks.end();
      st.cv.wait(lk, [&] {
        it = std::find_if(st.tasks.begin(), st.tasks.end(), [&](const Task& t) { return !st.busy.contains(t.key); });
        // While stopping, a thread that finds only tasks with busy keys keeps waiting, so queued
        // notifications are still delivered before the threads end.
        return it != st.tasks.end() || (st.stopping && st.tasks.empty());
      });
      if (it == st.tasks.end()) return;
      Task t = std::move(*it);
      st.tasks.erase(it);
      // Marked before the lock is released; otherwise another thread could start the next task of
      // this connection alongside this one.
      st.busy.insert(t.key);
      lk.unlock();
      try {
        t.fn();
      } catch (...) {
        // A callback's failure is its own; the host goes on.
      }
      lk.lock();
      st.busy.erase(t.key);
      // The end of this task may release one that other threads passed over, and stopping threads
      // must look again at whether the queue is empty.
      st.cv.notify_all();
    }
  }

  std::shared_ptr<State> st_;
};

// The registered notification callbacks and those running. A callback runs
// only while its registration stands; StopNotify and Close wait for those
// in flight (on other threads) and none runs afterwards.
class Notifiees {
 public:
  using Func = Host::NotifyFunc;

  // Once closed, a handle is still given out but nothing is stored under it, so removing it later
  // is harmless. Handles count up from 1 and are not reused.
  std::uint64_t Add(Func connected, Func disconnected) {
    std::lock_guard lk(mu_);
    auto h = next_++;
    if (!closed_) fns_[h] = {std::move(connected), std::move(disconnected)};
    return h;
  }

  // Handles registered for the event, to be delivered later by Deliver.
  std::vector<std::uint64_t> Handles(bool connected) {
    // Taken when the event happens, so a callback registered between the event and its delivery
    // does not hear of an event from before its time.
    std::lock_guard lk(mu_);
    std::vector<std::uint64_t> out;
    for (const auto& [h, f] : fns_)
      if (connected ? bool(f.first) : bool(f.second)) out.push_back(h);
    return out;
  }

  void Deliver(const std::vector<std::uint64_t>& handles, bool connected, const ConnectionInfo& info) {
    for (auto h : handles) {
      Func fn;
      {
        std::lock_guard lk(mu_);
        auto it = fns_.find(h);
        // Looked up again at delivery, since the registration may have been removed while the task
        // was queued.
        if (closed_ || it == fns_.end()) continue;
        // The copy lets the callback run without the lock, and lets it remove its own registration
        // without destroying the function being executed.
        fn = connected ? it->second.first : it->second.second;
        // Counted under the same lock as the lookup. Remove therefore either erases the entry
        // before this point, and the callback is skipped, or sees the count and waits.
        ++running_[h];
      }
      // Records on this thread's stack which callback it is inside. Links to an outer record allow
      // for a delivery nested in another one.
      Current cur{this, h, tl_current};
      tl_current = &cur;
      try {
        fn(info);
      } catch (...) {
        // A callback's failure is its own; the host goes on.
      }
      tl_current = cur.outer;
      {
        std::lock_guard lk(mu_);
        if (--running_[h] == 0) running_.erase(h);
      }
      cv_.notify_all();
    }
  }

  // Removes one registration and waits until its callbacks in flight are
  // done (except one this thread is inside: it returns after this call).
  void Remove(std::uint64_t h) {
    std::unique_lock lk(mu_);
    fns_.erase(h);
    // If handle 3 is running on two threads and one of them is the caller, Running is 2 and Mine
    // is 1, so this waits for the other thread. Waiting for 0 would make a callback that removes
    // itself wait for its own return.
    cv_.wait(lk, [&] { return Running(h) <= Mine(h); });
  }

  // Removes every registration, refuses new ones and, when asked to, waits
  // as Remove.
  void Close(bool wait) {
    std::unique_lock lk(mu_);
    closed_ = true;
    fns_.clear();
    if (!wait) return;
    // The same rule summed over all handles: only calls made on other threads are waited for.
    cv_.wait(lk, [&] {
      std::size_t total = 0, mine = 0;
      for (const auto& [h, n] : running_) {
        total += n;
        mine += Mine(h);
      }
      return total <= mine;
    });
  }

 private:
  // A node lives in the stack frame of Deliver, so the list has to be unwound there before that
  // frame ends.
  struct Current {
    const Notifiees* owner;
    std::uint64_t handle;
    Current* outer;
  };
  static thread_local Current* tl_current;

  std::size_t Running(std::uint64_t h) const {
    auto it = running_.find(h);
    return it == running_.end() ? 0 : it->second;
  }
  std::size_t Mine(std::uint64_t h) const {
    std::size_t n = 0;
    // The owner is compared as well, because the thread may be inside a callback of another host
    // that uses the same handle number.
    for (auto* c = tl_current; c; c = c->outer)
      if (c->owner == this && c->handle == h) ++n;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // The first function of a pair is for connecting, the second for disconnecting; either may be
  // empty, and Handles then leaves it out.
  std::map<std::uint64_t, std::pair<Func, Func>> fns_;
  std::map<std::uint64_t, std::size_t> running_;
  std::uint64_t next_ = 1;
  bool closed_ = false;
};

thread_local Notifiees::Current* Notifiees::tl_current = nullptr;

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
    // The stream is open before a protocol is agreed, so a failed negotiation has to reset it.
    auto sel = co_await SelectProtocol(**ys, protocols);
    if (!sel) {
      (*ys)->Reset();
      co_return Fail(sel.error());
    }
    // The stream shares the connection info, which therefore stays valid for a handler even after
    // the connection has left the host's table.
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

// The source address of an inbound connection without its port.
std::string SourceIp(const TcpStream& s) {
  std::string a = s.RemoteAddress();
  // Searches from the end, so only the port is cut off and the colons within an IPv6 address stay.
  // Text without a colon is used whole.
  if (auto colon = a.rfind(':'); colon != std::string::npos) a.resize(colon);
  return a;
}

class HostImpl final : public Host, public std::enable_shared_from_this<HostImpl> {
 public:
  // Members are built in the order they are declared, not as listed here: id_ needs key_, and
  // notifier_ needs opts_, so those two must stay declared first.
  HostImpl(asio::any_io_executor ex, HostOptions opts, Ed25519PrivateKey key)
      : ex_(std::move(ex)),
        opts_(std::move(opts)),
        key_(std::move(key)),
        id_(PeerId::FromPublicKey(key_.PublicKey())),
        notifier_(opts_.notify_threads) {}

  ~HostImpl() override {
    // The weak pointers held by connection callbacks no longer lock at this point, so closing the
    // connections here posts no disconnect notifications.
    CloseAll();
    // No waiting here: the last owner may be a callback's own thread or a
    // network thread that a callback waits on.
    notifiees_->Close(false);
    notifier_.Stop();
  }

  // Inbound handshakes: those running (in total and per source IP) and the
  // connections waiting for a slot, queued per IP and served in turn. A
  // connection's handshake limit counts from its accept, so one that waits
  // too long is closed in the queue (by the sweep) or starts with what is
  // left of its time.
  struct Queued {
    // Owns the socket; destroying the entry is what closes the connection.
    std::unique_ptr<TcpStream> raw;
    std::chrono::steady_clock::time_point deadline;
  };
  // Under its own mutex, which is not held together with the host's mu_. `waiting` is the total
  // length of the queues, and a queue that runs empty is erased, so HandshakeDone can take the
  // front of one without checking.
  struct Handshakes {
    std::mutex mu;
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::map<std::string, std::size_t> running_per_ip;
    std::map<std::string, std::deque<Queued>> queued;
    std::string last_ip;  // the IP served last, for the turns
    // Keeps the sweep to one coroutine at a time.
    bool sweeping = false;
  };

  // Needs weak_from_this, so a shared_ptr must own the host already; this is why the work is not
  // in the constructor. When one address can't be listened on, those already open are closed and
  // the start fails as a whole.
  Result<void> Start() {
    std::weak_ptr<HostImpl> weak = weak_from_this();
    if (opts_.identify) {
      // The host owns its handlers, so a strong pointer captured here would be a cycle that keeps
      // it alive.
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
      // Shared between the accept loop and the host's list, through which CloseAll ends the loop.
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

  void SetExtraAnnouncedAddrs(std::vector<Multiaddr> addrs) override {
    std::lock_guard lk(mu_);
    extra_addrs_ = std::move(addrs);
  }

  std::vector<Multiaddr> AnnouncedAddrs() const override {
    std::lock_guard lk(mu_);
    std::vector<Multiaddr> out = listen_addrs_;
    // Listen addresses come first; an extra one that is already listed is not announced twice.
    for (const auto& a : extra_addrs_)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    return out;
  }

  // ---- connecting ---------------------------------------------------------

  asio::awaitable<Result<ConnectionPtr>> Connect(AddrInfo peer, utils::Context ctx) override {
    // Keeps the host alive across the suspensions below, whatever the caller does with its own
    // pointer.
    auto self = shared_from_this();
    if (peer.id.Empty()) co_return Fail("connect: no peer id");
    if (peer.id == id_) co_return Fail("connect: cannot dial ourselves");
    // An open connection is reused whatever addresses were given, and without looking at ctx.
    if (auto c = NewestConn(peer.id)) co_return c;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail("connect: host is closed");
      // Replaces the addresses known before, and does so ahead of the dial, so NewStream can try
      // them later even when this attempt fails.
      if (!peer.addrs.empty()) addr_book_[peer.id] = peer.addrs;
    }
    if (peer.addrs.empty()) co_return Fail(Error::Format("connect to {}: no addresses", peer.id.ToString()));

    std::vector<Error> errors;
    // Tries the addresses one after another and stops at the first that works. The failures are
    // collected, so that the final error tells what went wrong with each address tried.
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
      // Each TCP connection gets its own strand, on which its handshake, timer and cancellation
      // run one at a time.
      auto strand = asio::any_io_executor(asio::make_strand(ex_));
      auto raw = co_await TcpDial(strand, transport, ctx, opts_.dial_timeout);
      if (!raw) {
        errors.push_back(raw.error());
        continue;
      }
      // Runs SetUp on the connection's strand while this coroutine waits on its own executor.
      auto conn = co_await asio::co_spawn(strand, SetUp(self, std::move(*raw), Direction::kOutbound, peer.id, ctx),
                                          asio::use_awaitable);
      if (conn) co_return *conn;
      errors.push_back(Error::Wrap(conn.error(), addr.ToString()));
    }
    co_return Fail(Error::Wrap(utils::Join(std::move(errors)), fmt::format("failed to dial {}", peer.id.ToString())));
  }

  asio::awaitable<Result<void>> DialProbe(PeerId peer, Multiaddr addr, utils::Context ctx) override {
    auto self = shared_from_this();
    if (peer.Empty() || peer == id_) co_return Fail("dial probe: no peer id, or our own");
    if (closed_.load()) co_return Fail("dial probe: host is closed");
    auto split = addr.SplitP2P();
    const Multiaddr& transport = split.first;
    if (split.second && *split.second != peer)
      co_return Fail(Error::Format("{}: address of another peer", addr.ToString()));
    // Starts as the error for an unsupported address, which stands when neither branch below is
    // taken.
    Result<PeerId> proved = Fail(Error::Format("{}: no transport for this address", addr.ToString()));
    if (IsQuicMultiaddr(transport)) {
      auto sc = co_await QuicDial(ex_, transport, key_, peer, opts_.quic, ctx);
      if (sc) {
        // Closed without Adopt, so the probe shows up neither in Peers nor in a notification, and
        // no stream is accepted on it.
        sc->conn->Close();
        proved = sc->remote_peer;
      } else {
        proved = Fail(sc.error());
      }
    } else if (IsTcpMultiaddr(transport)) {
      auto strand = asio::any_io_executor(asio::make_strand(ex_));
      proved = co_await asio::co_spawn(strand, ProbeTcp(self, strand, transport, peer, ctx), asio::use_awaitable);
    }
    if (!proved) co_return Fail(Error::Wrap(proved.error(), fmt::format("dial probe of {}", addr.ToString())));
    // The handshake checked the id against `peer` already; this keeps the
    // promise even if that ever changed.
    if (*proved != peer) co_return Fail(Error::Format("dial probe of {}: another peer answered", addr.ToString()));
    co_return utils::Ok();
  }

  // Blocks the calling thread until the dial is done. It must not be called from a thread that ex_
  // needs to make progress, or the future is never fulfilled.
  Result<void> ConnectSync(const AddrInfo& peer, const utils::Context& ctx) override {
    auto fut = asio::co_spawn(ex_, Connect(peer, ctx), asio::use_future);
    auto r = fut.get();
    if (!r) return Fail(r.error());
    return utils::Ok();
  }

  // ---- connections ---------------------------------------------------------

  std::vector<PeerId> Peers() const override {
    std::lock_guard lk(mu_);
    // A set, because a peer with several connections is to be listed once.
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
    // Includes connections that are closed but not yet unregistered, unlike Peers and ConnsToPeer.
    for (const auto& [id, c] : conns_) out.push_back(c);
    return out;
  }

  void ClosePeer(const PeerId& peer) override {
    // Works on a copied list, so Close runs without mu_, which Unregister takes.
    for (auto& c : ConnsToPeer(peer)) c->Close();
  }

  std::uint64_t Notify(NotifyFunc connected, NotifyFunc disconnected) override {
    return notifiees_->Add(std::move(connected), std::move(disconnected));
  }

  void StopNotify(std::uint64_t handle) override { notifiees_->Remove(handle); }

  // ---- protocols -----------------------------------------------------------

  void SetStreamHandler(std::string protocol, StreamHandler handler) override {
    std::lock_guard lk(mu_);
    // Replaces an earlier handler for the protocol. Held by shared pointer, so a stream already
    // being served keeps the old handler alive until it returns.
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
    // Uses an open connection if there is one and otherwise dials the addresses last given to
    // Connect. ctx limits the dial, not the opening of the stream at the end.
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

  // Polls every 10 ms until identify has stored an answer. It holds no reference to the host, so
  // the caller must keep that alive until the wait ends.
  asio::awaitable<Result<PeerInfo>> WaitPeerInfo(PeerId peer, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Looked up before the deadline is checked, so a timeout of 0 still returns what is known
      // already.
      if (auto info = GetPeerInfo(peer)) co_return *info;
      if (std::chrono::steady_clock::now() >= deadline)
        co_return Fail(Error::Format("no identify answer from {}", peer.ToString()));
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void Close() override {
    // Registrations end first, so the disconnections that closing causes are
    // not delivered.
    notifiees_->Close(true);
    CloseAll();
  }

 private:
  // A closed connection gives its slot back at once, as it leaves Peers() at
  // once, though its entry is removed a moment later.
  std::size_t InboundCount() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::ranges::count_if(conns_, [](const auto& kv) {
      return kv.second->Info().direction == Direction::kInbound && !kv.second->IsClosed();
    }));
  }

  ConnectionPtr NewestConn(const PeerId& peer) const {
    std::lock_guard lk(mu_);
    // Ids grow with each connection set up, so walking the map backwards meets the latest first. A
    // TCP connection takes its id before the handshake, so latest means the one begun last.
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
      if (it->second->Info().remote_peer == peer && !it->second->IsClosed()) return it->second;
    return nullptr;
  }

  // Can run more than once, as when Close is followed by the destructor. It copies the lists under
  // the lock and closes their members outside it, because closing a connection leads to
  // Unregister, which takes the same mutex.
  void CloseAll() {
    std::vector<std::shared_ptr<TcpListener>> listeners;
    std::vector<std::shared_ptr<QuicListener>> quic_listeners;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    {
      std::lock_guard lk(mu_);
      // Set under mu_, as Register checks it there: a connection finishing its handshake now is
      // either in the copy made below or refused.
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
    // Connections still waiting for a handshake slot are dropped.
    std::map<std::string, std::deque<Queued>> queued;
    {
      std::lock_guard lk(handshakes_.mu);
      // Swapped out so that the sockets are destroyed after the lock is released.
      queued.swap(handshakes_.queued);
      handshakes_.waiting = 0;
    }
  }

  // Holds the host only weakly: a host that is dropped closes its listeners,
  // which ends Accept and with it the loop.
  static asio::awaitable<void> AcceptLoop(std::weak_ptr<HostImpl> weak, std::shared_ptr<TcpListener> l) {
    for (;;) {
      auto s = co_await l->Accept();
      if (!s) co_return;
      // Locked once a connection is there and released at the end of the round, so waiting in
      // Accept does not keep the host alive.
      auto self = weak.lock();
      if (!self) co_return;
      Admit(self, std::move(*s));
    }
  }

  static asio::awaitable<void> QuicAcceptLoop(std::weak_ptr<HostImpl> weak, std::shared_ptr<QuicListener> l) {
    for (;;) {
      auto sc = co_await l->Accept();
      if (!sc) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      // The QUIC handshake is over by now, so there is no queue to join: at the cap the connection
      // is closed.
      if (self->InboundCount() >= self->opts_.max_inbound_connections) {
        sc->conn->Close();
        continue;
      }
      auto id = self->next_conn_id_.fetch_add(1);
      (void)Adopt(self, std::move(*sc), Direction::kInbound, id);
    }
  }

  // Starts the handshake of a new inbound connection, or queues it until a
  // slot is free. Dropping the socket closes it: at the connection cap, or
  // its address holds its share of handshakes already.
  static void Admit(const std::shared_ptr<HostImpl>& self, std::unique_ptr<TcpStream> raw) {
    auto deadline = std::chrono::steady_clock::now() + self->opts_.upgrade_timeout;
    auto ip = SourceIp(*raw);
    // Counted before the handshake lock is taken, so that the two mutexes are not nested; the
    // number may be slightly out of date below.
    auto inbound = self->InboundCount();
    auto& hs = self->handshakes_;
    const auto& o = self->opts_;
    // What one address may hold in running and queued handshakes together. With 8 handshakes per
    // IP and a cap of 200 connections it is max(8, 50) = 50, so one address can't fill the whole
    // queue.
    std::size_t per_ip_share = std::max(o.max_handshakes_per_ip, o.max_inbound_connections / 4);
    bool start_sweep = false;
    {
      std::lock_guard lk(hs.mu);
      // Established, running and waiting connections all count towards the cap, so the queue can't
      // grow past what could be accepted.
      if (self->closed_.load() || inbound + hs.running + hs.waiting >= o.max_inbound_connections) return;
      auto& running_here = hs.running_per_ip[ip];
      auto qit = hs.queued.find(ip);
      std::size_t queued_here = qit == hs.queued.end() ? 0 : qit->second.size();
      if (running_here + queued_here >= per_ip_share) {
        // The lookup above created an entry if there was none; a refused address must not leave it
        // behind.
        if (running_here == 0) hs.running_per_ip.erase(ip);
        return;
      }
      if (hs.running >= o.max_handshakes || running_here >= o.max_handshakes_per_ip) {
        hs.queued[ip].push_back(Queued{std::move(raw), deadline});
        ++hs.waiting;
        start_sweep = !hs.sweeping;
        hs.sweeping = true;
      } else {
        // The slot is taken here, under the lock that checked for it, and given back by
        // HandshakeDone.
        ++hs.running;
        ++running_here;
      }
    }
    // Outside the lock: the sweep may start on this thread at once.
    if (start_sweep) {
      asio::co_spawn(self->ex_, SweepQueued(self), asio::detached);
      return;
    }
    // Empty when the connection was moved into the queue while a sweep was already running.
    if (!raw) return;
    // Fetched first, because the next statement moves raw away and the order in which its
    // arguments are evaluated is not fixed.
    auto ex = raw->GetExecutor();
    asio::co_spawn(ex, SetUpInbound(self, std::move(raw), std::move(ip), deadline), asio::detached);
  }

  // Closes queued connections whose handshake limit has passed; runs while
  // any wait. Holds the host only weakly.
  static asio::awaitable<void> SweepQueued(std::weak_ptr<HostImpl> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::vector<std::unique_ptr<TcpStream>> expired;  // closed outside the lock
      std::chrono::steady_clock::time_point next{};
      {
        // Declared before the lock guard and so released after it. If this is the last owner, the
        // destructor runs CloseAll, which takes the same mutex. The enclosing block also makes
        // sure the host is not held during the wait below.
        auto self = weak.lock();
        if (!self) co_return;
        auto& hs = self->handshakes_;
        std::lock_guard lk(hs.mu);
        auto now = std::chrono::steady_clock::now();
        bool any = false;
        for (auto it = hs.queued.begin(); it != hs.queued.end();) {
          // Each address's queue is in accept order, so oldest first.
          auto& q = it->second;
          while (!q.empty() && q.front().deadline <= now) {
            expired.push_back(std::move(q.front().raw));
            q.pop_front();
            --hs.waiting;
          }
          if (q.empty()) {
            it = hs.queued.erase(it);
            continue;
          }
          // The earliest deadline over all queues decides when to wake next.
          if (!any || q.front().deadline < next) next = q.front().deadline;
          any = true;
          ++it;
        }
        if (!any) {
          // Cleared under the lock where Admit sets it, so a connection queued afterwards starts a
          // new sweep instead of relying on this one.
          hs.sweeping = false;
          co_return;
        }
      }
      // Closes the expired sockets before the sleep; left in the vector, they would stay open
      // until the next round.
      expired.clear();
      timer.expires_at(next);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // A handshake from ip ended: hands its slot to the next waiting
  // connection, taking the addresses in turn.
  static void HandshakeDone(const std::shared_ptr<HostImpl>& self, const std::string& ip) {
    auto& hs = self->handshakes_;
    const auto& o = self->opts_;
    struct Start {
      std::unique_ptr<TcpStream> raw;
      std::string ip;
      std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Start> start;
    std::vector<std::unique_ptr<TcpStream>> expired;  // closed outside the lock
    {
      std::lock_guard lk(hs.mu);
      --hs.running;
      if (auto it = hs.running_per_ip.find(ip); it != hs.running_per_ip.end() && --it->second == 0)
        hs.running_per_ip.erase(it);
      auto now = std::chrono::steady_clock::now();
      while (hs.running < o.max_handshakes && hs.waiting > 0) {
        // Starts at the address after the one served last and wraps round. With queues for A, B
        // and C and last_ip B, the order is C, A, B. This also works when the queue of last_ip is
        // gone, as upper_bound needs no exact match.
        auto it = hs.queued.upper_bound(hs.last_ip);
        bool found = false;
        for (std::size_t n = 0; n < hs.queued.size(); ++n, ++it) {
          if (it == hs.queued.end()) it = hs.queued.begin();
          auto& running_here = hs.running_per_ip[it->first];
          if (running_here < o.max_handshakes_per_ip) {
            found = true;
            break;
          }
          // Zero at this point means the limit per IP is itself 0; the entry just created is
          // removed again.
          if (running_here == 0) hs.running_per_ip.erase(it->first);
        }
        // Each waiting address is at its own limit. They stay queued until one of their handshakes
        // ends and this runs again.
        if (!found) break;
        auto next = std::move(it->second.front());
        it->second.pop_front();
        --hs.waiting;
        hs.last_ip = it->first;
        // An expired connection takes no slot, so the loop goes on to look for another one.
        if (next.deadline <= now) {
          expired.push_back(std::move(next.raw));
        } else {
          ++hs.running;
          ++hs.running_per_ip[it->first];
          start.push_back(Start{std::move(next.raw), it->first, next.deadline});
        }
        // Erased last, because the lines above still read the address from this entry.
        if (it->second.empty()) hs.queued.erase(it);
      }
    }
    expired.clear();
    for (auto& [raw, from, deadline] : start) {
      // The slot was counted under the lock above but no SetUpInbound will run to give it back, so
      // that is done here.
      if (self->closed_.load()) {
        // Closing: nothing more is set up; free the slot again.
        raw.reset();
        std::lock_guard lk(hs.mu);
        --hs.running;
        if (auto it = hs.running_per_ip.find(from); it != hs.running_per_ip.end() && --it->second == 0)
          hs.running_per_ip.erase(it);
        continue;
      }
      auto ex = raw->GetExecutor();
      asio::co_spawn(ex, SetUpInbound(self, std::move(raw), std::move(from), deadline), asio::detached);
    }
  }

  static asio::awaitable<void> SetUpInbound(std::shared_ptr<HostImpl> self, std::unique_ptr<TcpStream> raw,
                                            std::string ip, std::chrono::steady_clock::time_point deadline) {
    auto r = co_await SetUp(self, std::move(raw), Direction::kInbound, std::nullopt, utils::Context(), deadline);
    (void)r;  // an inbound connection that fails its handshake is simply gone
    // Reached after success and failure alike, since SetUp returns its errors; a slot not handed
    // back would be lost to later connections.
    HandshakeDone(self, ip);
  }

  // Upgrades a raw connection and registers it. Runs on the connection's
  // strand (the raw socket's executor). The handshakes end at `deadline`,
  // or upgrade_timeout from now.
  static asio::awaitable<Result<ConnectionPtr>> SetUp(
      std::shared_ptr<HostImpl> self, std::unique_ptr<TcpStream> raw, Direction dir, std::optional<PeerId> expected,
      utils::Context ctx, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    auto strand = raw->GetExecutor();
    auto info = std::make_shared<ConnectionInfo>();
    // Taken before the handshake and passed on to Adopt, so an attempt that fails leaves a gap in
    // the ids.
    info->id = self->next_conn_id_.fetch_add(1);
    info->direction = dir;
    info->local_peer = self->id_;
    info->local_addr = raw->LocalMultiaddr();
    info->remote_addr = raw->RemoteMultiaddr();
    info->transport = std::string(kTcpTransportName);

    // The handshakes get a time limit, and an outbound one ends with ctx.
    struct Guard {
      // Shared by this coroutine and the two callbacks. They run on the strand, so plain bools are
      // enough. `active` tells a callback that comes late that the handshake is over.
      bool active = true;
      bool timed_out = false;
      bool canceled = false;
    };
    auto guard = std::make_shared<Guard>();
    // Taken while we still own the socket, as the upgrade moves it away.
    auto abort = raw->AbortHandle();
    asio::steady_timer timer(strand);
    if (deadline) {
      timer.expires_at(*deadline);
    } else {
      timer.expires_after(self->opts_.upgrade_timeout);
    }
    timer.async_wait([guard, abort](boost::system::error_code ec) {
      // Cancelling the timer does not recall a handler that has already been queued without an
      // error, hence the second check.
      if (ec || !guard->active) return;
      guard->timed_out = true;
      abort();
    });
    auto reg = ctx.OnDone([guard, abort, strand] {
      // The context may end on another thread, so the work is posted to the strand instead of
      // touching the guard directly.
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
      // Aborting the socket makes the upgrade fail with some I/O error; the flags recover the real
      // reason.
      if (guard->timed_out) co_return Fail(Error::Wrap(up.error(), "handshake timed out"));
      if (guard->canceled) co_return Fail(Error::Wrap(ctx.Cause(), "handshake"));
      co_return Fail(up.error());
    }
    SecuredConn sc;
    sc.conn = MuxedYamux(up->session);
    sc.remote_peer = up->remote_peer;
    sc.remote_key = up->remote_key;
    // From the info filled in earlier, since the raw socket has been moved away. Adopt builds the
    // info that the connection finally keeps.
    sc.local_addr = info->local_addr;
    sc.remote_addr = info->remote_addr;
    sc.security = up->security;
    sc.muxer = up->muxer;
    sc.transport = info->transport;
    co_return Adopt(self, std::move(sc), dir, info->id);
  }

  // DialProbe over TCP: connects and runs the security and muxer handshakes
  // within the dial and upgrade time limits (or until ctx ends), then closes
  // the session at once. Nothing is registered. Runs on `strand`.
  static asio::awaitable<Result<PeerId>> ProbeTcp(std::shared_ptr<HostImpl> self, asio::any_io_executor strand,
                                                  Multiaddr addr, PeerId peer, utils::Context ctx) {
    // Two limits apply in turn: dial_timeout for connecting, then upgrade_timeout for the
    // handshakes. With 5 s and 10 s a probe may take up to 15 s, unless ctx ends it sooner.
    auto raw = co_await TcpDial(strand, addr, ctx, self->opts_.dial_timeout);
    if (!raw) co_return Fail(raw.error());
    // Aborting the socket ends the handshake; the handle is harmless once
    // the socket is gone.
    auto abort = (*raw)->AbortHandle();
    asio::steady_timer timer(strand);
    timer.expires_after(self->opts_.upgrade_timeout);
    timer.async_wait([abort](boost::system::error_code ec) {
      if (!ec) abort();
    });
    auto reg = ctx.OnDone([abort, strand] { asio::post(strand, abort); });
    UpgradeOptions uo;
    uo.expected_remote = peer;
    uo.yamux = self->opts_.yamux;
    auto up = co_await UpgradeOutbound(std::move(*raw), self->key_, uo);
    timer.cancel();
    reg.Reset();
    if (!up) {
      if (ctx.Done()) co_return Fail(Error::Wrap(ctx.Cause(), "handshake"));
      co_return Fail(up.error());
    }
    up->session->Close();
    co_return up->remote_peer;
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
    // Comes before OnClose is set, so Unregister finds the entry, and the disconnect notification
    // is queued after the connect one under the same key.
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
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      conns_[conn->Info().id] = conn;
    }
    auto info = conn->SharedInfo();
    auto handles = notifiees_->Handles(true);
    // The task holds the notifiees and the info but not the host, so a queued notification neither
    // keeps the host alive nor depends on it.
    if (!handles.empty())
      notifier_.Post(info->id, [n = notifiees_, handles, info] { n->Deliver(handles, true, *info); });
    return true;
  }

  void Unregister(std::uint64_t id) {
    std::shared_ptr<const ConnectionInfo> info;
    {
      std::lock_guard lk(mu_);
      auto it = conns_.find(id);
      // A connection already removed is ignored, so its disconnection is reported at most once.
      if (it == conns_.end()) return;
      info = it->second->SharedInfo();
      conns_.erase(it);
    }
    auto handles = notifiees_->Handles(false);
    if (!handles.empty())
      notifier_.Post(id, [n = notifiees_, handles, info] { n->Deliver(handles, false, *info); });
  }

  static asio::awaitable<void> StreamAcceptLoop(std::weak_ptr<HostImpl> weak, std::shared_ptr<ConnImpl> conn) {
    for (;;) {
      auto s = co_await conn->Session().AcceptStream();
      if (!s) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      auto ex = (*s)->GetExecutor();
      // A coroutine per stream, so a slow handler or negotiation does not hold up the next stream.
      asio::co_spawn(ex, HandleInbound(std::move(self), conn, std::move(*s)), asio::detached);
    }
  }

  static asio::awaitable<void> HandleInbound(std::shared_ptr<HostImpl> self, std::shared_ptr<ConnImpl> conn,
                                             utils::ByteStreamPtr ys) {
    ListenerOptions lo;
    std::weak_ptr<HostImpl> weak = self;
    // Asks the live table while the protocol is negotiated; the listing below is a snapshot from
    // the start.
    lo.supported = [weak](std::string_view p) {
      auto s = weak.lock();
      if (!s) return false;
      std::lock_guard lk(s->mu_);
      return s->handlers_.find(p) != s->handlers_.end();
    };
    lo.listing = self->Protocols();
    StreamDeadline deadline(*ys, self->opts_.negotiate_timeout);
    auto proto = co_await HandleProtocolSelection(*ys, lo);
    // The limit covers the negotiation only and must not cut off the handler, which may run for
    // long.
    deadline.Cancel();
    if (!proto) {
      ys->Reset();
      co_return;
    }
    std::shared_ptr<StreamHandler> h;
    {
      std::lock_guard lk(self->mu_);
      // Looked up again, because the handler may have been removed since the protocol was agreed.
      // The copied pointer keeps it alive while it runs.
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
    // This and Protocols lock mu_, which is not recursive, so the function must be called without
    // it.
    for (const auto& a : AnnouncedAddrs()) m.listen_addrs.push_back(a.Bytes());
    // Tells the peer from which address we see it, which may differ from what it knows behind a
    // NAT.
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
      // The connection may be gone by now; Store then updates just the table by peer.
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
    // A push that can't be turned into valid info leaves what was stored before untouched.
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
    // Kept twice: per connection and per peer, where the latest answer from whichever connection
    // wins. The connection's own mutex is released before mu_ is taken.
    if (conn) conn->SetIdentified(info);
    std::lock_guard lk(mu_);
    peer_info_[peer] = std::move(info);
  }

  asio::any_io_executor ex_;
  HostOptions opts_;
  Ed25519PrivateKey key_;
  PeerId id_;
  Notifier notifier_;
  // Shared, because queued deliveries on the notifier threads may outlive the host.
  std::shared_ptr<Notifiees> notifiees_ = std::make_shared<Notifiees>();
  Handshakes handshakes_;

  // Guards the tables and address lists below. closed_ is written under it too, but is atomic so
  // that it can be read without the lock.
  mutable std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::map<std::uint64_t, std::shared_ptr<ConnImpl>> conns_;
  // The transparent comparison allows lookups by string_view without building a string.
  std::map<std::string, std::shared_ptr<StreamHandler>, std::less<>> handlers_;
  std::map<PeerId, std::vector<Multiaddr>> addr_book_;
  std::map<PeerId, PeerInfo> peer_info_;
  std::vector<std::shared_ptr<TcpListener>> listeners_;
  std::vector<std::shared_ptr<QuicListener>> quic_listeners_;
  std::vector<Multiaddr> listen_addrs_;
  std::vector<Multiaddr> extra_addrs_;  // announced only (NAT mappings)
  std::atomic<std::uint64_t> next_conn_id_{1};
};

}  // namespace

Result<std::shared_ptr<Host>> Host::Create(asio::any_io_executor ex, HostOptions opts) {
  // Without a given identity a new key is made, so the peer id differs from one start to the next.
  auto key = opts.identity ? Result<Ed25519PrivateKey>(*opts.identity) : Ed25519PrivateKey::Generate();
  if (!key) return Fail(Error::Wrap(key.error(), "host identity"));
  auto host = std::make_shared<HostImpl>(std::move(ex), std::move(opts), std::move(*key));
  // Start comes after make_shared because it takes weak pointers to the host. On failure the only
  // strong pointer goes out of scope here and the host is destroyed.
  if (auto r = host->Start(); !r) return Fail(r.error());
  return host;
}

}  // namespace norvane::p2p
