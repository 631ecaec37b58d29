#include "p2p/yamux.hpp"
#include "p2p/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;
using Clock = std::chrono::steady_clock;

namespace yamux {

void EncodeHeader(const Header& h, std::uint8_t* out) {
  out[0] = h.version;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
}

Result<Header> DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in) {
  Header h;
  h.version = in[0];
  if (h.version != 0) return Fail(Error::Format("yamux: unsupported version {}", h.version));
  if (in[1] > 3) return Fail(Error::Format("yamux: unknown frame type {}", in[1]));
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
  h.stream_id = std::uint32_t(in[4]) << 24 | std::uint32_t(in[5]) << 16 | std::uint32_t(in[6]) << 8 | in[7];
  h.length = std::uint32_t(in[8]) << 24 | std::uint32_t(in[9]) << 16 | std::uint32_t(in[10]) << 8 | in[11];
  bool session_frame = h.type == FrameType::kPing || h.type == FrameType::kGoAway;
  if (session_frame && h.stream_id != 0) return Fail("yamux: ping or go-away on a stream");
  if (!session_frame && h.stream_id == 0) return Fail("yamux: stream frame on stream 0");
  if (h.type == FrameType::kPing && (h.flags & (kSyn | kAck)) == 0) return Fail("yamux: ping without SYN or ACK");
  return h;
}

}  // namespace yamux

namespace {

constexpr std::uint32_t kDefaultWindow = yamux::kInitialWindow;
// Largest data frame we send; frames of different streams interleave at
// this granularity.
constexpr std::size_t kMaxDataFrame = 64 * 1024;
// Outbound streams not yet acknowledged before OpenStream waits.
constexpr std::size_t kMaxAckBacklog = 256;
// RTT assumed until a ping has measured one (and the floor used for window
// growth decisions, which also absorb scheduling delays on the peer).
constexpr auto kMinRtt = std::chrono::milliseconds(2);
// How long a locally closed session waits for the remote to close its side,
// and how long a session ended by an error waits for its last frames (the
// go-away) to be written before the connection is reset.
constexpr auto kCloseLinger = std::chrono::seconds(2);
// Pings from the remote answered by one reply: a reply still waiting for the
// writer answers the latest ping only. A remote that sends this many while
// not reading our replies is flooding us and is disconnected.
constexpr std::size_t kMaxPingsPerReply = 16384;
// Frames we owe the remote (replies to its pings, resets of streams it may
// not open...) beyond the write queue's bound: a remote that makes us queue
// more than this while it does not read is disconnected.
constexpr std::size_t kControlSlack = 1024 * 1024;

using detail::Signal;

// Byte ring that grows on demand (its use is bounded by the stream window).
// Its memory is left uninitialised: only bytes committed to it are read.
class Ring {
 public:
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Reserve(std::size_t extra) {
    if (size_ + extra <= cap_) return;
    std::size_t cap = std::max<std::size_t>({cap_ * 2, size_ + extra, 64 * 1024});
    auto nb = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    Copy(nb.get(), size_);
    buf_ = std::move(nb);
    cap_ = cap;
    head_ = 0;
  }
  // Contiguous free space after the data (call Reserve first).
  std::span<std::uint8_t> WritableSpan() {
    std::size_t tail = (head_ + size_) % cap_;
    std::size_t free = cap_ - size_;
    std::size_t contiguous = tail >= head_ ? cap_ - tail : head_ - tail;
    return {buf_.get() + tail, std::min(free, contiguous)};
  }
  void Commit(std::size_t n) { size_ += n; }
  std::size_t Read(std::uint8_t* out, std::size_t n) {
    n = std::min(n, size_);
    Copy(out, n);
    // head_ is not rewound when the ring empties: the session may be in the
    // middle of filling the space after the data.
    if (n > 0) head_ = (head_ + n) % cap_;
    size_ -= n;
    return n;
  }
  void Clear() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
  }

