// The streams: each libp2p stream is one bidirectional QUIC stream whose
// bytes wait here until they are read (receiving) or acknowledged
// (sending); reading them gives the peer its credit back.

#include <algorithm>
#include <boost/asio/dispatch.hpp>

#include "p2p/quic/quic_internal.hpp"

namespace norvane::p2p::quic {

namespace {

// A thin handle gives each stream the ByteStream interface, while its buffers and flags sit in a
// shared QStream that is touched on the connection's strand. Each I/O call hops there through
// OnStrand and runs the matching QuicConn method; reset and destruction are dispatched without
// waiting. Writes append to the send queue, mark the stream pending and schedule a flush. Reads
// drain received chunks and return flow-control credit. Blocked calls sleep on a signal and check
// every condition again on waking.
class QuicStream final : public utils::ByteStream {
 public:
  QuicStream(std::shared_ptr<QuicConn> c, QStreamPtr st) : c_(std::move(c)), st_(std::move(st)) {}
  ~QuicStream() override {
    // The captures keep the connection and stream state alive until Release has run, since this
    // object may be gone by then.
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_] { c->Release(*st); });
  }

  // Only the span is captured, not the bytes, so the caller's buffer must stay valid until the
  // read completes.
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

}  // namespace

// Nothing is sent here: the peer learns of the stream from its first data or FIN. When the peer's
// stream limit is reached, the call waits and tries again.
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
    // Checked before the queue is used, so streams still queued when the connection closes are not
    // handed out.
    if (self->closed_) co_return Fail(self->ClosedError());
    auto st = self->accept_q_.front();
    self->accept_q_.pop_front();
    co_return utils::ByteStreamPtr(std::make_unique<QuicStream>(self, st));
  };
  co_return co_await OnStrand<Result<utils::ByteStreamPtr>>(std::move(fn));
}

void QuicConn::Consumed(QStream& st, std::size_t n) {
  if (n == 0 || closed_) return;
  // ngtcp2 no longer knows a closed stream, but its bytes still counted against the connection's
  // window, which is extended either way.
  if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ScheduleFlush();
}

asio::awaitable<Result<std::size_t>> QuicConn::Read(QStreamPtr st, std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  // Buffered bytes are delivered before any end or error is reported. A FIN is tested before
  // closure, so a fully received stream still ends with 0 after the connection closes.
  while (st->recv_bytes == 0) {
    if (st->reset_recv || st->local_reset) co_return Fail("quic: stream reset");
    if (st->fin_recv) co_return std::size_t{0};
    if (closed_) co_return Fail(ClosedError());
    if (st->closed) co_return Fail("quic: stream closed");
    co_await st->read_sig.Wait();
  }
  std::size_t got = 0;
  // With a 10-byte buffer and chunks of 6 and 8, this takes 6, drops that chunk, then takes 4 and
  // leaves the offset at 4; 10 bytes are credited.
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

// Success means the bytes were copied into the queue, not that the peer has them.
asio::awaitable<Result<void>> QuicConn::Write(QStreamPtr st, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    for (;;) {
      if (st->local_reset) co_return Fail("quic: stream reset");
      if (st->stop_recv) co_return Fail("quic: stream reset by the peer");
      if (st->fin_wanted) co_return Fail("quic: write after close");
      if (closed_) co_return Fail(ClosedError());
      if (st->closed) co_return Fail("quic: stream closed");
      // Leaving the loop here guarantees at least one byte of room, so the subtraction below
      // cannot wrap.
      if (st->queued - st->acked < opts_.max_send_buffer) break;
      co_await st->write_sig.Wait();
    }
    std::size_t room = opts_.max_send_buffer - static_cast<std::size_t>(st->queued - st->acked);
    // With a 1024 KiB limit and 900 KiB unacknowledged, a 300 KiB write queues 124 KiB, then waits
    // for acknowledgements.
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
  // Closing twice succeeds, even if the connection has closed since.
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
  // Unread bytes still hold connection credit; without returning it, the other streams would
  // slowly run out of window.
  if (st.recv_bytes > 0 && !closed_) ngtcp2_conn_extend_max_offset(conn_, st.recv_bytes);
  st.recv.clear();
  st.recv_bytes = 0;
  // Waiting reads and writes wake, see local_reset and fail.
  st.read_sig.Notify();
  st.write_sig.Notify();
  ScheduleFlush();
}

void QuicConn::Release(QStream& st) {
  if (st.released) return;
  st.released = true;
  if (closed_ || st.closed) return;
  // Dropping a stream without CloseWrite resets it, so the peer cannot mistake truncated data for
  // a complete stream.
  if (!st.fin_wanted && !st.local_reset) {
    ResetNow(st);
    return;
  }
  // After an earlier reset this count is already zero, so nothing is credited twice.
  if (st.recv_bytes > 0) ngtcp2_conn_extend_max_offset(conn_, st.recv_bytes);
  st.recv.clear();
  st.recv_bytes = 0;
  // Half-closed and dropped: the FIN stays, and whatever still arrives is
  // credited and dropped (a STOP_SENDING here would make the peer reset a
  // stream it may be closing in order).
  ScheduleFlush();
}

}  // namespace norvane::p2p::quic
