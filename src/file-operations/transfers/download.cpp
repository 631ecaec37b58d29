// GET and HEAD /downloads/:id.

#include <fmt/format.h>

#include <ctime>

#include "file-operations/read/read.hpp"
#include "file-operations/transfers/server.hpp"
#include "http/request_logging.hpp"
#include "utils/log/log.hpp"

namespace norvane::files::transfers {

namespace asio = boost::asio;
namespace lg = utils::log;
namespace tok = utils::token;

namespace {

constexpr std::size_t kMaxCachedIDLength = 16;

// The client a token download reads through: the one its token's issuer
// builds for transfers.
Result<ClientPtr> TransferClient(rpc::Context& ctx, const FileClients& clients, const tok::ScopedClaims& grant) {
  auto def = clients.GetClientDef(grant.scope.client_name);
  if (!def) return utils::Fail(def.error());
  const auto* issuer = dynamic_cast<const TransferClientBuilder*>(def->get());
  if (!issuer) return utils::Fail("the token's file client serves no transfers");
  return issuer->InitForTransfer(ctx, grant);
}

// Opens the transfer's file, through the token's client or one built from
// the cached transfer's `src`. The job-only bookkeeping of the read job
// (logged parameters, proxy choice) has no reader on a transfer route and is
// skipped.
read::ReadAtResult OpenAt(rpc::Context& ctx, const FileClients& clients, const DownloadTransfer& t) {
  read::Params p;
  p.src = t.src;
  p.path = t.path;
  auto client = t.grant ? TransferClient(ctx, clients, *t.grant) : clients.CreateClient(ctx, p);
  if (!client) return {nullptr, 0, client.error(), std::nullopt};
  return read::ReadAtOp(clients).ReadAt(ctx, **client, p);
}

asio::awaitable<void> ErrorJSON(http::Exchange& ex, int status, const std::string& text) {
  co_await ex.JSON(status, ErrorBody(text));
}

// An IMF-fixdate (Sun, 06 Nov 1994 08:49:37 GMT), whatever the locale.
std::string HTTPDate(utils::TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// What tells two versions of a file apart: a weak entity tag from size and
// modification time (equal tags need not mean equal bytes), and the time.
struct Validators {
  std::string etag;
  std::string last_modified;
  bool date_is_strong = false;  // modified at least a second before now (RFC 9110 8.8.2.2)
};

Validators ValidatorsOf(std::int64_t size, const std::optional<utils::TimePoint>& modified, utils::TimePoint now) {
  Validators v;
  if (!modified) return v;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified->time_since_epoch()).count();
  v.etag = fmt::format("W/\"{:x}-{:x}\"", size, ns);
  v.last_modified = HTTPDate(*modified);
  v.date_is_strong = now - *modified >= std::chrono::seconds(1);
  return v;
}

// Whether a Range may be served under the request's If-Range: only when the
// validator it names still holds. Entity tags compare strongly, so our weak
// tag never matches; a date matches when it is exactly our Last-Modified
// and that date is a strong validator (RFC 9110 13.1.5).
bool IfRangeHolds(const http::Exchange& ex, const Validators& v) {
  const std::string* if_range = ex.Req().header.Find("If-Range");
  if (!if_range) return true;
  std::string_view value = *if_range;
  if (value.starts_with("\"") || value.starts_with("W/")) return false;
  return v.date_is_strong && !v.last_modified.empty() && value == v.last_modified;
}

}  // namespace

bool Server::IsInternal(const http::Exchange& ex) const {
  return ex.FromTrustedProxy() && ex.GetHeader("Upstream-Internal-Request") == "true";
}

std::optional<DownloadTransfer> Server::FetchDownload(http::Exchange& ex, std::string_view id) const {
  if (id.empty()) return std::nullopt;
  if (id.size() <= kMaxCachedIDLength) {
    auto e = cache_->Get(id);
    if (!e || !e->value.download || !e->value.download->initiated_at) return std::nullopt;
    return *e->value.download;
  }
  // The token is a secret: the request log shows its id at most.
  ex.Set(std::string(http::kLogPathKey), std::string("/downloads/[token]"));
  if (!s_.token) return std::nullopt;
  auto c = s_.token->ValidateRequest(id, tok::Scope{"", "read", ""}, ex.ClientIP());
  // Only the tokens we issued for transfers fetch files; a job session
  // token grants a session, not a download.
  if (!c || !c->IsTransfer()) return std::nullopt;
  ex.Set(std::string(http::kLogPathKey), "/downloads/[token jti=" + c->id + "]");
  DownloadTransfer t;
  t.src = JobParams{{"server_type", c->scope.client_name},
                    {"remote_server_id", c->metadata.remote_server_id},
                    {"site_id", c->metadata.site_id}};
  // The answer's type and disposition are the signed ones; the query's
  // copies are for whoever reads the URL and change nothing.
  t.content_disposition = c->content_disposition;
  t.content_type = c->content_type;
  t.path = c->metadata.path;
  t.initiated_at = c->issued_at;
  t.id = c->id;
  // A public URL is served as long as its token (and its query) says; the
  // internal one keeps the route's windows, so that it serves the public
  // for no longer than a public URL would.
  if (c->transfer == tok::kTransferPublic && c->issued_at && c->expires_at)
    t.expires_override = *c->expires_at - *c->issued_at;
  t.grant = std::move(*c);
  return t;
}

asio::awaitable<void> Server::HandleDownload(http::Exchange& ex) const {
  auto started = utils::Clock::now();
  auto found = FetchDownload(ex, ex.Param("id"));
  if (!found || !found->VerifyClientIP(ex)) {
    ex.Status(404);
    co_return;
  }
  DownloadTransfer& t = *found;
  auto slot = co_await TakeSlot(ex, t.id);
  if (!slot) co_return;
  bool internal = IsInternal(ex);
  utils::Duration validity =
      t.expires_override.count() ? t.expires_override
                                 : (internal ? utils::Duration(kInternalDownloadValidity) : kPublicDownloadValidity);
  if (!t.initiated_at || Now() - *t.initiated_at > validity) {
    t.error = Error::New("download has expired");
    co_await ErrorJSON(ex, 403, t.error.Message());
  } else if (t.dir && !internal) {
    t.error = Error::New("directory downloads are only allowed from internal requests");
    ex.Status(404);
  } else if (t.dir && ex.Query("path").empty()) {
    t.error = Error::New("missing path query");
    co_await ErrorJSON(ex, 400, t.error.Message());
  } else if (t.dir && !utils::token::IsEqualOrChildPath(t.path, ex.Query("path"))) {
    t.error = Error::New("path is outside of requested folder");
    co_await ErrorJSON(ex, 400, t.error.Message());
  } else {
    if (t.dir) t.path = ex.Query("path");
    co_await StreamDownload(ex, t);
  }
  ComplianceLog(t.ToComplianceEntry(ex), started);
}

namespace {

// What one trip to the file pool brings back for a GET: the open file, its
// size and validators, the range to send and its first chunk (a small range
// needs no second trip).
struct Opened {
  ReadAtCloserPtr reader;
  Error open_err;
  std::int64_t size = 0;
  std::optional<utils::TimePoint> modified;
  std::optional<ByteRange> range;  // set when a Range header was given, parsed and allowed by If-Range
  bool bad_range = false;
  std::int64_t first = 0, length = 0;
  Result<std::size_t> chunk = 0;
};

}  // namespace

asio::awaitable<void> Server::StreamDownload(http::Exchange& ex, DownloadTransfer& t) const {
  const utils::TimePoint began = Now();
  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), RouteInfo(ex), s_.logger);
  const std::string* range_header = ex.Req().header.Find("Range");
  std::vector<std::uint8_t> buf;
  Opened o = co_await Blocking<Opened>(*s_.file_pool, [&] {
    Opened r;
    auto res = OpenAt(rctx, s_.clients, t);
    if (res.err || !res.reader) {
      r.open_err = res.err ? res.err : Error::New("no reader");
      return r;
    }
    r.reader = std::move(res.reader);
    r.size = res.size;
    r.modified = res.modified;
    r.length = r.size;
    if (range_header && IfRangeHolds(ex, ValidatorsOf(r.size, r.modified, began))) {
      auto parsed = ParseRangeHeader(*range_header, r.size);
      if (!parsed) {
        r.bad_range = true;
        return r;
      }
      r.range = *parsed;
      if (!Satisfiable(*parsed, r.size)) return r;
      r.first = parsed->first;
      r.length = parsed->last - parsed->first + 1;
    }
    if (r.length > 0) {
      // A small first buffer: a peer that never reads holds no more.
      buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(r.length, std::min(kFirstChunk, s_.chunk_size))));
      r.chunk = r.reader->ReadAt(std::span(buf.data(), buf.size()), r.first);
    }
    // A range read whole in this trip needs no second one to close the file.
    if (r.chunk && static_cast<std::int64_t>(*r.chunk) >= r.length) {
      (void)r.reader->Close();
      r.reader.reset();
    }
    return r;
  });
  if (o.open_err) {
    t.error = o.open_err;
    s_.logger.Log(&ex.Ctx(), lg::LevelError, t.error.Message(), rpc::LogValues(t.error));
    co_await FileAccessError(ex, t.error);
    co_return;
  }
  // Closing waits for nothing the answer needs.
  struct Closer {
    ReadAtCloserPtr r;
    asio::thread_pool& pool;
    ~Closer() {
      if (r) asio::post(pool, [f = std::shared_ptr<ReadAtCloser>(std::move(this->r))] { (void)f->Close(); });
    }
  } closer{std::move(o.reader), *s_.file_pool};
  const std::int64_t size = o.size;
  // Every answer about the file says what the browser may do with it.
  ex.Header("X-Content-Type-Options", "nosniff");
  if (o.bad_range) {
    t.error = Error::New("invalid Range header");
    co_await ErrorJSON(ex, 400, t.error.Message());
    co_return;
  }
  const Validators v = ValidatorsOf(size, o.modified, began);
  if (!v.etag.empty()) {
    ex.Header("ETag", v.etag);
    ex.Header("Last-Modified", v.last_modified);
  }
  int status = 200;
  if (o.range) {
    if (!Satisfiable(*o.range, size)) {
      t.error = Error::New("requested range not satisfiable");
      ex.Header("Content-Range", fmt::format("bytes */{}", size));
      co_await ErrorJSON(ex, 416, t.error.Message());
      co_return;
    }
    status = 206;
    ex.Header("Content-Range", fmt::format("bytes {}-{}/{}", o.range->first, o.range->last, size));
  }
  const std::int64_t first = o.first, length = o.length;
  ex.Header("Content-Disposition", ContentDisposition(t.content_disposition, t.path));
  ex.Header("Content-Type", t.content_type);
  ex.Header("Accept-Ranges", "bytes");
  ex.Header("Content-Length", std::to_string(length));
  ex.Status(status);

  std::int64_t sent = 0;
  bool read_failed = false, too_slow = false;
  auto progress = Track("download", t);
  Result<std::size_t> n = std::move(o.chunk);
  while (sent < length) {
    if (!n || *n == 0) {
      read_failed = true;
      if (!n) s_.logger.Log(&ex.Ctx(), lg::LevelError, n.error().Message(), rpc::LogValues(n.error()));
      break;
    }
    auto w = co_await ex.Writer().Write(std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) break;
    sent += static_cast<std::int64_t>(*n);
    progress->bytes = sent;
    if (sent >= length) break;
    if (TooSlow(s_, began, Now(), sent)) {
      too_slow = true;
      break;
    }
    // The peer keeps up: the next trips may carry more (within this
    // request's share of the buffer budget).
    ResizeTransferBuffer(buf, *n == buf.size(), BufferShare());
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, buf.size()));
    std::int64_t at = first + sent;
    n = co_await Blocking<Result<std::size_t>>(
        *s_.file_pool, [&, r = closer.r.get()] { return r->ReadAt(std::span(buf.data(), want), at); });
  }
  t.byte_transferred = sent;
  if (sent < length) {
    // Whatever cut it off, the answer is not complete and must not look so.
    t.error = too_slow ? Error::Format("download too slow: {} of {} bytes", sent, length)
                       : Error::Format("download interrupted after {} of {} bytes", sent, length);
    if (read_failed || too_slow) ex.Writer().Break();
  }
}

