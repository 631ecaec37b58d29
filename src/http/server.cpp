#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "http/errors.hpp"
#include "http/parser.hpp"
#include "http/router.hpp"
#include "http/status.hpp"

namespace norvane::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const utils::Error& ErrServerClosed() {
  static const utils::Error e = utils::Error::New("http: Server closed");
  return e;
}

namespace {

class Conn;

// The request body as a handler reads it: bytes come from the connection's
// buffer through the parser, which removes the chunk framing.
class ConnBody final : public Body {
 public:
  explicit ConnBody(Conn* conn) : conn_(conn) {}
  boost::asio::awaitable<utils::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  void Close() override { closed_ = true; }
  // The exchange is over: the connection has moved on.
  void Detach() { conn_ = nullptr; }

 private:
  Conn* conn_;
  bool closed_ = false;
};

asio::any_io_executor StrandFor(const asio::any_io_executor& ex) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  if (ex.target<IoStrand>() || ex.target<AnyStrand>()) return ex;
  return asio::make_strand(ex);
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor ex;
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  mutable std::mutex mu;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::vector<ListenerPtr> listeners;
  bool sweeper_started = false;
  // The sweeper's timer is used (waited on, cancelled) only on this strand:
  // Shutdown and Close may both stop it, from different threads.
  asio::any_io_executor sweep_strand;
  std::shared_ptr<asio::steady_timer> sweep_timer;
  void StopSweeper() {
    if (sweep_timer) asio::post(sweep_strand, [t = sweep_timer] { t->cancel(); });
  }

  std::chrono::nanoseconds SweepInterval() const {
    auto m = std::min({opts.read_header_timeout, opts.idle_timeout, opts.body_read_timeout, opts.write_timeout});
    auto iv = m / 4;
    return std::clamp<std::chrono::nanoseconds>(iv, 5ms, 250ms);
  }
  void Add(const std::shared_ptr<Conn>& c);
  void Remove(const std::shared_ptr<Conn>& c);
  void StartSweeper();
  asio::awaitable<void> Sweep();
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::State> state, utils::ByteStreamPtr stream)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        strand_(StrandFor(stream_->GetExecutor())),
        event_(strand_) {
    eof_is_half_close_ = stream_->Network() == "libp2p";
  }

  const asio::any_io_executor& Strand() const { return strand_; }

  asio::awaitable<void> Run();
  asio::awaitable<utils::Result<std::size_t>> ReadBody(std::span<std::uint8_t> dest);

  // Called on the strand by the sweeper when the deadline passed.
  void OnDeadline() {
    std::int64_t at = deadline_.at.load(std::memory_order_relaxed);
    reset_posted_.store(false, std::memory_order_relaxed);
    if (at == 0 || at > std::chrono::steady_clock::now().time_since_epoch().count()) return;
    timed_out_ = true;
    stream_->Reset();
  }
  // Called on the strand by Shutdown.
  void CloseIfIdle() {
    if (idle_) stream_->Reset();
  }
  // Called on the strand by Close.
  void ForceClose() {
    stream_->Reset();
    if (cancel_req_) cancel_req_(utils::Error::New("http: server closed"));
  }

  IoDeadline& Deadline() { return deadline_; }
  std::atomic<bool>& ResetPosted() { return reset_posted_; }

 private:
  static constexpr std::size_t kInitialBuffer = 16 * 1024;

  std::size_t Buffered() const { return wpos_ - rpos_; }
  std::span<const std::uint8_t> Data() const { return {buf_.get() + rpos_, wpos_ - rpos_}; }
  asio::awaitable<utils::Result<std::size_t>> ReadMore(std::chrono::nanoseconds timeout);
  void MaybeStartBackgroundRead();
  void StartBackgroundReadWhenHandlerWaits();
  asio::awaitable<void> BackgroundRead();
  asio::awaitable<void> AwaitBackgroundRead();
  asio::awaitable<void> WriteError(int code, std::string_view text);
  asio::awaitable<void> Linger();
  asio::awaitable<bool> DrainBody();

  std::shared_ptr<Server::State> state_;
  utils::ByteStreamPtr stream_;
  asio::any_io_executor strand_;
  asio::steady_timer event_;
  IoDeadline deadline_;
  std::atomic<bool> reset_posted_{false};

  // Read buffer: bytes [rpos_, wpos_) are unparsed input. Left uninitialised,
  // since only what a read wrote is ever looked at.
  std::unique_ptr<std::uint8_t[]> buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInitialBuffer);
  std::size_t cap_ = kInitialBuffer;
  // Doubles the buffer, keeping [0, wpos_).
  void Grow() {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap_ * 2);
    std::memcpy(bigger.get(), buf_.get(), wpos_);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }
  std::size_t rpos_ = 0, wpos_ = 0;
  std::optional<MessageParser> parser_;

  // The request being served.
  bool in_handler_ = false;
  bool idle_ = false;
  bool timed_out_ = false;
  bool body_done_ = true;
  utils::Error body_err_;
  bool expect_continue_ = false;
  ResponseWriter* writer_ = nullptr;
  utils::CancelCauseFunc cancel_req_;

  // The read that watches for the client going away while a handler runs.
  bool bg_running_ = false;
  bool peer_gone_ = false;
  // The client half-closed: no request follows, but it still reads our
  // answer (the usual end of a request on a libp2p stream). Not a client
  // gone: the answer is finished and the stream closed in order.
  bool input_ended_ = false;
  // Whether the end of input while a handler runs is a half-close. On a
  // libp2p stream a client that leaves resets it, so an end is a half-close;
  // on TCP a client's close also looks like an end of input, and there it
  // is taken as the client leaving (the request's context ends).
  bool eof_is_half_close_ = false;
};