 private:
  void Copy(std::uint8_t* out, std::size_t n) const {
    if (n == 0) return;
    std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out, buf_.get() + head_, first);
    if (n > first) std::memcpy(out + first, buf_.get(), n - first);
  }
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

Error ClosedError() {
  static const Error e = Error::Kinded("SessionClosed", "yamux: session closed");
  return e;
}
Error ResetError() {
  static const Error e = Error::Kinded("StreamReset", "yamux: stream reset");
  return e;
}

}  // namespace

struct YamuxStream::State {
  State(std::uint32_t id_, const asio::any_io_executor& ex, std::uint32_t window)
      : id(id_), read_signal(ex), write_signal(ex), recv_credit(kDefaultWindow), recv_target(window) {}

  std::uint32_t id;
  Signal read_signal;
  Signal write_signal;
  bool inbound = false;

  // Receive side.
  Ring recv;
  std::uint64_t recv_credit;  // bytes the remote may still send
  std::uint64_t recv_target;  // receive window we aim to grant
  Clock::time_point last_update = Clock::now();
  bool remote_fin = false;

  // Send side.
  std::uint64_t send_window = kDefaultWindow;
  bool local_fin = false;
  bool need_ack = false;  // inbound stream: our first frame carries ACK
  bool acked = true;      // outbound stream: remote acknowledged

  bool reset = false;
  bool filling = false;    // the session is reading a frame into recv
  bool removed = false;    // no longer in the session's table
  bool abandoned = false;  // the user dropped it after half-closing
};

using State = YamuxStream::State;
using StatePtr = std::shared_ptr<State>;

struct YamuxSession::Impl : std::enable_shared_from_this<Impl> {
  Impl(utils::ByteStreamPtr c, bool client_, YamuxConfig cfg_)
      : conn(std::move(c)),
        strand(asio::make_strand(conn->GetExecutor())),
        client(client_),
        cfg(std::move(cfg_)),
        next_id(client_ ? 1 : 2),
        accept_signal(strand),
        writer_signal(strand),
        space_signal(strand),
        backlog_signal(strand),
        closed_signal(strand) {
    cfg.initial_window = std::max(cfg.initial_window, kDefaultWindow);
    cfg.max_window = std::max(cfg.max_window, cfg.initial_window);
  }

  utils::ByteStreamPtr conn;
  asio::any_io_executor strand;
  bool client;
  YamuxConfig cfg;
  std::uint64_t next_id;

  std::unordered_map<std::uint32_t, StatePtr> streams;
  std::deque<StatePtr> accept_queue;
  Signal accept_signal;
  std::size_t inbound_count = 0;
  std::size_t outbound_count = 0;
  std::size_t unacked_outbound = 0;
  std::size_t window_growth = 0;  // sum over streams of (target - initial)

  // Frames waiting for the writer; the writer swaps it with `flushing`.
  std::vector<std::uint8_t> queue;
  std::vector<std::uint8_t> flushing;
  Signal writer_signal;
  Signal space_signal;
  Signal backlog_signal;
  bool writer_running = false;
  // The answer to the remote's latest ping, not yet queued; and how many
  // pings it answers.
  std::optional<std::uint32_t> pong;
  std::size_t pong_pings = 0;
  asio::steady_timer abort_timer{strand};
  asio::steady_timer keepalive_timer{strand};

  bool closed = false;
  // `closed` for readers off the strand (IsClosed).
  std::atomic<bool> closed_seen{false};
  bool graceful = false;     // closed locally: flush, half-close, linger
  bool reader_done = false;
  asio::steady_timer linger_timer{strand};
  bool remote_goaway = false;
  bool local_goaway = false;
  Error close_error;
  Signal closed_signal;
  std::vector<std::function<void(const Error&)>> on_close;

  struct PendingPing {
    std::shared_ptr<asio::steady_timer> timer;
    bool answered = false;
    Clock::time_point sent;
  };
  std::map<std::uint32_t, std::shared_ptr<PendingPing>> pings;
  std::uint32_t next_ping = 1;
  Clock::duration rtt = kMinRtt;