asio::awaitable<void> Server::HandleDownloadHead(http::Exchange& ex) const {
  auto found = FetchDownload(ex, ex.Param("id"));
  if (!found || !found->VerifyClientIP(ex)) {
    ex.Status(404);
    co_return;
  }
  DownloadTransfer& t = *found;
  auto slot = co_await TakeSlot(ex, t.id);
  if (!slot) co_return;
  // Internal as for GET: the trusted proxy's mark, never the Host header,
  // which is the client's to choose.
  const bool internal = IsInternal(ex);
  utils::Duration validity =
      t.expires_override.count() ? t.expires_override
                                 : (internal ? utils::Duration(kInternalDownloadValidity) : kPublicDownloadValidity);
  if (!t.initiated_at || Now() - *t.initiated_at > validity) {
    co_await ErrorJSON(ex, 403, "download has expired");
    co_return;
  }
  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), RouteInfo(ex), s_.logger);
  auto opened = co_await Blocking<read::ReadAtResult>(*s_.file_pool, [&] { return OpenAt(rctx, s_.clients, t); });
  if (opened.err || !opened.reader) {
    // Built on its own line: a class temporary in a conditional inside
    // co_await is destroyed twice by g++ 12.
    std::string text = opened.err ? opened.err.Message() : "no reader";
    co_await ErrorJSON(ex, 500, text);
    co_return;
  }
  (void)opened.reader->Close();
  const Validators v = ValidatorsOf(opened.size, opened.modified, Now());
  if (!v.etag.empty()) {
    ex.Header("ETag", v.etag);
    ex.Header("Last-Modified", v.last_modified);
  }
  ex.Header("X-Content-Type-Options", "nosniff");
  ex.Header("Content-Length", std::to_string(opened.size));
  ex.Header("Accept-Ranges", "bytes");
  ex.Status(200);
}

}  // namespace norvane::files::transfers
