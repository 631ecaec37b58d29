// GET and HEAD /downloads/:id.

#include <fmt/format.h>

#include "file-operations/read/read.hpp"
#include "file-operations/transfers/server.hpp"
#include "http/request_logging.hpp"
#include "norvane-rpc/http_request_info.hpp"
#include "utils/log/log.hpp"

namespace norvane::files::transfers {

namespace asio = boost::asio;
namespace lg = utils::log;

namespace {

constexpr std::size_t kMaxCachedIDLength = 16;

// Opens the transfer's file through a client built from its `src` (for a
// token download, the agent client checks the token again). The job-only
// bookkeeping of the read job (logged parameters, proxy choice) has no
// reader on a transfer route and is skipped.
read::ReadAtResult OpenAt(rpc::Context& ctx, const FileClients& clients, const DownloadTransfer& t) {
  read::Params p;
  p.src = t.src;
  p.path = t.path;
  auto client = clients.CreateClient(ctx, p);
  if (!client) return {nullptr, 0, client.error()};
  return read::ReadAtOp(clients).ReadAt(ctx, **client, p);
}

asio::awaitable<void> ErrorJSON(http::Exchange& ex, int status, const std::string& text) {
  co_await ex.JSON(status, ErrorBody(text));
}

std::string HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(host.substr(0, host.rfind(':') == std::string_view::npos ? host.size() : host.rfind(':')));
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
  auto c = s_.token->ValidateRequest(id, utils::token::Scope{"", "read", ""}, ex.ClientIP());
  if (!c) return std::nullopt;
  ex.Set(std::string(http::kLogPathKey), "/downloads/[token jti=" + c->id + "]");
  DownloadTransfer t;
  t.src = JobParams{{"server_type", c->scope.client_name},
                    {"access_token", std::string(id)},
                    {"remote_server_id", c->metadata.remote_server_id},
                    {"site_id", c->metadata.site_id}};
  t.content_disposition = ex.Query("content_disposition");
  t.content_type = ex.Query("content_type");
  t.path = c->metadata.path;
  t.initiated_at = c->issued_at;
  t.id = c->id;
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
// size, the range to send and its first chunk (a small range needs no second
// trip).
struct Opened {
  ReadAtCloserPtr reader;
  Error open_err;
  std::int64_t size = 0;
  std::optional<ByteRange> range;  // set when a Range header was given and parsed
  bool bad_range = false;
  std::int64_t first = 0, length = 0;
  Result<std::size_t> chunk = 0;
};

}  // namespace

asio::awaitable<void> Server::StreamDownload(http::Exchange& ex, DownloadTransfer& t) const {
  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), rpc::HTTPRequestInfoFrom(ex), s_.logger);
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
    r.length = r.size;
    if (range_header) {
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
      buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(r.length, s_.chunk_size)));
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
  if (o.bad_range) {
    t.error = Error::New("invalid Range header");
    co_await ErrorJSON(ex, 400, t.error.Message());
    co_return;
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
  if (auto cd = ContentDisposition(t.content_disposition, t.path); !cd.empty()) ex.Header("Content-Disposition", cd);
  ex.Header("Content-Type", t.content_type);
  ex.Header("Accept-Ranges", "bytes");
  ex.Header("Content-Length", std::to_string(length));
  ex.Status(status);

  std::int64_t sent = 0;
  bool read_failed = false;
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
    if (sent >= length) break;
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, buf.size()));
    std::int64_t at = first + sent;
    n = co_await Blocking<Result<std::size_t>>(
        *s_.file_pool, [&, r = closer.r.get()] { return r->ReadAt(std::span(buf.data(), want), at); });
  }
  t.byte_transferred = sent;
  if (sent < length) {
    // Whatever cut it off, the answer is not complete and must not look so.
    t.error = Error::Format("download interrupted after {} of {} bytes", sent, length);
    if (read_failed) ex.Writer().Break();
  }
}

asio::awaitable<void> Server::HandleDownloadHead(http::Exchange& ex) const {
  auto found = FetchDownload(ex, ex.Param("id"));
  if (!found || !found->VerifyClientIP(ex)) {
    ex.Status(404);
    co_return;
  }
  DownloadTransfer& t = *found;
  bool internal;
  if (s_.endpoints && s_.endpoints->Internal().URL()) {
    internal = HostName(ex.Req().host) == std::string(s_.endpoints->Internal().URL()->host());
  } else {
    internal = IsInternal(ex);
  }
  utils::Duration validity =
      t.expires_override.count() ? t.expires_override
                                 : (internal ? utils::Duration(kInternalDownloadValidity) : kPublicDownloadValidity);
  if (!t.initiated_at || Now() - *t.initiated_at > validity) {
    co_await ErrorJSON(ex, 403, "download has expired");
    co_return;
  }
  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), rpc::HTTPRequestInfoFrom(ex), s_.logger);
  auto opened = co_await Blocking<read::ReadAtResult>(*s_.file_pool, [&] { return OpenAt(rctx, s_.clients, t); });
  if (opened.err || !opened.reader) {
    co_await ErrorJSON(ex, 500, opened.err ? opened.err.Message() : "no reader");
    co_return;
  }
  (void)opened.reader->Close();
  ex.Header("Content-Length", std::to_string(opened.size));
  ex.Header("Accept-Ranges", "bytes");
  ex.Status(200);
}

}  // namespace norvane::files::transfers
