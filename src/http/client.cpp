/*
 * Sends HTTP/1.1 requests over pooled connections and streams the answers back. RoundTrip takes an
 * idle connection or dials one, then runs Exchange on that connection's strand: it writes the
 * request, parses the response head and hands the rest to a ClientBody. The connection returns to
 * the pool only after the answer has been read to its end and the parser allows keep-alive;
 * otherwise it is half-closed or reset. The request's context is watched from the start of
 * Exchange until the body ends, fails or is closed. The blocking forms run the same coroutines and
 * wait on a future.
 */
#include "http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstring>

#include "http/errors.hpp"
#include "http/parser.hpp"
#include "http/tcp.hpp"

namespace norvane::http {

namespace asio = boost::asio;

// One connection with its read buffer, which outlives a single exchange. It has one user at a
// time: an Exchange, then perhaps a ClientBody, then the idle pool.
struct Transport::Conn : std::enable_shared_from_this<Transport::Conn> {
  utils::ByteStreamPtr stream;
  // The stream's own executor. Exchange, body reads and resets on cancellation run here, so they
  // need no lock among themselves.
  asio::any_io_executor strand;
  // Pool key from ConnKey, set once in Dial; PutIdle files the connection under it.
  std::string key;
  // Read buffer: bytes [rpos, wpos) are the unparsed answer. Left
  // uninitialised, since only what a read wrote is ever looked at; zeroing
  // 16 KiB for every connection was pure cost.
  std::unique_ptr<std::uint8_t[]> buf = std::make_unique_for_overwrite<std::uint8_t[]>(16 * 1024);
  std::size_t cap = 16 * 1024;
  // Always rpos <= wpos <= cap. Parsing advances rpos, reading advances wpos.
  std::size_t rpos = 0, wpos = 0;
  // Set by TakeIdle. Exchange reads it to tell a stale pooled connection, worth a retry, from a
  // fresh one that failed.
  bool reused = false;
  bool cancelled = false;  // only touched on the strand
  std::chrono::steady_clock::time_point idle_since;

  std::size_t Buffered() const { return wpos - rpos; }
  std::span<const std::uint8_t> Data() const { return {buf.get() + rpos, wpos - rpos}; }

  // Appends one read to the buffer; 0 means the peer has ended the stream. It may move or replace
  // the buffer, so spans taken from Data() earlier are invalid afterwards.
  asio::awaitable<utils::Result<std::size_t>> ReadMore() {
    if (rpos == wpos) rpos = wpos = 0;
    // Room must be made before reading, since a read into an empty span could pass for the end of
    // the stream. With cap 16384, rpos 16000 and wpos 16384, the 384 unparsed bytes move to the
    // front and 16000 become free. Only when all 16384 bytes are unparsed does the buffer double,
    // to 32768.
    if (wpos == cap) {
      if (rpos > 0) {
        std::memmove(buf.get(), buf.get() + rpos, wpos - rpos);
        wpos -= rpos;
        rpos = 0;
      } else {
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap * 2);
        std::memcpy(bigger.get(), buf.get(), wpos);
        buf = std::move(bigger);
        cap *= 2;
      }
    }
    auto r = co_await stream->ReadSome(std::span<std::uint8_t>(buf.get() + wpos, cap - wpos));
    if (r) wpos += *r;
    co_return r;
  }

  // Arranges for ctx's end to reset the stream (on the strand).
  utils::Context::Registration Watch(const utils::Context& ctx) {
    // The callback holds a weak pointer, so a long-lived context doesn't keep the connection
    // alive. It posts instead of resetting directly because the context may end on another thread,
    // while cancelled belongs to the strand.
    return ctx.OnDone([w = weak_from_this(), strand = strand] {
      asio::post(strand, [w] {
        if (auto c = w.lock()) {
          c->cancelled = true;
          c->stream->Reset();
        }
      });
    });
  }
};

