// The connection: ngtcp2 driven from the endpoint's strand by its three
// ways in (a datagram arrived, the timer fired, a stream has something to
// send), the callbacks that are ngtcp2's way back, the write path and the
// one close path.

#include <algorithm>
#include <boost/asio/post.hpp>

#include "p2p/quic/quic_internal.hpp"

namespace norvane::p2p::quic {

namespace {

// Packets written in one go before the pacer is asked again.
constexpr std::size_t kMaxPacketsPerFlush = 64;

// Stateless-reset tokens are derived from this, so it is random per process.
const std::array<std::uint8_t, 32>& ResetSecret() {
  static const std::array<std::uint8_t, 32> secret = RandomSecret();
  return secret;
}

}  // namespace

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

}  // namespace norvane::p2p::quic