asio::awaitable<utils::Result<std::size_t>> ConnBody::Read(std::span<std::uint8_t> buf) {
  if (closed_) co_return utils::Fail("http: invalid Read on closed Body");
  if (!conn_) co_return utils::Fail("http: invalid Read on a finished request's Body");
  co_return co_await conn_->ReadBody(buf);
}

asio::awaitable<utils::Result<std::size_t>> Conn::ReadMore(std::chrono::nanoseconds timeout) {
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  if (wpos_ == cap_) {
    if (rpos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + rpos_, wpos_ - rpos_);
      wpos_ -= rpos_;
      rpos_ = 0;
    } else {
      Grow();
    }
  }
  deadline_.Arm(timeout);
  auto r = co_await stream_->ReadSome(std::span<std::uint8_t>(buf_.get() + wpos_, cap_ - wpos_));
  deadline_.Disarm();
  if (r) wpos_ += *r;
  co_return r;
}

void Conn::MaybeStartBackgroundRead() {
  if (!in_handler_ || bg_running_ || peer_gone_ || input_ended_ || Buffered() > 0 || !body_done_) return;
  bg_running_ = true;
  asio::co_spawn(strand_, [self = shared_from_this()]() { return self->BackgroundRead(); }, asio::detached);
}

void Conn::StartBackgroundReadWhenHandlerWaits() {
  // Posted to the strand, this runs only once the handler suspends: a
  // handler that answers at once (most answers fit the writer's buffer)
  // never pays for a read coroutine, and one that waits is watched for the
  // client leaving from its first wait on.
  asio::post(strand_, [self = shared_from_this()] { self->MaybeStartBackgroundRead(); });
}

asio::awaitable<void> Conn::BackgroundRead() {
  // No deadline: the handler may take as long as it needs; the idle time-out
  // starts when the answer is done (AwaitBackgroundRead).
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  if (wpos_ == cap_) Grow();
  auto r = co_await stream_->ReadSome(std::span<std::uint8_t>(buf_.get() + wpos_, cap_ - wpos_));
  if (r && *r > 0) {
    wpos_ += *r;
  } else if (r && eof_is_half_close_) {
    input_ended_ = true;
  } else {
    peer_gone_ = true;
    if (cancel_req_) cancel_req_(utils::Error());
  }
  bg_running_ = false;
  event_.cancel();
}

