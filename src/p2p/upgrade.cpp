/*
 * Turns a raw byte stream into an authenticated, multiplexed connection. Both directions share one
 * coroutine, Upgrade, which agrees on Noise, runs the handshake, agrees on Yamux inside the
 * encrypted stream and starts the session. A deadline covers all these steps by resetting the raw
 * stream, which makes the pending operation fail.
 */
#include "p2p/upgrade.hpp"

#include <boost/asio/steady_timer.hpp>

#include "p2p/multistream.hpp"
#include "p2p/noise.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

namespace {

// Resets the raw connection when the upgrade takes too long, which fails
// whatever read or write the upgrade is waiting on.
class UpgradeDeadline {
 public:
  // A timeout of zero or less arms no timer, so the upgrade may then wait without limit. The
  // handler captures the shared state and not `this`, because it can run after this object is
  // gone.
  UpgradeDeadline(utils::ByteStream& raw, std::chrono::milliseconds timeout)
      : state_(std::make_shared<State>(State{&raw, false})), timer_(raw.GetExecutor()) {
    if (timeout.count() <= 0) return;
    timer_.expires_after(timeout);
    timer_.async_wait([st = state_](const boost::system::error_code& ec) {
      // A handler already queued when the upgrade ended still runs: the
      // cleared pointer tells it the connection is gone or handed over.
      if (ec || !st->raw) return;
      st->expired = true;
      st->raw->Reset();
    });
  }
  // The pointer is cleared first because cancel() cannot recall a handler that is already queued.
  ~UpgradeDeadline() {
    state_->raw = nullptr;
    timer_.cancel();
  }
  // After a reset the waiting step reports only a broken connection; the flag lets the error name
  // the real cause.
  Error Decorate(Error e) const {
    if (state_->expired) return Error::Wrap(std::move(e), "connection upgrade timed out");
    return e;
  }

 private:
  struct State {
    utils::ByteStream* raw;
    bool expired;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// The identity is held by reference and must outlive the whole upgrade. Moving raw along hands
// over ownership but leaves the stream object where it is, so the deadline's pointer stays valid
// while the upper layers use it.
asio::awaitable<Result<UpgradedConnection>> Upgrade(utils::ByteStreamPtr raw, const Ed25519PrivateKey& identity,
                                                    UpgradeOptions opts, bool outbound) {
  // (opts is a copy owned by this frame.)
  UpgradeDeadline deadline(*raw, opts.timeout);
  const std::vector<std::string> noise{std::string(kNoiseProtocolId)};
  const std::vector<std::string> muxer{std::string(kYamuxProtocolId)};

  // (No co_await inside ?: — g++ 12 mishandles the temporaries.)
  Result<std::string> sec;
  // The two ends must take opposite roles: the dialer proposes and the other side answers.
  if (outbound) {
    sec = co_await SelectProtocol(*raw, noise);
  } else {
    sec = co_await HandleProtocolSelection(*raw, noise);
  }
  if (!sec) co_return Fail(deadline.Decorate(Error::Wrap(sec.error(), "negotiating the security protocol")));

  Result<std::unique_ptr<NoiseStream>> secured;
  if (outbound) {
    // Only the dialer can name the peer it expects; the accepting side learns who connected from
    // the handshake.
    secured = co_await NoiseSecureOutbound(std::move(raw), identity, opts.expected_remote);
  } else {
    secured = co_await NoiseSecureInbound(std::move(raw), identity);
  }
  if (!secured) co_return Fail(deadline.Decorate(Error::Wrap(secured.error(), "noise handshake")));

  Result<std::string> mux;
  if (outbound) {
    // Runs over the secured stream, so the choice of multiplexer is encrypted and authenticated.
    mux = co_await SelectProtocol(**secured, muxer);
  } else {
    mux = co_await HandleProtocolSelection(**secured, muxer);
  }
  if (!mux) co_return Fail(deadline.Decorate(Error::Wrap(mux.error(), "negotiating the stream multiplexer")));

  UpgradedConnection out;
  // The peer's id and key are copied out before the session takes ownership of the secured stream
  // below.
  out.remote_peer = (*secured)->RemotePeer();
  out.remote_key = (*secured)->RemoteKey();
  out.security = *sec;
  out.muxer = *mux;
  // The session reports peer ids as its addresses, in place of the socket addresses of the raw
  // stream.
  opts.yamux.local_address = PeerId::FromPublicKey(identity.PublicKey()).ToString();
  opts.yamux.remote_address = out.remote_peer.ToString();
  opts.yamux.network = "libp2p";
  // The outbound flag tells the session which side it is. When the coroutine returns, the deadline
  // is destroyed, so a late timer cannot reset the running session.
  out.session = YamuxSession::Create(std::move(*secured), outbound, std::move(opts.yamux));
  out.session->Start();
  co_return out;
}

}  // namespace

asio::awaitable<Result<UpgradedConnection>> UpgradeOutbound(utils::ByteStreamPtr raw, const Ed25519PrivateKey& identity,
                                                            const UpgradeOptions& opts) {
  co_return co_await Upgrade(std::move(raw), identity, opts, true);
}

asio::awaitable<Result<UpgradedConnection>> UpgradeInbound(utils::ByteStreamPtr raw, const Ed25519PrivateKey& identity,
                                                           const UpgradeOptions& opts) {
  co_return co_await Upgrade(std::move(raw), identity, opts, false);
}

// Runs with default UpgradeOptions, including their timeout.
asio::awaitable<Result<UpgradedConnection>> UpgradeInbound(utils::ByteStreamPtr raw, const Ed25519PrivateKey& identity) {
  const UpgradeOptions opts;
  co_return co_await Upgrade(std::move(raw), identity, opts, false);
}

}  // namespace norvane::p2p