namespace {

using ConnPtr = std::shared_ptr<Transport::Conn>;

// Takes the connection by value: the coroutine frame owns it until CloseWrite finishes, then lets
// it go.
asio::awaitable<void> HalfCloseAndDrop(ConnPtr c) { (void)co_await c->stream->CloseWrite(); }

// Ends a connection after a complete exchange when it is not kept for reuse:
// our side half-closes, so the peer sees an orderly end (a FIN rather than a
// reset; on a libp2p stream this is what closing the response body means),
// and the connection goes once that is sent.
void Retire(ConnPtr c) {
  // Copied out first, because the order in which the arguments below are evaluated is unspecified
  // and c is moved from in one of them.
  auto strand = c->strand;
  asio::co_spawn(strand, HalfCloseAndDrop(std::move(c)), asio::detached);
}

// Prefers the cause given at cancellation and falls back to the plain context error.
utils::Error CtxError(const RequestPtr& req) {
  utils::Error e = req->ctx.Cause();
  return e ? e : req->ctx.Err();
}

std::string UrlText(const Request& req) { return std::string(req.url.buffer()); }

void AppendInt(std::string& out, std::int64_t v) {
  // Wide enough for any 64-bit value: the longest decimal form has 20 characters, sign included,
  // and the hex form below has 16.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void AppendHex(std::string& out, std::size_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v, 16);
  out.append(b, r.ptr);
}

// Turns CR, LF and NUL into spaces, so a header name or value can't end its line early: "a\r\nb"
// goes out as "a", two spaces, "b".
void AppendClean(std::string& out, std::string_view v) {
  for (char c : v) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

// Builds the request line and headers up to the blank line. chunked wins over send_length, so the
// two framing headers never appear together. The URL's fragment isn't sent.
std::string RequestHead(const Request& req, bool chunked, std::int64_t length, bool send_length) {
  std::string out;
  out.reserve(256);
  out.append(req.method);
  out.push_back(' ');
  std::string_view path = req.url.encoded_path();
  out.append(path.empty() ? std::string_view("/") : path);
  if (req.url.has_query()) {
    out.push_back('?');
    out.append(req.url.encoded_query());
  }
  out.append(" HTTP/1.1\r\nHost: ");
  // An explicit req.host overrides the URL's host in the header only; dialing and pooling still go
  // by the URL.
  AppendClean(out, req.host.empty() ? std::string_view(req.url.encoded_host_and_port()) : std::string_view(req.host));
  out.append("\r\n");
  for (const auto& [name, value] : req.header) {
    // These three are written from the request's own fields and the chosen framing. A copy from
    // the caller's headers would duplicate or contradict them.
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding"))
      continue;
    AppendClean(out, name);
    out.append(": ");
    AppendClean(out, value);
    out.append("\r\n");
  }
  if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (send_length) {
    out.append("Content-Length: ");
    AppendInt(out, length);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// A view, not a copy: the string must stay alive and unchanged until the write that uses it has
// finished.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The response body: bytes come from the connection through the parser; the
// connection goes back to the pool once the body has been read to its end.
class ClientBody final : public Body, public std::enable_shared_from_this<ClientBody> {
 public:
  ClientBody(std::weak_ptr<Transport> transport, ConnPtr conn, std::unique_ptr<MessageParser> parser,
             utils::Context::Registration reg, RequestPtr req)
      : transport_(std::move(transport)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        reg_(std::move(reg)),
        req_(std::move(req)) {}
  // Dropping a body before its end resets the connection, so a caller who wants it reused has to
  // read to the end.
  ~ClientBody() override { Close(); }

  // The order of the checks matters: a stored failure is repeated, and a finished body keeps
  // returning 0 although Finish has already dropped conn_. The read itself moves to the strand and
  // the result comes back to the caller's executor.
  asio::awaitable<utils::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (err_) co_return utils::Fail(err_);
    if (done_ || buf.empty()) co_return std::size_t{0};
    if (!conn_) co_return utils::Fail("http: read on closed response body");
    auto strand = conn_->strand;
    co_return co_await asio::co_spawn(strand, ReadOnStrand(buf), asio::use_awaitable);
  }

  void Close() override {
    // Finish and Fail both clear conn_, so closing after either of them, or closing twice, does
    // nothing.
    if (!conn_) return;
    reg_.Reset();
    if (!done_) {
      // Unread bytes make the connection useless for another request.
      asio::post(conn_->strand, [c = conn_] { c->stream->Reset(); });
      err_ = utils::Error::New("http: read on closed response body");
    }
    conn_.reset();
  }

 private:
  asio::awaitable<utils::Result<std::size_t>> ReadOnStrand(std::span<std::uint8_t> dest) {
    // Keeps this object alive across the suspensions below, even if the caller drops its last
    // reference meanwhile.
    auto self = shared_from_this();
    auto& c = *conn_;
    for (;;) {
      // A body of known length with nothing buffered: read it straight into
      // the caller's buffer (bounded by what is left of it, so nothing of a
      // following answer is taken), saving a copy and many small reads.
      if (c.Buffered() == 0) {
        if (auto left = parser_->LengthBodyRemaining(); left && *left > 0 && dest.size() >= kDirectBodyReadMin) {
          // With 5000 bytes left and a 65536-byte dest, want is 5000.
          auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, dest.size()));
          auto r = co_await c.stream->ReadSome(dest.first(want));
          // Tested before the read's own result: a cancelled stream fails because it was reset,
          // and the caller should see the context's error instead.
          if (c.cancelled || req_->ctx.Done()) co_return Fail(CtxError(req_));
          if (!r) co_return Fail(r.error());
          if (*r == 0) co_return Fail(utils::Error::New("unexpected EOF"));
          if (parser_->PutBodyInPlace(dest.first(*r)) != ParseStatus::kOk)
            co_return Fail(utils::Error::Format("http: malformed response body: {}", parser_->ErrorText()));
          // Finishing with the last bytes, not at the following 0, frees the connection even if
          // the caller stops once it has the announced length. Finish clears conn_, so c must not
          // be used after it.
          if (parser_->Done()) Finish(true);
          co_return *r;
        }
      }
      if (c.Buffered() > 0) {
        std::size_t consumed = 0, produced = 0;
        auto st = parser_->PutBody(c.Data(), dest, consumed, produced);
        // Advanced before the status is looked at, since the parser has taken these bytes and must
        // not get them twice.
        c.rpos += consumed;
        if (st == ParseStatus::kBad || st == ParseStatus::kHeaderLimit) {
          co_return Fail(utils::Error::Format("http: malformed response body: {}", parser_->ErrorText()));
        }
        if (parser_->Done()) Finish(true);
        // Bytes may be consumed without producing any, for instance when only part of a chunk-size
        // line has arrived. The loop then reads more, because returning 0 would signal the end of
        // the body.
        if (produced > 0) co_return produced;
        if (done_) co_return std::size_t{0};
      } else if (parser_->Done()) {
        Finish(true);
        co_return std::size_t{0};
      }
      auto r = co_await c.ReadMore();
      if (c.cancelled || req_->ctx.Done()) co_return Fail(CtxError(req_));
      if (!r) co_return Fail(r.error());
      if (*r == 0) {
        // A body without length or chunking ends when the peer closes, so end of stream is success
        // here and the connection can't be used again. With any other framing it means the body
        // was cut short.
        if (parser_->NeedEof() && parser_->PutEof() == ParseStatus::kOk) {
          Finish(false);
          co_return std::size_t{0};
        }
        co_return Fail(utils::Error::New("unexpected EOF"));
      }
    }
  }

  // Makes the error permanent: err_ answers later reads. The stream is reset directly, without a
  // post, because the callers already run on the strand.
  utils::Result<std::size_t> Fail(utils::Error e) {
    err_ = std::move(e);
    reg_.Reset();
    if (conn_) {
      conn_->stream->Reset();
      conn_.reset();
    }
    return utils::Fail(err_);
  }

  // Marks the end and gives the connection away. The watch is dropped first, so that this
  // request's context, if it ends later, doesn't reset a connection that another request has taken
  // from the pool.
  void Finish(bool reusable) {
    done_ = true;
    reg_.Reset();
    if (reusable && parser_->KeepAlive() && !conn_->cancelled) {
      if (auto t = transport_.lock()) t->PutIdle(conn_);
    } else {
      Retire(conn_);
    }
    conn_.reset();
  }

  // Weak, so an unread body doesn't keep the transport alive. If the transport has gone by the
  // end, the connection is simply released.
  std::weak_ptr<Transport> transport_;
  ConnPtr conn_;
  std::unique_ptr<MessageParser> parser_;
  // Taken over from Exchange, so cancelling the request still interrupts a body read after the
  // head has been returned.
  utils::Context::Registration reg_;
  RequestPtr req_;
  bool done_ = false;
  utils::Error err_;
};

struct ExchangeResult {
  utils::Result<Response> response;
  bool retryable = false;  // nothing came back on a reused connection
};

// Runs one request and response on the strand. The request body is sent in full before any answer
// is read. Every failure goes through fail, which resets the stream, so a broken connection never
// reaches the pool.
asio::awaitable<ExchangeResult> Exchange(std::weak_ptr<Transport> transport, ConnPtr conn, RequestPtr req,
                                        std::size_t max_header) {
  auto& c = *conn;
  auto reg = c.Watch(req->ctx);
  auto fail = [&](utils::Error e, bool retryable = false) -> ExchangeResult {
    c.stream->Reset();
    // When the context has ended, its error replaces the I/O error that the reset caused.
    if (c.cancelled || req->ctx.Done()) e = CtxError(req);
    return ExchangeResult{utils::Fail(MakeURLError(req->method, UrlText(*req), std::move(e))), retryable};
  };

  // ---- the request
  bool has_body = req->body != nullptr;
  // A negative content_length means unknown, which calls for chunked framing.
  bool chunked = has_body && req->content_length < 0;
  std::int64_t length = has_body ? std::max<std::int64_t>(req->content_length, 0) : 0;
  // POST, PUT and PATCH without a body announce "Content-Length: 0"; a GET without one sends no
  // length at all.
  bool send_length = (has_body && !chunked) || req->method == "POST" || req->method == "PUT" || req->method == "PATCH";
  std::string wire = RequestHead(*req, chunked, length, send_length);
  if (has_body) {
    std::vector<std::uint8_t> chunk(32 * 1024);
    std::int64_t sent = 0;
    for (;;) {
      auto n = co_await req->body->Read(chunk);
      if (!n) co_return fail(n.error());
      if (*n == 0) break;
      // Caught before the extra bytes are queued. With length 10, 8 already sent and 4 more read,
      // 12 > 10 fails the request. A body that ends short is caught after the loop.
      if (!chunked && sent + static_cast<std::int64_t>(*n) > length)
        co_return fail(utils::Error::Format("http: ContentLength={} with Body length {}", length,
                                            sent + static_cast<std::int64_t>(*n)));
      sent += static_cast<std::int64_t>(*n);
      if (chunked) {
        // Each read becomes one chunk: 255 bytes are sent as "ff", CRLF, the data, CRLF.
        AppendHex(wire, *n);
        wire.append("\r\n");
      }
      wire.append(reinterpret_cast<const char*>(chunk.data()), *n);
      if (chunked) wire.append("\r\n");
      // Head and body share one buffer, so a small request leaves in a single write: a 150-byte
      // head with a 10-byte body stays below 32768 and is sent after the loop.
      if (wire.size() >= chunk.size()) {
        auto w = co_await c.stream->WriteAll(Bytes(wire));
        if (!w) co_return fail(w.error(), c.reused);
        wire.clear();
      }
    }
    if (!chunked && sent != length)
      co_return fail(utils::Error::Format("http: ContentLength={} with Body length {}", length, sent));
    // The zero-length chunk tells the peer that the body is complete.
    if (chunked) wire.append("0\r\n\r\n");
  }
  if (!wire.empty()) {
    auto w = co_await c.stream->WriteAll(Bytes(wire));
    if (!w) co_return fail(w.error(), c.reused);
  }

  // ---- the response head (skipping interim 1xx answers)
  std::unique_ptr<MessageParser> parser;
  // Declared outside the loop, so an interim answer counts too: once the server has sent anything,
  // a failed read no longer permits a retry.
  bool got_any = false;
  for (;;) {
    // Each interim answer is a full head of its own and needs a fresh parser. Bytes of the next
    // head that arrived with it stay in the connection's buffer.
    parser = std::make_unique<MessageParser>(false, max_header);
    // A HEAD answer may announce a length, but no body follows; waiting for one would hang.
    if (req->method == "HEAD") parser->SkipBody();
    for (;;) {
      if (c.Buffered() > 0) {
        got_any = true;
        std::size_t consumed = 0;
        auto st = parser->PutHead(c.Data(), consumed);
        // The parser keeps what it took even when it needs more (a complete
        // status line): those bytes must not be fed to it again.
        c.rpos += consumed;
        if (st == ParseStatus::kOk && parser->HeadDone()) break;
        if (st == ParseStatus::kHeaderLimit) co_return fail(utils::Error::New("net/http: server response headers exceeded the limit"));
        if (st == ParseStatus::kBad)
          co_return fail(utils::Error::Format("net/http: malformed HTTP response: {}", parser->ErrorText()));
      }
      auto r = co_await c.ReadMore();
      if (!r) co_return fail(r.error(), c.reused && !got_any);
      if (*r == 0) co_return fail(utils::Error::New(got_any ? "unexpected EOF" : "EOF"), c.reused && !got_any);
    }
    int status = parser->Head().status;
    // 101 is let through: it ends the HTTP exchange, so no further head follows it.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  // ---- the response
  MessageHead& head = parser->Head();
  Response resp;
  resp.status = head.status;
  resp.reason = std::move(head.reason);
  resp.version = head.version;
  resp.header = std::move(head.header);
  resp.request = req;
  // The length is only reported here, not read. The whole value must parse: "12" gives 12, while
  // "12x" or a missing header gives -1, unknown.
  if (req->method == "HEAD") {
    resp.content_length = -1;
    std::string_view cl = resp.header.Get("Content-Length");
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (!cl.empty() && ec == std::errc() && p == cl.data() + cl.size()) resp.content_length = v;
  } else if (parser->Chunked()) {
    resp.content_length = -1;
  } else if (auto len = parser->ContentLength()) {
    resp.content_length = static_cast<std::int64_t>(*len);
  } else {
    resp.content_length = parser->Done() ? 0 : -1;
  }
  // With no body to wait for, the connection is released before the caller sees the response. As
  // in ClientBody, the watch goes first.
  if (parser->Done()) {
    resp.body = EmptyBody();
    reg.Reset();
    if (parser->KeepAlive() && !c.cancelled) {
      if (auto t = transport.lock()) t->PutIdle(conn);
    } else {
      Retire(conn);
    }
  } else {
    // The body takes over the connection, the parser with its position, and the watch. From here
    // on it alone decides whether the connection is reused.
    resp.body = std::make_shared<ClientBody>(transport, conn, std::move(parser), std::move(reg), req);
  }
  co_return ExchangeResult{std::move(resp), false};
}

}  // namespace

// ---- transport ------------------------------------------------------------------

Transport::Transport(asio::any_io_executor ex, TransportOptions opts, Dialer dialer)
    : ex_(std::move(ex)), opts_(std::move(opts)), dialer_(std::move(dialer)) {}

Transport::~Transport() = default;

// The transport has to be held by a shared_ptr, because RoundTrip uses weak_from_this. A null
// dialer selects the built-in TCP and TLS path in Dial.
std::shared_ptr<Transport> Transport::New(asio::any_io_executor ex, TransportOptions opts) {
  return std::shared_ptr<Transport>(new Transport(std::move(ex), std::move(opts), nullptr));
}

std::shared_ptr<Transport> Transport::WithDialer(asio::any_io_executor ex, Dialer dialer, TransportOptions opts) {
  return std::shared_ptr<Transport>(new Transport(std::move(ex), std::move(opts), std::move(dialer)));
}

namespace {

// Uses the URL's text as it stands, so a URL that spells out port 443 and one that leaves it out
// have separate pools.
std::string ConnKey(const boost::urls::url_view& u) {
  std::string key(u.scheme());
  key += "://";
  key += u.encoded_host_and_port();
  return key;
}

asio::awaitable<utils::Result<void>> Handshake(TlsStream& tls, std::string host, utils::Context ctx) {
  auto ex = tls.GetExecutor();
  // The reset makes a pending handshake fail, which is how the context's end interrupts it.
  auto reg = ctx.OnDone([&tls, ex] { asio::post(ex, [&tls] { tls.Reset(); }); });
  auto r = co_await tls.ClientHandshake(host);
  // The stream's error is replaced only if the handshake failed; one that succeeds just as the
  // context ends is kept. A passed deadline is reported as a timeout, any other end by its cause.
  if (!r && ctx.Done()) {
    if (ctx.Err().Is(utils::DeadlineExceeded()))
      co_return utils::Fail(MakeNetError("tls", "", tls.RemoteAddress(), NetFailure::kTimeout, "handshake timeout"));
    co_return utils::Fail(ctx.Cause());
  }
  co_return r;
}

}  // namespace

// Opens a connection for the request's URL. dial_timeout covers the whole attempt, name lookup to
// TLS handshake or the custom dialer, and each path calls cancel once its waiting is over.
asio::awaitable<utils::Result<std::shared_ptr<Transport::Conn>>> Transport::Dial(const RequestPtr& req) {
  auto conn = std::make_shared<Conn>();
  conn->key = ConnKey(req->url);
  auto [ctx, cancel] = utils::Context::WithTimeout(req->ctx, opts_.dial_timeout);
  if (dialer_) {
    auto s = co_await dialer_(ctx, req->url);
    cancel();
    if (!s) co_return utils::Fail(s.error());
    conn->stream = std::move(*s);
  } else {
    std::string scheme(req->url.scheme());
    std::string host(req->url.host_address());
    std::uint16_t port = req->url.has_port() ? req->url.port_number() : (scheme == "https" ? 443 : 80);
    auto tcp = co_await DialTcp(ex_, host, port, ctx, opts_.check_address);
    if (!tcp) {
      cancel();
      co_return utils::Fail(tcp.error());
    }
    if (scheme == "https") {
      TlsContextPtr tls_ctx;
      {
        std::lock_guard lk(tls_mu_);
        // The TLS context is made on the first https dial and then shared. A failure isn't stored,
        // so the next dial tries again.
        if (!tls_) {
          auto made = MakeClientTlsContext(opts_.ca_file);
          if (!made) {
            cancel();
            co_return utils::Fail(made.error());
          }
          tls_ = *made;
        }
        tls_ctx = tls_;
      }
      auto tls = std::make_unique<TlsStream>(tls_ctx, std::move((*tcp)->Socket()));
      auto hs = co_await asio::co_spawn(tls->GetExecutor(), Handshake(*tls, host, ctx), asio::use_awaitable);
      cancel();
      if (!hs) co_return utils::Fail(hs.error());
      conn->stream = std::move(tls);
    } else {
      cancel();
      conn->stream = std::move(*tcp);
    }
  }
  // Taken from the final stream, after any TLS wrapping, since that stream's executor is the one
  // its operations belong to.
  conn->strand = conn->stream->GetExecutor();
  co_return conn;
}

// Hands out the most recently idled connection, the one least likely to have been closed by the
// server. Expired ones met on the way are dropped; with a 90 s limit, one idle for 95 s is
// discarded and the next is tried. Nothing else checks the timeout, so IdleConnections may count
// expired ones.
std::shared_ptr<Transport::Conn> Transport::TakeIdle(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto now = std::chrono::steady_clock::now();
  while (!it->second.empty()) {
    auto c = std::move(it->second.back());
    it->second.pop_back();
    if (now - c->idle_since <= opts_.idle_conn_timeout) {
      c->reused = true;
      return c;
    }
  }
  return nullptr;
}

// Files a connection whose answer has been read completely. With max_idle_per_host 2 and two
// already waiting, a third is retired; with 0, none is kept.
void Transport::PutIdle(std::shared_ptr<Conn> conn) {
  if (conn->Buffered() > 0) {
    // Bytes beyond the answer: the peer is not speaking HTTP properly.
    conn->stream->Reset();
    return;
  }
  conn->idle_since = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  auto& list = idle_[conn->key];
  if (list.size() >= opts_.max_idle_per_host) {
    Retire(std::move(conn));
    return;
  }
  list.push_back(std::move(conn));
}

// Drops only the waiting connections. Those in use are untouched and may still join the pool
// later.
void Transport::CloseIdleConnections() {
  std::lock_guard lk(mu_);
  idle_.clear();
}

std::size_t Transport::IdleConnections() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [k, v] : idle_) n += v.size();
  return n;
}