  // ---- frame output ----

  void PushHeader(yamux::FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
    std::uint8_t h[yamux::kHeaderSize];
    yamux::EncodeHeader({0, t, flags, id, len}, h);
    queue.insert(queue.end(), h, h + sizeof h);
    writer_signal.Notify();
  }

  void PushData(std::uint16_t flags, std::uint32_t id, std::span<const std::uint8_t> data) {
    PushHeader(yamux::FrameType::kData, flags, id, static_cast<std::uint32_t>(data.size()));
    queue.insert(queue.end(), data.begin(), data.end());
  }

  std::uint16_t TakeAckFlag(State& st) {
    if (!st.need_ack) return 0;
    st.need_ack = false;
    return yamux::kAck;
  }

  asio::awaitable<void> WriterLoop(std::shared_ptr<Impl> self) {
    while (true) {
      while (queue.empty() && !pong && !closed) co_await writer_signal.Wait();
      if (pong) {
        std::uint8_t h[yamux::kHeaderSize];
        yamux::EncodeHeader({0, yamux::FrameType::kPing, yamux::kAck, 0, *pong}, h);
        queue.insert(queue.end(), h, h + sizeof h);
        pong.reset();
        pong_pings = 0;
      }
      if (queue.empty()) break;  // closed and drained
      flushing.swap(queue);
      space_signal.Notify();
      auto w = co_await conn->WriteAll(flushing);
      flushing.clear();
      if (!w) {
        Shutdown(Error::Wrap(w.error(), "yamux: connection write failed"), false);
        // Nothing more can be written: let go of what was queued at once.
        std::vector<std::uint8_t>().swap(queue);
        std::vector<std::uint8_t>().swap(flushing);
        break;
      }
      if (flushing.capacity() > 2 * cfg.max_write_queue) std::vector<std::uint8_t>().swap(flushing);
    }
    writer_running = false;
    abort_timer.cancel();
    // Everything queued (the go-away included) has been written. On a local
    // close, half-close the connection and give the remote a moment to see
    // the go-away and close its side: closing a socket with unread input
    // sends a TCP reset, which can destroy data still in flight to the peer.
    if (graceful && !reader_done) {
      (void)co_await conn->CloseWrite();
      if (!reader_done) {
        linger_timer.expires_after(kCloseLinger);
        boost::system::error_code ec;
        co_await linger_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    conn->Reset();
    (void)self;
  }

  // ---- lifecycle ----

  void Shutdown(Error cause, bool send_goaway, yamux::GoAwayCode code = yamux::GoAwayCode::kNormal) {
    if (closed) return;
    if (send_goaway && !local_goaway) {
      local_goaway = true;
      PushHeader(yamux::FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(code));
    }
    closed = true;
    closed_seen.store(true, std::memory_order_release);
    graceful = !cause;
    close_error = cause;
    for (auto& [id, st] : streams) {
      st->removed = true;
      st->read_signal.Notify();
      st->write_signal.Notify();
    }
    streams.clear();
    accept_queue.clear();
    accept_signal.Notify();
    space_signal.Notify();
    backlog_signal.Notify();
    writer_signal.Notify();
    for (auto& [id, p] : pings) p->timer->cancel();
    // The keep-alive wait holds the session: without this a dead session and
    // its buffers would stay until the next keep-alive.
    keepalive_timer.cancel();
    closed_signal.Notify();
    if (!writer_running) {
      conn->Reset();
    } else if (cause) {
      // The writer may wait forever on a remote that does not read: give the
      // go-away a moment, then abort the connection.
      abort_timer.expires_after(kCloseLinger);
      abort_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->conn->Reset();
      });
    }
    auto cbs = std::move(on_close);
    on_close.clear();
    for (auto& cb : cbs) cb(cause);
  }

