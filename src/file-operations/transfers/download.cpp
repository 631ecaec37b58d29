// GET and HEAD /downloads/:id.

#include <fmt/format.h>

#include "file-operations/read/read.hpp"
#include "file-operations/transfers/server.hpp"
#include "http/request_logging.hpp"
#include "utils/log/log.hpp"

namespace norvane::files::transfers {

namespace asio = boost::asio;
namespace lg = utils::log;

namespace {

constexpr std::size_t kMaxCachedIDLength = 16;

std::shared_ptr<const rpc::HTTPRequestInfo> RequestInfo(const http::Exchange& ex) {
  auto info = std::make_shared<rpc::HTTPRequestInfo>();
  const http::Request& r = ex.Req();
  info->method = r.method;
  info->path = r.Path();
  info->host = r.host;
  info->remote_addr = r.remote_addr;
  info->client_ip = ex.ClientIP();
  info->header = [h = r.header](std::string_view name) { return std::string(h.Get(name)); };
  info->context = ex.Ctx();
  return info;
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

asio::awaitable<void> Server::StreamDownload(http::Exchange& ex, DownloadTransfer& t) const {
  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), RequestInfo(ex), s_.logger);
  read::ReadAtOp op(s_.clients);
  JobParams params{{"path", t.path}, {"src", t.src}};
  auto opened =
      co_await Blocking<read::ReadAtResult>(*s_.file_pool, [&] { return op.Do(rctx, params); });
  if (opened.err || !opened.reader) {
    t.error = opened.err ? opened.err : Error::New("no reader");
    s_.logger.Log(&ex.Ctx(), lg::LevelError, t.error.Message(), rpc::LogValues(t.error));
    co_await FileAccessError(ex, t.error);
    co_return;
  }
  struct Closer {
    ReadAtCloserPtr& r;
    ~Closer() { (void)r->Close(); }
  } closer{opened.reader};
  const std::int64_t size = opened.size;

  std::int64_t first = 0, length = size;
  int status = 200;
  if (const std::string* range = ex.Req().header.Find("Range")) {
    auto r = ParseRangeHeader(*range, size);
    if (!r) {
      t.error = Error::New("invalid Range header");
      co_await ErrorJSON(ex, 400, t.error.Message());
      co_return;
    }
    if (!Satisfiable(*r, size)) {
      t.error = Error::New("requested range not satisfiable");
      ex.Header("Content-Range", fmt::format("bytes */{}", size));
      co_await ErrorJSON(ex, 416, t.error.Message());
      co_return;
    }
    first = r->first;
    length = r->last - r->first + 1;
    status = 206;
    ex.Header("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->last, size));
  }
  if (auto cd = ContentDisposition(t.content_disposition, t.path); !cd.empty()) ex.Header("Content-Disposition", cd);
  ex.Header("Content-Type", t.content_type);
  ex.Header("Accept-Ranges", "bytes");
  ex.Header("Content-Length", std::to_string(length));
  ex.Status(status);

  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, s_.chunk_size)));
  std::int64_t sent = 0;
  bool read_failed = false;
  while (sent < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - sent, buf.size()));
    std::int64_t at = first + sent;
    auto n = co_await Blocking<Result<std::size_t>>(
        *s_.file_pool, [&] { return opened.reader->ReadAt(std::span(buf.data(), want), at); });
    if (!n || *n == 0) {
      read_failed = true;
      if (!n) s_.logger.Log(&ex.Ctx(), lg::LevelError, n.error().Message(), rpc::LogValues(n.error()));
      break;
    }
    auto w = co_await ex.Writer().Write(std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) break;
    sent += static_cast<std::int64_t>(*n);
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
  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), RequestInfo(ex), s_.logger);
  read::ReadAtOp op(s_.clients);
  JobParams params{{"path", t.path}, {"src", t.src}};
  auto opened =
      co_await Blocking<read::ReadAtResult>(*s_.file_pool, [&] { return op.Do(rctx, params); });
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