// Checks the request, then makes at most two attempts. Errors past the nil check are wrapped with
// the method and URL.
asio::awaitable<utils::Result<Response>> Transport::RoundTrip(RequestPtr req) {
  if (!req) co_return utils::Fail("http: nil Request");
  std::string scheme(req->url.scheme());
  // A custom dialer may serve any scheme, so the check applies only without one.
  if (!dialer_ && scheme != "http" && scheme != "https")
    co_return utils::Fail(MakeURLError(req->method, UrlText(*req),
                                       utils::Error::Format("unsupported protocol scheme \"{}\"", scheme)));
  if (!req->url.has_authority() || req->url.encoded_host().empty())
    co_return utils::Fail(MakeURLError(req->method, UrlText(*req), utils::Error::New("http: no Host in request URL")));
  if (req->ctx.Done()) co_return utils::Fail(MakeURLError(req->method, UrlText(*req), CtxError(req)));

  for (int attempt = 0;; ++attempt) {
    ConnPtr conn = TakeIdle(ConnKey(req->url));
    if (!conn) {
      auto d = co_await Dial(req);
      if (!d) {
        utils::Error e = d.error();
        // A timeout from dialing is kept, as it says more than the bare context error.
        if (req->ctx.Done() && !IsTimeout(e)) e = CtxError(req);
        co_return utils::Fail(MakeURLError(req->method, UrlText(*req), e));
      }
      conn = *d;
    }
    auto strand = conn->strand;
    // Named, not a temporary: g++ 12 destroys class-type temporaries passed
    // to a coroutine inside a co_await expression twice.
    std::weak_ptr<Transport> self = weak_from_this();
    // Spawned on the connection's strand because Exchange touches the buffer and cancelled without
    // a lock.
    auto res = co_await asio::co_spawn(strand, Exchange(self, conn, req, opts_.max_response_header_bytes),
                                       asio::use_awaitable);
    if (!res.response && res.retryable && attempt == 0 && !req->ctx.Done()) {
      // A kept-alive connection the server had already closed: try once more
      // on a new one, when the body can be produced again.
      if (!req->body) continue;
      // The first attempt may have used up part of the body, so a retry needs a fresh one from
      // get_body. Without it, the first error is returned.
      if (req->get_body) {
        auto b = req->get_body();
        if (b) {
          req->body = *b;
          continue;
        }
      }
    }
    co_return std::move(res.response);
  }
}