asio::awaitable<void> Conn::AwaitBackgroundRead() {
  while (bg_running_) {
    event_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await event_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Conn::Linger() {
  // Half-close and read what the peer still sends for a moment, so that our
  // last answer is not lost to a reset caused by unread input.
  (void)co_await stream_->CloseWrite();
  deadline_.Arm(500ms);
  if (bg_running_) {
    co_await AwaitBackgroundRead();
  }
  std::uint8_t scratch[4096];
  bool clean = input_ended_;
  while (!clean && !peer_gone_ && !timed_out_) {
    auto r = co_await stream_->ReadSome(std::span<std::uint8_t>(scratch, sizeof scratch));
    if (!r) break;
    if (*r == 0) clean = true;
  }
  deadline_.Disarm();
  // Both sides closed in order: nothing to abort. A reset here would reach
  // a libp2p peer as an RST after our answer, and some yamux readers drop
  // what they have not read yet when a stream is reset.
  if (!clean || timed_out_) stream_->Reset();
}

asio::awaitable<void> Conn::WriteError(int code, std::string_view detail) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  std::string body = status;
  if (!detail.empty()) body += ": " + std::string(detail);
  std::string msg = "HTTP/1.1 " + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  deadline_.Arm(state_->opts.write_timeout);
  (void)co_await stream_->WriteAll(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  deadline_.Disarm();
  co_await Linger();
}

asio::awaitable<utils::Result<std::size_t>> Conn::ReadBody(std::span<std::uint8_t> dest) {
  if (body_err_) co_return utils::Fail(body_err_);
  if (body_done_ || dest.empty()) co_return std::size_t{0};
  if (expect_continue_ && writer_) {
    expect_continue_ = false;
    auto r = co_await writer_->SendContinue();
    if (!r) {
      body_err_ = r.error();
      co_return utils::Fail(body_err_);
    }
  }
  auto read_failed = [this](const utils::Error& e) {
    body_err_ = timed_out_ ? MakeNetError("read", stream_->Network(), stream_->RemoteAddress(), NetFailure::kTimeout,
                                          "i/o timeout")
                           : e;
    if (writer_) writer_->SetKeepAlive(false);
    return utils::Fail(body_err_);
  };
  auto ended_early = [this] {
    body_err_ = utils::Error::New("unexpected EOF");
    peer_gone_ = true;
    if (writer_) writer_->SetKeepAlive(false);
    return utils::Fail(body_err_);
  };
  auto malformed = [this] {
    body_err_ = utils::Error::Format("http: malformed request body: {}", parser_->ErrorText());
    if (writer_) writer_->SetKeepAlive(false);
    return utils::Fail(body_err_);
  };
  auto note_if_done = [this] {
    if (!parser_->Done()) return;
    body_done_ = true;
    MaybeStartBackgroundRead();
  };
  for (;;) {
    // A body of known length with nothing buffered: read it straight into
    // the handler's buffer, bounded by what is left of it so that nothing of
    // the next request is taken. An upload then arrives in reads as large
    // as its buffer instead of the connection buffer's, with one copy less.
    if (Buffered() == 0 && dest.size() >= kDirectBodyReadMin) {
      if (auto left = parser_->LengthBodyRemaining(); left && *left > 0) {
        auto into = dest.first(static_cast<std::size_t>(std::min<std::uint64_t>(*left, dest.size())));
        deadline_.Arm(state_->opts.body_read_timeout);
        auto r = co_await stream_->ReadSome(into);
        deadline_.Disarm();
        if (!r) co_return read_failed(r.error());
        if (*r == 0) co_return ended_early();
        if (parser_->PutBodyInPlace(into.first(*r)) != ParseStatus::kOk) co_return malformed();
        note_if_done();
        co_return *r;
      }
    }
    if (Buffered() > 0) {
      std::size_t consumed = 0, produced = 0;
      auto st = parser_->PutBody(Data(), dest, consumed, produced);
      rpos_ += consumed;
      if (st == ParseStatus::kBad || st == ParseStatus::kHeaderLimit) co_return malformed();
      note_if_done();
      if (produced > 0) co_return produced;
      if (body_done_) co_return std::size_t{0};
    }
    auto r = co_await ReadMore(state_->opts.body_read_timeout);
    if (!r) co_return read_failed(r.error());
    if (*r == 0) co_return ended_early();
  }
}

asio::awaitable<bool> Conn::DrainBody() {
  std::size_t left = state_->opts.max_unread_body_drain;
  std::uint8_t scratch[8192];
  while (!body_done_) {
    if (body_err_ || left == 0) co_return false;
    auto r = co_await ReadBody(std::span<std::uint8_t>(scratch, std::min(sizeof scratch, left)));
    if (!r) co_return false;
    left -= *r;
  }
  co_return true;
}

asio::awaitable<void> Conn::Run() {
  auto& opts = state_->opts;
  for (;;) {
    // ---- the request head
    parser_.emplace(true, opts.max_header_bytes);
    std::size_t head_parsed = 0;  // bytes of this head the parser has taken
    for (;;) {
      if (Buffered() > 0) {
        std::size_t consumed = 0;
        auto st = parser_->PutHead(Data(), consumed);
        // The parser keeps what it took even when it needs more (a complete
        // request line): those bytes must not be fed to it again.
        rpos_ += consumed;
        head_parsed += consumed;
        if (st == ParseStatus::kOk && parser_->HeadDone()) break;
        if (st == ParseStatus::kHeaderLimit ||
            (st == ParseStatus::kNeedMore && head_parsed + Buffered() > opts.max_header_bytes)) {
          co_await WriteError(431, "");
          co_return;
        }
        if (st == ParseStatus::kBad) {
          co_await WriteError(400, "");
          co_return;
        }
      }
      bool waiting = Buffered() == 0 && head_parsed == 0;
      if (waiting && state_->shutting_down.load()) {
        stream_->Reset();
        co_return;
      }
      idle_ = waiting;
      const auto read_limit = waiting ? opts.idle_timeout : opts.read_header_timeout;
      auto r = co_await ReadMore(read_limit);
      idle_ = false;
      if (r && *r == 0) {
        // The client closed its side: close ours in order.
        input_ended_ = true;
        (void)co_await stream_->CloseWrite();
        co_return;
      }
      if (!r) {
        stream_->Reset();
        co_return;
      }
    }

    // ---- the request
    MessageHead& head = parser_->Head();
    Request req;
    req.method = std::move(head.method);
    req.target = std::move(head.target);
    req.version = head.version;
    req.header = std::move(head.header);
    req.remote_addr = stream_->RemoteAddress();
    auto hosts = req.header.Values("Host");
    if (hosts.size() > 1 || (hosts.empty() && req.version >= 11)) {
      co_await WriteError(400, "missing required Host header");
      co_return;
    }
    if (!hosts.empty()) req.host = std::string(hosts.front());
    if (req.header.Has("Transfer-Encoding") && !parser_->Chunked()) {
      // Only chunked framing is understood; guessing at others invites smuggling.
      co_await WriteError(400, "unsupported transfer encoding");
      co_return;
    }
    if (!req.target.empty() && req.target.front() == '/') {
      auto u = boost::urls::parse_origin_form(req.target);
      if (!u) {
        co_await WriteError(400, "");
        co_return;
      }
      req.url = *u;
    } else if (req.target == "*" && req.method == "OPTIONS") {
      req.url.set_path("*");
    } else {
      auto u = boost::urls::parse_absolute_uri(req.target);
      if (!u) {
        co_await WriteError(400, "");
        co_return;
      }
      req.url.set_encoded_path(u->encoded_path().empty() ? "/" : u->encoded_path());
      if (u->has_query()) req.url.set_encoded_query(u->encoded_query());
      if (u->has_authority()) req.host = std::string(u->encoded_host_and_port());
    }
    std::string_view expect = req.header.Get("Expect");
    expect_continue_ = false;
    if (!expect.empty()) {
      if (EqualFold(expect, "100-continue") && req.version >= 11) {
        expect_continue_ = true;
      } else {
        co_await WriteError(417, "");
        co_return;
      }
    }
    body_done_ = parser_->Done();
    body_err_ = {};
    req.content_length = parser_->Chunked() ? -1 : static_cast<std::int64_t>(parser_->ContentLength().value_or(0));
    std::shared_ptr<ConnBody> body;
    if (body_done_) {
      req.body = EmptyBody();
      expect_continue_ = false;
    } else {
      body = std::make_shared<ConnBody>(this);
      req.body = body;
    }
    auto [ctx, cancel] = utils::Context::WithCancelCause(utils::Context::Background());
    req.ctx = ctx;
    cancel_req_ = cancel;

    bool keep_alive = parser_->KeepAlive() && !state_->shutting_down.load();
    ResponseWriter writer(*stream_, req.method, req.version, keep_alive, &deadline_, opts.write_timeout);
    writer_ = &writer;
    Exchange ex(req, writer);

    // ---- the handler
    in_handler_ = true;
    StartBackgroundReadWhenHandlerWaits();
    try {
      co_await state_->handler(ex);
    } catch (const std::exception& e) {
      opts.logger.Error("http: panic serving request", utils::log::String("remote", req.remote_addr),
                        utils::log::String("panic", e.what()));
      writer.Break();
    } catch (...) {
      opts.logger.Error("http: panic serving request", utils::log::String("remote", req.remote_addr),
                        utils::log::String("panic", "unknown exception"));
      writer.Break();
    }
    in_handler_ = false;

    // ---- the end of the answer
    if (state_->shutting_down.load()) writer.SetKeepAlive(false);
    if (!body_done_ && expect_continue_) {
      // The client waits for our word before sending the body; it never came.
      writer.SetKeepAlive(false);
    }
    auto fin = co_await writer.Finish();
    writer_ = nullptr;
    cancel_req_ = nullptr;
    cancel(utils::Error());
    bool reusable = fin.has_value() && !writer.MustClose() && !peer_gone_ && !input_ended_;
    if (reusable && !body_done_) reusable = co_await DrainBody();
    if (body) body->Detach();
    if (!reusable || state_->shutting_down.load()) {
      if (!fin.has_value() || writer.Broken() || peer_gone_) {
        stream_->Reset();
        co_await AwaitBackgroundRead();
      } else {
        co_await Linger();
      }
      co_return;
    }
    // The background read, if any, becomes the wait for the next request.
    if (bg_running_) {
      idle_ = true;
      deadline_.Arm(opts.idle_timeout);
      co_await AwaitBackgroundRead();
      deadline_.Disarm();
      idle_ = false;
      if (peer_gone_) {
        stream_->Reset();
        co_return;
      }
    }
  }
}

}  // namespace

// ---- server state -----------------------------------------------------------------

void Server::State::Add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  conns.insert(c);
  if (!sweeper_started) {
    sweeper_started = true;
    StartSweeper();
  }
}