  void Remove(State& st) {
    if (st.removed) return;
    st.removed = true;
    streams.erase(st.id);
    if (st.inbound) {
      --inbound_count;
    } else {
      --outbound_count;
      if (!st.acked) {
        st.acked = true;
        --unacked_outbound;
        backlog_signal.Notify();
      }
    }
    if (st.recv_target > cfg.initial_window) window_growth -= st.recv_target - cfg.initial_window;
  }

  void MaybeRemove(State& st) {
    if (st.reset || (st.local_fin && st.remote_fin)) Remove(st);
  }

  void ResetLocal(State& st) {
    if (st.reset || closed) {
      st.reset = true;
      return;
    }
    st.reset = true;
    if (!st.removed) PushHeader(yamux::FrameType::kWindowUpdate, yamux::kRst | TakeAckFlag(st), st.id, 0);
    if (!st.filling) st.recv.Clear();
    st.read_signal.Notify();
    st.write_signal.Notify();
    Remove(st);
  }

  // ---- flow control ----

  void AfterConsume(State& st) {
    if (st.reset || st.remote_fin || closed) return;
    std::uint64_t buffered = st.recv.Size();
    std::uint64_t pledged = buffered + st.recv_credit;
    if (pledged >= st.recv_target) return;
    std::uint64_t delta = st.recv_target - pledged;
    if (delta < st.recv_target / 2) return;
    auto now = Clock::now();
    // The reader keeps up and the window went by in about a round trip: the
    // window, not the reader, limits this stream; grow it.
    auto epoch = now - st.last_update;
    if (buffered <= st.recv_target / 4 && epoch < 2 * std::max<Clock::duration>(rtt, kMinRtt) &&
        st.recv_target < cfg.max_window) {
      std::uint64_t grown = std::min<std::uint64_t>(st.recv_target * 2, cfg.max_window);
      std::uint64_t extra = grown - st.recv_target;
      if (window_growth + extra <= cfg.max_session_window_growth) {
        window_growth += extra;
        st.recv_target = grown;
        delta += extra;
      }
    }
    st.last_update = now;
    st.recv_credit += delta;
    PushHeader(yamux::FrameType::kWindowUpdate, TakeAckFlag(st), st.id, static_cast<std::uint32_t>(delta));
  }

  // ---- inbound frames ----

