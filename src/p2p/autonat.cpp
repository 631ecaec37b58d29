/*
 * Answers peers that ask to be dialed back, and reports whether a dial got through. Register hooks
 * a service to a host's stream handler; for each stream, Serve reads one request, Answer vets it
 * with PlanDialBack and the limiter, DialBack tries the planned addresses in order, and
 * WriteAnswer sends the reply. The limiter's counters are shared by the service's concurrent
 * requests and guarded by a mutex. Each admitted request must give its slot back once, which
 * SlotRelease takes care of.
 */
#include "p2p/autonat.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/stream_util.hpp"
#include "p2p/varint.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Fail;
using utils::Result;

// The dial function made in Register returns this error and DialBack tests for it, which is how a
// vanished host is told from a failed dial.
const Error& DialerClosedError() {
  static const Error e = Error::Kinded("DialerClosed", "autonat: the host that dials back is closed");
  return e;
}

// ---- limiter ----------------------------------------------------------------

DialBackLimiter::DialBackLimiter(AutonatLimits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Counts a request only when it passes every check, so refusals use up no quota. With a per-peer
// limit of 2, a peer's third request in a window gets kPeerLimit and the counters stay as they
// were.
DialBackLimiter::Verdict DialBackLimiter::TryAcquire(const PeerId& peer) {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  if (running_ >= limits_.max_concurrent) return Verdict::kBusy;
  // A window starts with the first request to get here after the last one ended, not on a fixed
  // grid. running_ is not reset, since older dials may still be going on.
  if (now >= window_end_) {
    window_end_ = now + limits_.interval;
    in_window_ = 0;
    per_peer_.clear();
  }
  if (in_window_ >= limits_.global_per_interval) return Verdict::kGlobalLimit;
  // Comes after the global check, so a request refused there adds no entry to the map.
  auto& mine = per_peer_[peer];
  if (mine >= limits_.per_peer_per_interval) return Verdict::kPeerLimit;
  ++mine;
  ++in_window_;
  ++running_;
  return Verdict::kAdmitted;
}

// Frees only the concurrency slot; the window counts stay spent until the next window. The zero
// check keeps an unmatched call from taking the count below zero.
void DialBackLimiter::Release() {
  std::lock_guard lk(mu_);
  if (running_ > 0) --running_;
}

std::size_t DialBackLimiter::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

// ---- service ------------------------------------------------------------------

namespace {

// What a request stream carried: a message, or the reason we answer
// E_BAD_REQUEST.
struct Request {
  std::optional<AutonatMessage> msg;
  std::string bad;
};

Request Bad(std::string why) { return Request{std::nullopt, std::move(why)}; }

// Reads one length-prefixed message, no larger than kMaxAutonatMessage. An
// error only when there is no one to answer: the stream broke or its time
// ran out.
asio::awaitable<Result<Request>> ReadRequest(Stream& s, std::chrono::milliseconds limit) {
  StreamDeadline deadline(s, limit);
  auto gone = [&deadline](const Error& e) {
    return Fail(Error::Wrap(e, deadline.Expired() ? "autonat: reading the request timed out" : "autonat: reading the request"));
  };
  VarintReader len;
  // The length is read byte by byte so that no part of the body is consumed with it. n tells a
  // stream that ended before sending anything from one cut off inside the length.
  for (std::size_t n = 0;; ++n) {
    std::uint8_t b = 0;
    auto got = co_await s.ReadSome(std::span(&b, 1));
    if (!got) co_return gone(got.error());
    if (*got == 0) co_return Bad(n == 0 ? "empty request" : "truncated message length");
    auto done = len.Push(b);
    if (!done) co_return Bad("malformed message length");
    if (*done) break;
  }
  // Refused before reading on: the peer does not get to make us buffer it.
  if (len.Value() > kMaxAutonatMessage) co_return Bad("message too large");
  std::vector<std::uint8_t> body(len.Value());
  std::size_t have = 0;
  // A read may return fewer bytes than asked for: a 10-byte body can arrive as 4 and then 6. A
  // zero-length body skips the loop and goes straight to Decode.
  while (have < body.size()) {
    auto got = co_await s.ReadSome(std::span(body).subspan(have));
    if (!got) co_return gone(got.error());
    if (*got == 0) co_return Bad("truncated message");
    have += *got;
  }
  auto msg = AutonatMessage::Decode(body);
  if (!msg) co_return Bad("malformed message");
  co_return Request{std::move(*msg), {}};
}

// Gives the slot back on every way out of the scope, including an exception or the coroutine being
// destroyed while suspended.
struct SlotRelease {
  DialBackLimiter& limiter;
  ~SlotRelease() { limiter.Release(); }
};

}  // namespace

// Members are initialized in declaration order, so opts_ must be declared before limiter_, which
// reads from it.
AutonatService::AutonatService(DialBackFunc dial, AutonatOptions opts)
    : dial_(std::move(dial)), opts_(std::move(opts)), limiter_(opts_.limits, opts_.clock) {}

std::shared_ptr<AutonatService> AutonatService::Register(const HostPtr& host, AutonatOptions opts) {
  // The host's handler owns the service and the service owns this function; a strong pointer here
  // would close a cycle and keep the host alive.
  std::weak_ptr<Host> weak = host;
  DialBackFunc dial = [weak](PeerId peer, Multiaddr addr, utils::Context ctx) -> asio::awaitable<Result<void>> {
    auto h = weak.lock();
    if (!h) co_return Fail(DialerClosedError());
    co_return co_await h->DialProbe(std::move(peer), std::move(addr), std::move(ctx));
  };
  auto svc = std::make_shared<AutonatService>(std::move(dial), std::move(opts));
  host->SetStreamHandler(std::string(kAutonatProtocol),
                         [svc](StreamPtr s) -> asio::awaitable<void> { co_await svc->Serve(std::move(s)); });
  return svc;
}

asio::awaitable<void> AutonatService::Serve(StreamPtr s) {
  // Keeps the service alive across the suspensions below, even if the other owners let go of it.
  auto self = shared_from_this();
  auto req = co_await ReadRequest(*s, opts_.read_timeout);
  if (!req) {
    s->Reset();
    co_return;
  }
  AutonatMessage answer;
  if (req->msg) {
    answer = co_await Answer(*req->msg, *s);
  } else {
    answer = AutonatMessage::Response(AutonatStatus::kBadRequest, std::move(req->bad));
  }
  co_await WriteAnswer(*s, answer);
}

asio::awaitable<AutonatMessage> AutonatService::Answer(const AutonatMessage& req, const Stream& s) {
  // Runs before the limiter, so a request refused by the plan spends no quota.
  auto plan = PlanDialBack(req, s.RemotePeer(), s.Conn().remote_addr, opts_.policy);
  if (plan.refusal != AutonatStatus::kOk) co_return AutonatMessage::Response(plan.refusal, std::move(plan.text));
  switch (limiter_.TryAcquire(s.RemotePeer())) {
    case DialBackLimiter::Verdict::kAdmitted:
      break;
    case DialBackLimiter::Verdict::kBusy:
      co_return AutonatMessage::Response(AutonatStatus::kDialRefused, "too many dial-backs in progress");
    case DialBackLimiter::Verdict::kGlobalLimit:
      co_return AutonatMessage::Response(AutonatStatus::kDialRefused, "dial-back limit reached, try again later");
    case DialBackLimiter::Verdict::kPeerLimit:
      co_return AutonatMessage::Response(AutonatStatus::kDialRefused, "too many dial-back requests from this peer");
  }
  // Must follow admission, because a refused request holds no slot. It lives in the coroutine
  // frame and so covers the whole dial-back.
  SlotRelease slot{limiter_};
  co_return co_await DialBack(s.RemotePeer(), std::move(plan.addrs));
}

asio::awaitable<AutonatMessage> AutonatService::DialBack(PeerId peer, std::vector<Multiaddr> addrs) {
  // One time limit for all the addresses: the timer ends the context that
  // every dial is given.
  struct Limit {
    utils::CancelFunc cancel;
    bool fired = false;
  };
  auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
  // Shared with the timer handler, which can still run after this coroutine has returned.
  auto limit = std::make_shared<Limit>(Limit{cancel, false});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(opts_.dial_timeout);
  timer.async_wait([limit](boost::system::error_code ec) {
    // A canceled timer completes with an error code, and that must not count as a timeout.
    if (ec) return;
    limit->fired = true;
    limit->cancel();
  });
  bool closed = false;
  for (const auto& addr : addrs) {
    if (ctx.Done()) break;
    auto r = co_await dial_(peer, addr, ctx);
    // The first address that answers settles the request, and the reply names it; later ones are
    // not tried.
    if (r) {
      timer.cancel();
      cancel();
      co_return AutonatMessage::Response(AutonatStatus::kOk, "", addr);
    }
    // Without the host no other address can be dialed either.
    if (r.error().Is(DialerClosedError())) {
      closed = true;
      break;
    }
  }
  timer.cancel();
  cancel();
  if (closed) co_return AutonatMessage::Response(AutonatStatus::kInternalError, "the service is shutting down");
  // Set only by the timer, so it separates running out of time from every address having failed.
  if (limit->fired) co_return AutonatMessage::Response(AutonatStatus::kDialError, "dial back timed out");
  co_return AutonatMessage::Response(AutonatStatus::kDialError, "dial back failed");
}

asio::awaitable<void> AutonatService::WriteAnswer(Stream& s, const AutonatMessage& answer) {
  StreamDeadline deadline(s, opts_.write_timeout);
  auto frame = EncodeAutonatFrame(answer);
  if (!co_await s.WriteAll(frame)) {
    s.Reset();
    co_return;
  }
  (void)co_await s.CloseWrite();
}

}  // namespace norvane::p2p
