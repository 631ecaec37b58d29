#pragma once
// The AutoNAT v1 service: a peer asks us to dial it back on the addresses it
// believes public, and we tell it whether that worked. We dial only the IP
// the request came from (PlanDialBack in autonat_message.hpp), on a new
// connection that is closed once its handshake proved the peer's id, within
// rate limits: dial-backs per interval in total and per peer, a bound on
// those running at once and a time limit on each.
//
// Threading: the handler runs on each connection's strand; the limiter is
// shared between them behind a mutex held only for its bookkeeping. The
// service lives as long as the host keeps its handler (or a caller keeps it)
// and holds the host only weakly.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "p2p/autonat_message.hpp"
#include "p2p/host.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace norvane::p2p {

struct AutonatLimits {
  // Dial-backs started per interval, in total and for one peer.
  std::size_t global_per_interval = 30;
  std::size_t per_peer_per_interval = 3;
  std::chrono::steady_clock::duration interval = std::chrono::minutes(1);
  // Dial-backs running at once; a request beyond is refused, not queued.
  std::size_t max_concurrent = 8;
};

// Admission for dial-backs. The counts start afresh every interval (a fixed
// window, begun by the first dial-back after the previous one ended).
class DialBackLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  enum class Verdict { kAdmitted, kBusy, kGlobalLimit, kPeerLimit };

  // clock: steady_clock::now when empty.
  explicit DialBackLimiter(AutonatLimits limits, Clock clock = {});

  // Takes a slot and counts the dial-back when admitted; Release gives the
  // slot back (not the count).
  Verdict TryAcquire(const PeerId& peer);
  void Release();
  std::size_t Running() const;

 private:
  AutonatLimits limits_;
  Clock clock_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::size_t in_window_ = 0;
  std::chrono::steady_clock::time_point window_end_{};
  std::map<PeerId, std::size_t> per_peer_;
};

struct AutonatOptions {
  DialBackPolicy policy;
  AutonatLimits limits;
  // Time limit to read the request.
  std::chrono::milliseconds read_timeout{10000};
  // Time limit for one dial-back, all its addresses together.
  std::chrono::milliseconds dial_timeout{15000};
  // Time limit to write the answer.
  std::chrono::milliseconds write_timeout{10000};
  // For the rate limits; steady_clock::now when empty.
  DialBackLimiter::Clock clock;
};

// A dialler that cannot dial any more (its host is gone): answered with
// E_INTERNAL_ERROR rather than as a failed dial.
const utils::Error& DialerClosedError();

// Dials one address of the peer on a new connection and closes it once the
// handshake is done (Host::DialProbe); an error when the dial or the
// handshake fails or ctx ends.
using DialBackFunc = std::function<boost::asio::awaitable<utils::Result<void>>(PeerId, Multiaddr, utils::Context)>;

class AutonatService : public std::enable_shared_from_this<AutonatService> {
 public:
  AutonatService(DialBackFunc dial, AutonatOptions opts);

  // Answers "/libp2p/autonat/1.0.0" on the host, dialling back through
  // Host::DialProbe. The handler owns the service.
  static std::shared_ptr<AutonatService> Register(const HostPtr& host, AutonatOptions opts);

  // Serves one request stream: read the DIAL, dial back, answer, close.
  boost::asio::awaitable<void> Serve(StreamPtr s);

  const DialBackLimiter& Limiter() const { return limiter_; }

 private:
  boost::asio::awaitable<AutonatMessage> Answer(const AutonatMessage& req, const Stream& s);
  boost::asio::awaitable<AutonatMessage> DialBack(PeerId peer, std::vector<Multiaddr> addrs);
  boost::asio::awaitable<void> WriteAnswer(Stream& s, const AutonatMessage& answer);

  DialBackFunc dial_;
  AutonatOptions opts_;
  DialBackLimiter limiter_;
};

}  // namespace norvane::p2p