  asio::awaitable<Result<void>> ReadExactly(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await conn->ReadSome(buf.subspan(got));
      if (!n) co_return Fail(n.error());
      if (*n == 0) {
        if (got == 0 && buf.size() == yamux::kHeaderSize) co_return Fail(Error());
        co_return Fail("yamux: connection ended inside a frame");
      }
      got += *n;
    }
    co_return utils::Ok();
  }

  asio::awaitable<Result<void>> Discard(std::uint32_t len) {
    std::uint8_t scratch[4096];
    while (len > 0) {
      std::size_t n = std::min<std::size_t>(len, sizeof scratch);
      if (auto r = co_await ReadExactly({scratch, n}); !r) co_return r;
      len -= static_cast<std::uint32_t>(n);
    }
    co_return utils::Ok();
  }

  // Opens the state for a SYN from the remote; nullptr when refused.
  Result<StatePtr> AcceptSyn(std::uint32_t id) {
    bool remote_parity = (id % 2 == 1) == !client;
    if (!remote_parity) return Fail(Error::Format("yamux: remote opened stream {} with our parity", id));
    if (streams.count(id)) return Fail(Error::Format("yamux: duplicate stream {}", id));
    if (local_goaway || inbound_count >= cfg.max_inbound_streams ||
        (cfg.max_accept_backlog > 0 && accept_queue.size() >= cfg.max_accept_backlog)) {
      PushHeader(yamux::FrameType::kWindowUpdate, yamux::kRst, id, 0);
      return StatePtr();
    }
    auto st = std::make_shared<YamuxStream::State>(id, strand, cfg.initial_window);
    st->inbound = true;
    st->need_ack = true;
    streams.emplace(id, st);
    ++inbound_count;
    accept_queue.push_back(st);
    accept_signal.Notify();
    return st;
  }

  asio::awaitable<Result<void>> HandleStreamFrame(const yamux::Header& h) {
    StatePtr st;
    if (h.flags & yamux::kSyn) {
      auto r = AcceptSyn(h.stream_id);
      if (!r) co_return Fail(r.error());
      st = *r;
    } else if (auto it = streams.find(h.stream_id); it != streams.end()) {
      st = it->second;
    }
    if (st && (h.flags & yamux::kAck) && !st->acked) {
      st->acked = true;
      --unacked_outbound;
      backlog_signal.Notify();
    }
    if (h.type == yamux::FrameType::kData) {
      if (!st || st->abandoned) {
        // A stream we closed or refused: its data has no reader. A frame
        // larger than any window we grant is a protocol error.
        if (h.length > cfg.max_window) co_return Fail("yamux: data frame larger than any window");
        if (auto r = co_await Discard(h.length); !r) co_return r;
        if (st && st->abandoned && h.length > 0) ResetLocal(*st);
      } else {
        if (h.length > st->recv_credit || st->remote_fin)
          co_return Fail(Error::Format("yamux: stream {} sent beyond its window", h.stream_id));
        st->recv.Reserve(h.length);
        st->filling = true;
        std::uint32_t left = h.length;
        while (left > 0) {
          auto span = st->recv.WritableSpan();
          std::size_t n = std::min<std::size_t>(left, span.size());
          auto r = co_await ReadExactly(span.first(n));
          if (!r) {
            st->filling = false;
            co_return r;
          }
          st->recv.Commit(n);
          left -= static_cast<std::uint32_t>(n);
        }
        st->filling = false;
        st->recv_credit -= h.length;
        if (h.length > 0) st->read_signal.Notify();
        if (st->reset || st->abandoned) st->recv.Clear();  // dropped while we were reading
      }
    } else if (st) {  // window update
      st->send_window = std::min<std::uint64_t>(st->send_window + h.length, std::uint64_t(1) << 32);
      if (h.length > 0) st->write_signal.Notify();
    }
    if (!st) co_return utils::Ok();
    if (h.flags & yamux::kFin) {
      st->remote_fin = true;
      st->read_signal.Notify();
      if (st->abandoned) st->local_fin = true;
      MaybeRemove(*st);
    }
    if (h.flags & yamux::kRst) {
      st->reset = true;
      st->recv.Clear();
      st->read_signal.Notify();
      st->write_signal.Notify();
      Remove(*st);
    }
    co_return utils::Ok();
  }

  asio::awaitable<void> ReaderLoop(std::shared_ptr<Impl> self) {
    std::uint8_t hdr[yamux::kHeaderSize];
    Error cause;
    bool protocol_error = false;
    while (!closed) {
      auto r = co_await ReadExactly(hdr);
      if (!r) {
        cause = r.error() ? Error::Wrap(r.error(), "yamux: connection read failed")
                          : Error::New("yamux: connection closed by the remote peer");
        break;
      }
      auto h = yamux::DecodeHeader(std::span<const std::uint8_t, yamux::kHeaderSize>(hdr));
      if (!h) {
        cause = h.error();
        protocol_error = true;
        break;
      }
      Result<void> res;
      switch (h->type) {
        case yamux::FrameType::kData:
        case yamux::FrameType::kWindowUpdate:
          res = co_await HandleStreamFrame(*h);
          if (!res && res.error()) protocol_error = true;
          break;
        case yamux::FrameType::kPing:
          if (h->flags & yamux::kSyn) {
            pong = h->length;
            writer_signal.Notify();
            if (++pong_pings > kMaxPingsPerReply) {
              res = Fail("yamux: ping flood (the remote does not read the replies)");
              protocol_error = true;
            }
          } else if (auto it = pings.find(h->length); it != pings.end()) {
            it->second->answered = true;
            rtt = Clock::now() - it->second->sent;
            it->second->timer->cancel();
          }
          break;
        case yamux::FrameType::kGoAway:
          remote_goaway = true;
          backlog_signal.Notify();
          break;
      }
      if (res && queue.size() > cfg.max_write_queue + kControlSlack) {
        res = Fail("yamux: the remote makes us queue frames it does not read");
        protocol_error = true;
      }
      if (!res) {
        cause = res.error() ? res.error() : Error::New("yamux: connection closed by the remote peer");
        break;
      }
    }
    if (protocol_error) {
      Shutdown(cause, true, yamux::GoAwayCode::kProtocolError);
    } else if (!closed) {
      Shutdown(cause, false);
    } else if (graceful) {
      // Closed locally: read on (and drop) until the remote closes, so the
      // writer can close the socket without resetting it.
      co_await DrainUntilEof();
    }
    reader_done = true;
    linger_timer.cancel();
    (void)self;
  }

  asio::awaitable<void> DrainUntilEof() {
    std::vector<std::uint8_t> scratch(16 * 1024);
    while (true) {
      auto n = co_await conn->ReadSome(scratch);
      if (!n || *n == 0) co_return;
    }
  }

  asio::awaitable<void> KeepaliveLoop(std::shared_ptr<Impl> self) {
    while (!closed) {
      keepalive_timer.expires_after(cfg.keepalive_interval);
      boost::system::error_code ec;
      co_await keepalive_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed) break;
      auto r = co_await DoPing();
      if (!r && !closed) Shutdown(Error::Wrap(r.error(), "yamux: keep-alive failed"), true);
    }
    (void)self;
  }

  asio::awaitable<void> InitialPing(std::shared_ptr<Impl> self) {
    (void)co_await DoPing();
    (void)self;
  }

  asio::awaitable<Result<std::chrono::nanoseconds>> DoPing() {
    if (closed) co_return Fail(ClosedError());
    std::uint32_t id = next_ping++;
    auto p = std::make_shared<PendingPing>();
    p->timer = std::make_shared<asio::steady_timer>(strand);
    p->timer->expires_after(cfg.ping_timeout);
    p->sent = Clock::now();
    pings[id] = p;
    PushHeader(yamux::FrameType::kPing, yamux::kSyn, 0, id);
    boost::system::error_code ec;
    co_await p->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pings.erase(id);
    if (p->answered) co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - p->sent);
    if (closed) co_return Fail(ClosedError());
    co_return Fail("yamux: ping timed out");
  }

  // ---- stream operations (on the strand) ----

  asio::awaitable<Result<StatePtr>> Open() {
    while (!closed && !remote_goaway && unacked_outbound >= kMaxAckBacklog) co_await backlog_signal.Wait();
    if (closed) co_return Fail(ClosedError());
    if (remote_goaway) co_return Fail("yamux: the remote peer is going away");
    if (outbound_count >= cfg.max_outbound_streams) co_return Fail("yamux: too many open streams");
    if (next_id > 0xffffffffu) co_return Fail("yamux: stream ids exhausted");
    auto id = static_cast<std::uint32_t>(next_id);
    next_id += 2;
    auto st = std::make_shared<YamuxStream::State>(id, strand, cfg.initial_window);
    st->acked = false;
    ++unacked_outbound;
    ++outbound_count;
    streams.emplace(id, st);
    std::uint32_t extra = static_cast<std::uint32_t>(st->recv_target - kDefaultWindow);
    st->recv_credit += extra;
    PushHeader(yamux::FrameType::kWindowUpdate, yamux::kSyn, id, extra);
    co_return st;
  }

  asio::awaitable<Result<StatePtr>> Accept() {
    while (accept_queue.empty() && !closed) co_await accept_signal.Wait();
    if (closed) co_return Fail(ClosedError());
    auto st = accept_queue.front();
    accept_queue.pop_front();
    if (!st->reset && st->need_ack) {
      std::uint32_t extra = static_cast<std::uint32_t>(st->recv_target - kDefaultWindow);
      st->recv_credit += extra;
      PushHeader(yamux::FrameType::kWindowUpdate, TakeAckFlag(*st), st->id, extra);
    }
    co_return st;
  }

  asio::awaitable<Result<std::size_t>> Read(StatePtr st, std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return std::size_t{0};
    while (st->recv.Empty()) {
      if (st->reset) co_return Fail(ResetError());
      if (st->remote_fin) co_return std::size_t{0};
      if (closed || st->removed) co_return Fail(close_error ? Error::Wrap(close_error, "yamux: session closed") : ClosedError());
      co_await st->read_signal.Wait();
    }
    if (st->reset) co_return Fail(ResetError());
    std::size_t n = st->recv.Read(buf.data(), buf.size());
    AfterConsume(*st);
    co_return n;
  }

  asio::awaitable<Result<void>> Write(StatePtr st, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      while (true) {
        if (st->reset) co_return Fail(ResetError());
        if (st->local_fin) co_return Fail("yamux: write after close");
        if (closed || st->removed) co_return Fail(ClosedError());
        if (st->send_window == 0) {
          co_await st->write_signal.Wait();
        } else if (queue.size() >= cfg.max_write_queue) {
          co_await space_signal.Wait();
        } else {
          break;
        }
      }
      std::size_t n = std::min<std::size_t>({data.size(), st->send_window, kMaxDataFrame});
      PushData(TakeAckFlag(*st), st->id, data.first(n));
      st->send_window -= n;
      data = data.subspan(n);
    }
    co_return utils::Ok();
  }

  Result<void> CloseWriteNow(State& st) {
    if (st.reset) return Fail(ResetError());
    if (st.local_fin) return utils::Ok();
    if (closed || st.removed) return Fail(ClosedError());
    st.local_fin = true;
    PushHeader(yamux::FrameType::kWindowUpdate, yamux::kFin | TakeAckFlag(st), st.id, 0);
    MaybeRemove(st);
    return utils::Ok();
  }

  void Release(State& st) {
    // The user dropped the stream.
    if (st.reset || st.removed) return;
    if (!st.local_fin) {
      ResetLocal(st);
      return;
    }
    st.abandoned = true;
    if (!st.filling) st.recv.Clear();
    if (st.remote_fin) Remove(st);
  }

  // Runs f on the strand; directly when the caller already is there.
  // Callers pass a named lambda: g++ 12 destroys a lambda (or any braced
  // temporary) passed by value inside a co_await expression twice.
  template <typename T, typename F>
  asio::awaitable<T> OnStrand(F f) {
    auto ex = co_await asio::this_coro::executor;
    if (ex == strand) co_return co_await f();
    co_return co_await asio::co_spawn(strand, f(), asio::use_awaitable);
  }
};