// ---- registry and client --------------------------------------------------------

void SchemeRegistry::Register(std::string scheme, RoundTripperPtr rt) {
  std::lock_guard lk(mu_);
  by_scheme_[std::move(scheme)] = std::move(rt);
}

// Returns a shared pointer copied under the lock, so the round trip runs unlocked and the
// transport survives being replaced meanwhile. An unknown scheme gives null.
RoundTripperPtr SchemeRegistry::Get(std::string_view scheme) const {
  std::lock_guard lk(mu_);
  auto it = by_scheme_.find(scheme);
  return it == by_scheme_.end() ? nullptr : it->second;
}

asio::awaitable<utils::Result<Response>> SchemeRegistry::RoundTrip(RequestPtr req) {
  if (!req) co_return utils::Fail("http: nil Request");
  auto rt = Get(req->url.scheme());
  if (!rt)
    co_return utils::Fail(MakeURLError(req->method, UrlText(*req),
                                       utils::Error::Format("unsupported protocol scheme \"{}\"", req->url.scheme())));
  co_return co_await rt->RoundTrip(std::move(req));
}

asio::awaitable<utils::Result<Response>> Client::Do(RequestPtr req) {
  if (!transport_) co_return utils::Fail("http: client has no transport");
  co_return co_await transport_->RoundTrip(std::move(req));
}

