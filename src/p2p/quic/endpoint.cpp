// The endpoint: one UDP socket and the connections on it. Datagrams come
// in batches (GRO) and go out in segmented sends (GSO), each is routed to
// its connection by destination id, and on a listener a new client may first
// have to prove its address with a Retry.

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>

#include "p2p/quic/quic_internal.hpp"

namespace norvane::p2p::quic {

namespace {

// Datagrams read in one go before the connections they touched write.
constexpr int kMaxReadBatch = 64;
constexpr std::size_t kMaxUdpPacket = 65536;
// One GSO send: below the largest UDP payload of IPv4 and IPv6, and no more
// segments than older kernels take (UDP_MAX_SEGMENTS).
constexpr std::size_t kMaxGsoBytes = 64 * 1024 - 1024;
constexpr std::size_t kMaxGsoSegments = 64;

// Retry tokens are sealed with this; a token outlives neither the process
// nor kRetryTokenLifetime.
const std::array<std::uint8_t, 32>& RetryTokenSecret() {
  static const std::array<std::uint8_t, 32> secret = RandomSecret();
  return secret;
}
constexpr std::chrono::milliseconds kRetryTokenLifetime{10000};

}  // namespace

Result<void> Endpoint::Bind(const udp::endpoint& at) {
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

void Endpoint::ConnectTo(const udp::endpoint& remote) {
  boost::system::error_code ec;
  sock_.connect(remote, ec);
}

void Endpoint::Send(const std::uint8_t* data, std::size_t n, const udp::endpoint& to) {
  if (closed_) return;
  boost::system::error_code ec;
  // Non-blocking: a full socket buffer drops the packet, which QUIC's
  // loss recovery treats like any other loss.
  sock_.send_to(asio::buffer(data, n), to, 0, ec);
}

void Endpoint::Queue(const std::uint8_t* data, std::size_t n, const udp::endpoint& to) {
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

void Endpoint::SendQueued() {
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

void Endpoint::Forget(QuicConn* c) {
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

void Endpoint::HandshakeDone(QuicConn* c) {
  if (!server_) return;
  auto it = std::find_if(handshaking_.begin(), handshaking_.end(), [c](const auto& p) { return p.get() == c; });
  if (it == handshaking_.end()) return;
  accept_q_.push_back(*it);
  handshaking_.erase(it);
  accept_sig_.Notify();
}

asio::awaitable<Result<std::shared_ptr<QuicConn>>> Endpoint::Accept() {
  while (accept_q_.empty() && !closed_) co_await accept_sig_.Wait();
  if (closed_) co_return Fail("quic: listener closed");
  auto c = accept_q_.front();
  accept_q_.pop_front();
  co_return c;
}

void Endpoint::CloseAll() {
  std::vector<std::shared_ptr<QuicConn>> conns;
  for (auto& [cid, w] : by_cid_)
    if (auto c = w.lock()) conns.push_back(c);
  for (auto& c : handshaking_) conns.push_back(c);
  for (auto& c : conns) c->CloseNow(Error());
  handshaking_.clear();
  accept_q_.clear();
  CloseSocket();
}

void Endpoint::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
  accept_sig_.Notify();
}

asio::awaitable<void> Endpoint::RecvLoop(std::shared_ptr<Endpoint> self) {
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

ssize_t Endpoint::ReceiveOne(std::vector<std::uint8_t>& buf, udp::endpoint& from, std::size_t& seg) {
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

bool Endpoint::SendSegmented() {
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

}  // namespace norvane::p2p::quic