// ---------------------------------------------------------------------------

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<State> state)
    : session_(std::move(session)), st_(std::move(state)) {}

YamuxStream::~YamuxStream() {
  auto impl = session_->impl_;
  asio::dispatch(impl->strand, [impl, st = st_] { impl->Release(*st); });
}

asio::awaitable<Result<std::size_t>> YamuxStream::ReadSome(std::span<std::uint8_t> buf) {
  auto impl = session_->impl_;
  auto st = st_;
  auto fn = [impl, st, buf] { return impl->Read(st, buf); };
  co_return co_await impl->OnStrand<Result<std::size_t>>(std::move(fn));
}

asio::awaitable<Result<void>> YamuxStream::WriteAll(std::span<const std::uint8_t> data) {
  auto impl = session_->impl_;
  auto st = st_;
  auto fn = [impl, st, data] { return impl->Write(st, data); };
  co_return co_await impl->OnStrand<Result<void>>(std::move(fn));
}

asio::awaitable<Result<void>> YamuxStream::CloseWrite() {
  auto impl = session_->impl_;
  auto st = st_;
  auto fn = [impl, st]() -> asio::awaitable<Result<void>> { co_return impl->CloseWriteNow(*st); };
  co_return co_await impl->OnStrand<Result<void>>(std::move(fn));
}