void Server::State::Remove(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  conns.erase(c);
}

void Server::State::StartSweeper() {
  sweep_strand = asio::make_strand(ex);
  sweep_timer = std::make_shared<asio::steady_timer>(sweep_strand);
  asio::co_spawn(sweep_strand, [self = shared_from_this()]() { return self->Sweep(); }, asio::detached);
}

asio::awaitable<void> Server::State::Sweep() {
  auto timer = sweep_timer;
  auto interval = SweepInterval();
  while (!closed.load()) {
    timer->expires_after(interval);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed.load()) break;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::lock_guard lk(mu);
    for (const auto& c : conns) {
      auto at = c->Deadline().at.load(std::memory_order_relaxed);
      if (at != 0 && at <= now && !c->ResetPosted().exchange(true)) {
        asio::post(c->Strand(), [c] { c->OnDeadline(); });
      }
    }
  }
}

// ---- server -----------------------------------------------------------------------

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  state_->handler = std::move(handler);
  state_->opts = std::move(opts);
}

Server::Server(asio::any_io_executor ex, const Router& router, ServerOptions opts)
    : Server(std::move(ex), [&router](Exchange& e) { return router.ServeHTTP(e); }, std::move(opts)) {}

Server::~Server() { Close(); }

asio::awaitable<utils::Result<void>> Server::Serve(ListenerPtr listener) {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    st->listeners.push_back(listener);
  }
  if (st->shutting_down.load() || st->closed.load()) {
    listener->Close();
    co_return utils::Fail(ErrServerClosed());
  }
  auto backoff = 5ms;
  for (;;) {
    auto s = co_await listener->Accept();
    if (!s) {
      if (st->shutting_down.load() || st->closed.load()) co_return utils::Fail(ErrServerClosed());
      auto* ne = s.error().As<NetError>();
      if (ne && ne->Failure() == NetFailure::kClosed) co_return utils::Fail(s.error());
      // Out of descriptors and the like: wait a little and keep serving.
      st->opts.logger.Error("http: Accept error; retrying", utils::log::Err("error", s.error()));
      asio::steady_timer t(co_await asio::this_coro::executor, backoff);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    Spawn(std::move(*s));
  }
}