// The coroutine starts only when awaited, so the text behind url must still exist then. The same
// goes for url and content_type in Post.
asio::awaitable<utils::Result<Response>> Client::Get(utils::Context ctx, std::string_view url) {
  auto req = NewRequest(std::move(ctx), "GET", url);
  if (!req) co_return utils::Fail(req.error());
  co_return co_await Do(*req);
}

asio::awaitable<utils::Result<Response>> Client::Post(utils::Context ctx, std::string_view url,
                                                      std::string_view content_type, std::string body) {
  auto req = NewRequestWithString(std::move(ctx), "POST", url, std::move(body));
  if (!req) co_return utils::Fail(req.error());
  (*req)->header.Set("Content-Type", content_type);
  co_return co_await Do(*req);
}

// ---- blocking forms ----------------------------------------------------------------

utils::Result<Response> DoBlocking(Doer& doer, asio::any_io_executor ex, RequestPtr req) {
  // Blocks until the coroutine has finished, which is why capturing doer by reference works. Don't
  // call it from the only thread running ex, or the wait never ends. Exceptions come out of get()
  // and are turned into error results.
  try {
    auto fut = asio::co_spawn(
        ex, [&doer, req]() -> asio::awaitable<utils::Result<Response>> { co_return co_await doer.Do(req); },
        asio::use_future);
    return fut.get();
  } catch (const std::exception& e) {
    return utils::Fail(utils::Error::Format("http: {}", e.what()));
  }
}

// The same waiting rule applies; buf needs to last only for this call, and 0 still means the end
// of the body.
utils::Result<std::size_t> ReadBlocking(asio::any_io_executor ex, Body& body, std::span<std::uint8_t> buf) {
  try {
    auto fut = asio::co_spawn(
        ex, [&body, buf]() -> asio::awaitable<utils::Result<std::size_t>> { co_return co_await body.Read(buf); },
        asio::use_future);
    return fut.get();
  } catch (const std::exception& e) {
    return utils::Fail(utils::Error::Format("http: {}", e.what()));
  }
}

// Runs the whole ReadAll loop on ex, so the caller waits once, not once per read.
utils::Result<std::string> ReadAllBlocking(asio::any_io_executor ex, Body& body, std::size_t limit) {
  try {
    auto fut = asio::co_spawn(
        ex, [&body, limit]() -> asio::awaitable<utils::Result<std::string>> { co_return co_await ReadAll(body, limit); },
        asio::use_future);
    return fut.get();
  } catch (const std::exception& e) {
    return utils::Fail(utils::Error::Format("http: {}", e.what()));
  }
}

}  // namespace norvane::http