void YamuxStream::Reset() {
  auto impl = session_->impl_;
  asio::dispatch(impl->strand, [impl, st = st_] { impl->ResetLocal(*st); });
}

asio::any_io_executor YamuxStream::GetExecutor() { return session_->impl_->strand; }
std::string YamuxStream::LocalAddress() const { return session_->impl_->cfg.local_address; }
std::string YamuxStream::RemoteAddress() const { return session_->impl_->cfg.remote_address; }
std::string YamuxStream::Network() const { return session_->impl_->cfg.network; }
std::uint32_t YamuxStream::StreamId() const { return st_->id; }

// ---------------------------------------------------------------------------

std::shared_ptr<YamuxSession> YamuxSession::Create(utils::ByteStreamPtr conn, bool is_client, YamuxConfig cfg) {
  std::shared_ptr<YamuxSession> s(new YamuxSession());
  s->impl_ = std::make_shared<Impl>(std::move(conn), is_client, std::move(cfg));
  return s;
}

YamuxSession::~YamuxSession() {
  if (!impl_) return;
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl] { impl->Shutdown(Error(), true); });
}

void YamuxSession::Start() {
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl] {
    if (impl->closed || impl->writer_running) return;
    impl->writer_running = true;
    asio::co_spawn(impl->strand, impl->WriterLoop(impl), asio::detached);
    asio::co_spawn(impl->strand, impl->ReaderLoop(impl), asio::detached);
    if (impl->cfg.keepalive_interval.count() > 0)
      asio::co_spawn(impl->strand, impl->KeepaliveLoop(impl), asio::detached);
    // An early ping measures the round trip used for window growth.
    asio::co_spawn(impl->strand, impl->InitialPing(impl), asio::detached);
  });
}

