// PUT and POST /uploads/:id.

#include <fmt/format.h>

#include "file-operations/transfers/server.hpp"
#include "file-operations/write/write.hpp"
#include "utils/log/log.hpp"

namespace norvane::files::transfers {

namespace asio = boost::asio;
namespace lg = utils::log;

namespace {

asio::awaitable<void> Fail400(http::Exchange& ex, UploadTransfer& t, Error err) {
  std::string text = err.Message();
  t.SetError(std::move(err));
  co_await ex.JSON(400, ErrorBody(text));
}

std::shared_ptr<const rpc::HTTPRequestInfo> Info(const http::Exchange& ex) {
  auto info = std::make_shared<rpc::HTTPRequestInfo>();
  info->method = ex.Req().method;
  info->path = ex.Req().Path();
  info->host = ex.Req().host;
  info->remote_addr = ex.Req().remote_addr;
  info->client_ip = ex.ClientIP();
  info->context = ex.Ctx();
  return info;
}

Error InvalidRange(Error parser_err) { return utils::Join({Error::New("invalid Range header"), std::move(parser_err)}); }

struct Copied {
  std::int64_t bytes = 0;
  Error err;
  bool body_longer = false;  // more body than allowed
};

// Copies the request body into w at offset, at most limit bytes (-1: no
// limit), filling one chunk from the network before each write on the pool.
asio::awaitable<Copied> CopyAt(http::Exchange& ex, asio::thread_pool& pool, WriteAtCloser& w, std::int64_t offset,
                               std::int64_t limit, std::size_t chunk) {
  Copied out;
  std::vector<std::uint8_t> buf(chunk);
  http::Body& body = *ex.Req().body;
  bool ended = false;
  while (!ended) {
    std::size_t fill = 0;
    std::size_t cap = buf.size();
    if (limit >= 0) cap = static_cast<std::size_t>(std::min<std::int64_t>(cap, limit - out.bytes));
    while (fill < cap) {
      auto n = co_await body.Read(std::span(buf.data() + fill, cap - fill));
      if (!n) {
        out.err = n.error();
        co_return out;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      fill += *n;
    }
    if (fill > 0) {
      std::int64_t at = offset + out.bytes;
      auto wr = co_await Blocking<Result<std::size_t>>(
          pool, [&] { return w.WriteAt(std::span<const std::uint8_t>(buf.data(), fill), at); });
      if (!wr) {
        out.err = wr.error();
        co_return out;
      }
      if (*wr != fill) {
        out.err = Error::New("short write");
        co_return out;
      }
      out.bytes += static_cast<std::int64_t>(fill);
    }
    if (limit >= 0 && out.bytes >= limit && !ended) {
      // The range is full: the body must end here.
      std::uint8_t extra;
      auto n = co_await body.Read(std::span(&extra, 1));
      if (!n) out.err = n.error();
      else if (*n > 0) out.body_longer = true;
      co_return out;
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<void> Server::HandleUpload(http::Exchange& ex) const {
  auto started = utils::Clock::now();
  std::shared_ptr<UploadTransfer> t;
  if (auto id = ex.Param("id"); !id.empty())
    if (auto e = cache_->Get(id)) t = e->value.upload;
  if (!t || !t->VerifyClientIP(ex)) {
    ex.Status(404);
    co_return;
  }
  utils::Duration validity = t->expires_override.count() ? t->expires_override : utils::Duration(kUploadValidity);
  if (!t->initiated_at || Now() - *t->initiated_at > validity) {
    // Refreshing the cache entry on every part must not keep an upload alive.
    t->SetError(Error::New("upload has expired"));
    co_await ex.JSON(403, ErrorBody("upload has expired"));
  } else if (ex.Req().header.Has("Range")) {
    co_await UploadRanged(ex, *t);
  } else {
    co_await t->lock.Lock();
    AsyncLockGuard guard(t->lock);
    co_await UploadNumbered(ex, *t);
  }
  ComplianceLog(t->ToComplianceEntry(ex), started);
}

asio::awaitable<void> Server::UploadNumbered(http::Exchange& ex, UploadTransfer& t) const {
  auto pn = ex.GetQuery("part_number");
  if (!pn || pn->empty()) co_return co_await Fail400(ex, t, Error::New("missing part_number"));
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(pn->data(), pn->data() + pn->size(), n);
  if (ec != std::errc() || p != pn->data() + pn->size()) co_return co_await Fail400(ex, t, Error::New("invalid part_number"));
  std::int64_t offset;
  bool in_order;
  {
    std::lock_guard lk(t.state_mu);
    if (n == 1 && t.part_number != 0) {
      t.byte_transferred = 0;
      t.part_number = 0;
    }
    in_order = n == t.part_number + 1;
    if (in_order) t.part_number = n;
    else t.error = Error::New("parts must not be out of order or replayed");
    offset = t.byte_transferred;
  }
  if (!in_order) {
    co_await ex.JSON(400, ErrorBody("parts must not be out of order or replayed"));
    co_return;
  }

  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), Info(ex), s_.logger);
  write::WriteOp op(t.client, nullptr);
  auto opened = co_await Blocking<Result<WriteAtCloserPtr>>(*s_.file_pool, [&]() -> Result<WriteAtCloserPtr> {
    auto w = op.WriterAt(rctx, write::ParamsWriter{t.path, true, std::nullopt});
    // Part 1 replaces the file: no byte of a longer old file may remain.
    if (w && n == 1)
      if (auto* tr = dynamic_cast<Truncater*>(w->get()))
        if (auto r = tr->Truncate(0); !r) return utils::Fail(r.error());
    return w;
  });
  if (!opened) {
    t.SetError(opened.error());
    s_.logger.Log(&ex.Ctx(), lg::LevelError, opened.error().Message(), rpc::LogValues(opened.error()));
    co_await FileAccessError(ex, opened.error());
    co_return;
  }
  WriteAtCloserPtr w = std::move(*opened);
  Copied c = co_await CopyAt(ex, *s_.file_pool, *w, offset, -1, s_.chunk_size);
  auto closed = w->Close();
  {
    std::lock_guard lk(t.state_mu);
    t.byte_transferred += c.bytes;
  }
  Error err = c.err ? c.err : (closed ? Error() : closed.error());
  if (err) {
    t.SetError(err);
    s_.logger.Log(&ex.Ctx(), lg::LevelError, err.Message(), rpc::LogValues(err));
    co_await FileAccessError(ex, err);
    co_return;
  }
  if (ex.Req().content_length > 0 && ex.Req().content_length != c.bytes)
    co_return co_await Fail400(ex, t, Error::New("Content-Length and Body length did not match"));
  ex.Status(200);
}

asio::awaitable<void> Server::UploadRanged(http::Exchange& ex, UploadTransfer& t) const {
  if (!t.asynchronous) co_return co_await Fail400(ex, t, Error::New("asynchronous upload required"));
  // bytes=first-last, or bytes=first- with the length from Content-Length.
  std::string_view range = ex.GetHeader("Range");
  auto parsed = ParseRangeHeader(range, -1);
  std::int64_t first = 0, last = -1;
  bool ok = parsed.has_value() && parsed->first >= 0;
  if (ok) {
    first = parsed->first;
    bool open_ended = range.back() == '-';
    if (open_ended) {
      ok = ex.Req().content_length > 0 && ex.Req().content_length <= INT64_MAX - first;
      if (ok) last = first + ex.Req().content_length - 1;
    } else {
      last = parsed->last;
      ok = last >= first;
    }
  }
  if (!ok) {
    Error perr = Error::New("invalid Range header");
    s_.logger.Log(&ex.Ctx(), lg::LevelError, perr.Message());
    co_return co_await Fail400(ex, t, InvalidRange(perr));
  }
  const std::int64_t length = last - first + 1;

  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), Info(ex), s_.logger);
  write::WriteOp op(t.client, nullptr);
  auto opened = co_await Blocking<Result<WriteAtCloserPtr>>(
      *s_.file_pool, [&] { return op.WriterAt(rctx, write::ParamsWriter{t.path, true, std::nullopt}); });
  if (!opened) {
    t.SetError(opened.error());
    s_.logger.Log(&ex.Ctx(), lg::LevelError, opened.error().Message(), rpc::LogValues(opened.error()));
    co_await FileAccessError(ex, opened.error());
    co_return;
  }
  WriteAtCloserPtr w = std::move(*opened);
  Copied c = co_await CopyAt(ex, *s_.file_pool, *w, first, length, s_.chunk_size);
  (void)w->Close();
  {
    std::lock_guard lk(t.state_mu);
    t.byte_transferred += c.bytes;
    if (c.bytes > 0) t.highest_end = std::max(t.highest_end, first + c.bytes);
  }
  if (c.err) {
    t.SetError(c.err);
    s_.logger.Log(&ex.Ctx(), lg::LevelError, c.err.Message(), rpc::LogValues(c.err));
    co_await FileAccessError(ex, c.err);
    co_return;
  }
  if (c.bytes != length || c.body_longer)
    co_return co_await Fail400(ex, t, Error::New("Byte-Ranges and Body length did not match"));
  ex.Status(200);
}

}  // namespace norvane::files::transfers