void Server::Spawn(utils::ByteStreamPtr stream) {
  auto st = state_;
  if (st->shutting_down.load()) {
    stream->Reset();
    return;
  }
  auto conn = std::make_shared<Conn>(st, std::move(stream));
  st->Add(conn);
  asio::co_spawn(conn->Strand(), [conn]() { return conn->Run(); },
                 [st, conn](std::exception_ptr) { st->Remove(conn); });
}

asio::awaitable<void> Server::ServeStream(utils::ByteStreamPtr stream) {
  auto st = state_;
  if (st->shutting_down.load()) {
    stream->Reset();
    co_return;
  }
  auto conn = std::make_shared<Conn>(st, std::move(stream));
  st->Add(conn);
  try {
    co_await asio::co_spawn(conn->Strand(), conn->Run(), asio::use_awaitable);
  } catch (...) {
  }
  st->Remove(conn);
}

asio::awaitable<utils::Result<void>> Server::Shutdown(utils::Context ctx) {
  auto st = state_;
  st->shutting_down.store(true);
  std::vector<ListenerPtr> listeners;
  {
    std::lock_guard lk(st->mu);
    listeners = st->listeners;
  }
  for (auto& l : listeners) l->Close();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->conns.empty()) break;
      for (const auto& c : st->conns) asio::post(c->Strand(), [c] { c->CloseIfIdle(); });
    }
    if (ctx.Done()) {
      Close();
      co_return utils::Fail(ctx.Err());
    }
    tick.expires_after(10ms);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Nothing is left to watch: stop the sweeper.
  st->closed.store(true);
  std::lock_guard lk(st->mu);
  st->StopSweeper();
  co_return utils::Ok();
}

void Server::Close() {
  auto st = state_;
  st->shutting_down.store(true);
  st->closed.store(true);
  std::lock_guard lk(st->mu);
  for (auto& l : st->listeners) l->Close();
  for (const auto& c : st->conns) asio::post(c->Strand(), [c] { c->ForceClose(); });
  st->StopSweeper();
}

std::size_t Server::ActiveConnections() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size();
}

bool Server::ShuttingDown() const { return state_->shutting_down.load(); }

}  // namespace norvane::http