asio::awaitable<Result<YamuxStreamPtr>> YamuxSession::OpenStream() {
  auto impl = impl_;
  auto fn = [impl] { return impl->Open(); };
  auto st = co_await impl->OnStrand<Result<StatePtr>>(std::move(fn));
  if (!st) co_return Fail(st.error());
  co_return std::make_unique<YamuxStream>(shared_from_this(), std::move(*st));
}

asio::awaitable<Result<YamuxStreamPtr>> YamuxSession::AcceptStream() {
  auto impl = impl_;
  auto fn = [impl] { return impl->Accept(); };
  auto st = co_await impl->OnStrand<Result<StatePtr>>(std::move(fn));
  if (!st) co_return Fail(st.error());
  co_return std::make_unique<YamuxStream>(shared_from_this(), std::move(*st));
}

asio::awaitable<Result<std::chrono::nanoseconds>> YamuxSession::Ping() {
  auto impl = impl_;
  auto fn = [impl] { return impl->DoPing(); };
  co_return co_await impl->OnStrand<Result<std::chrono::nanoseconds>>(std::move(fn));
}

void YamuxSession::Close() {
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl] { impl->Shutdown(Error(), true); });
}

asio::awaitable<Error> YamuxSession::WaitClosed() {
  auto impl = impl_;
  auto fn = [impl]() -> asio::awaitable<Error> {
    while (!impl->closed) co_await impl->closed_signal.Wait();
    co_return impl->close_error;
  };
  co_return co_await impl->OnStrand<Error>(std::move(fn));
}

void YamuxSession::OnClose(std::function<void(const Error&)> cb) {
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl, cb = std::move(cb)]() mutable {
    if (impl->closed) {
      cb(impl->close_error);
      return;
    }
    impl->on_close.push_back(std::move(cb));
  });
}

bool YamuxSession::IsClosed() const { return impl_->closed_seen.load(std::memory_order_acquire); }
bool YamuxSession::IsClient() const { return impl_->client; }
std::size_t YamuxSession::NumStreams() const { return impl_->streams.size(); }
asio::any_io_executor YamuxSession::GetExecutor() const { return impl_->strand; }
const YamuxConfig& YamuxSession::Config() const { return impl_->cfg; }
utils::ByteStream& YamuxSession::Connection() { return *impl_->conn; }

}  // namespace norvane::p2p
