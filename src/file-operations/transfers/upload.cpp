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

Error InvalidRange(Error parser_err) { return utils::Join({Error::New("invalid Range header"), std::move(parser_err)}); }

struct Copied {
  std::int64_t bytes = 0;
  Error err;
  bool body_longer = false;  // more body than allowed
  bool too_slow = false;     // the sender fell below the minimum rate
};

// Copies the request body into w at offset, at most limit bytes (-1: no
// limit), filling one buffer from the network before each write on the pool.
// The buffer starts small and grows while the sender keeps it full; a sender
// below the minimum rate is cut.
asio::awaitable<Copied> CopyAt(http::Exchange& ex, const Server& server, const UploadTransfer& t, WriteAtCloser& w,
                               std::int64_t offset, std::int64_t limit) {
  const Settings& s = server.Config();
  auto progress = server.Track("upload", t);
  const utils::TimePoint began = server.Now();
  Copied out;
  std::int64_t expect = limit >= 0 ? limit : ex.Req().content_length;
  std::size_t first = std::min(kFirstChunk, s.chunk_size);
  std::vector<std::uint8_t> buf(expect > 0 ? static_cast<std::size_t>(std::min<std::int64_t>(expect, first)) : first);
  http::Body& body = *ex.Req().body;
  bool ended = false;
  while (!ended) {
    std::size_t fill = 0;
    std::size_t cap = buf.size();
    if (limit >= 0) cap = static_cast<std::size_t>(std::min<std::int64_t>(cap, limit - out.bytes));
    while (fill < cap) {
      // Waiting for bytes still to come: a sender below the minimum rate
      // has had its chance.
      const std::int64_t got = out.bytes + static_cast<std::int64_t>(fill);
      if ((expect <= 0 || got < expect) && TooSlow(s, began, server.Now(), got)) {
        out.too_slow = true;
        out.err = Error::Format("upload too slow: {} bytes", got);
        co_return out;
      }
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
          *s.file_pool, [&] { return w.WriteAt(std::span<const std::uint8_t>(buf.data(), fill), at); });
      if (!wr) {
        out.err = wr.error();
        co_return out;
      }
      if (*wr != fill) {
        out.err = Error::New("short write");
        co_return out;
      }
      out.bytes += static_cast<std::int64_t>(fill);
      progress->bytes = out.bytes;
      ResizeTransferBuffer(buf, fill == buf.size(), server.BufferShare());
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
  auto slot = co_await TakeSlot(ex, t->id);
  if (!slot) co_return;
  utils::Duration validity = t->expires_override.count() ? t->expires_override : utils::Duration(kUploadValidity);
  if (!t->initiated_at || Now() - *t->initiated_at > validity) {
    // Refreshing the cache entry on every part must not keep an upload alive.
    t->SetError(Error::New("upload has expired"));
    co_await ex.JSON(403, ErrorBody("upload has expired"));
  } else if (ex.Req().header.Has("Range")) {
    co_await UploadRanged(ex, *t);
  } else {
    // The part before holds the lock for as long as its sender keeps the
    // minimum rate; the per-transfer request cap bounds who waits.
    co_await t->lock.Lock();
    AsyncLockGuard guard(t->lock);
    co_await UploadNumbered(ex, *t);
  }
  ComplianceLog(t->ToComplianceEntry(ex), started);
}

namespace {

// Answers a copy that failed: 408 for a sender below the minimum rate (the
// connection closes, the rest of its body unread), else by the file error.
asio::awaitable<void> CopyFailed(http::Exchange& ex, const Copied& c) {
  if (c.too_slow) {
    // The rest of its body is not worth waiting for.
    ex.Header("Connection", "close");
    co_await ex.JSON(408, ErrorBody(c.err.Message()));
    co_return;
  }
  co_await Server::FileAccessError(ex, c.err);
}

}  // namespace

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
    if (in_order) {
      t.part_number = n;
      // Until this part is whole the data stops short of it.
      t.numbered_incomplete = true;
    } else {
      t.error = Error::New("parts must not be out of order or replayed");
    }
    offset = t.byte_transferred;
  }
  if (!in_order) {
    co_await ex.JSON(400, ErrorBody("parts must not be out of order or replayed"));
    co_return;
  }

  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), RouteInfo(ex), s_.logger);
  // Part 1 starts the new version afresh: no byte of an earlier attempt, or
  // of a longer old file, may remain.
  auto opened = co_await Blocking<Result<WriteAtCloserPtr>>(*s_.file_pool,
                                                            [&] { return OpenUploadWriter(rctx, t, n == 1); });
  if (!opened) {
    t.SetError(opened.error());
    s_.logger.Log(&ex.Ctx(), lg::LevelError, opened.error().Message(), rpc::LogValues(opened.error()));
    co_await FileAccessError(ex, opened.error());
    co_return;
  }
  WriteAtCloserPtr w = std::move(*opened);
  Copied c = co_await CopyAt(ex, *this, t, *w, offset, -1);
  auto closed = w->Close();
  if (!c.err && !closed) c.err = closed.error();
  bool whole = !c.err && !(ex.Req().content_length > 0 && ex.Req().content_length != c.bytes);
  {
    std::lock_guard lk(t.state_mu);
    t.byte_transferred += c.bytes;
    if (n == 1) t.highest_end = 0;
    t.highest_end = std::max(t.highest_end, offset + c.bytes);
    t.numbered_incomplete = !whole;
  }
  if (c.err) {
    t.SetError(c.err);
    s_.logger.Log(&ex.Ctx(), lg::LevelError, c.err.Message(), rpc::LogValues(c.err));
    co_await CopyFailed(ex, c);
    co_return;
  }
  if (!whole) co_return co_await Fail400(ex, t, Error::New("Content-Length and Body length did not match"));
  ex.Status(200);
}

namespace {

// bytes=first-last, or bytes=first- with the length from Content-Length;
// both within kMaxUploadOffset, so that no length overflows and nothing is
// written far beyond any real file.
std::optional<ByteRange> UploadRange(std::string_view range, std::int64_t content_length) {
  auto parsed = ParseRangeHeader(range, -1);
  if (!parsed || parsed->first < 0 || parsed->first >= kMaxUploadOffset) return std::nullopt;
  ByteRange r{parsed->first, 0};
  if (range.back() == '-') {
    if (content_length <= 0 || content_length > kMaxUploadOffset - r.first) return std::nullopt;
    r.last = r.first + content_length - 1;
  } else {
    r.last = parsed->last;
    if (r.last < r.first || r.last >= kMaxUploadOffset) return std::nullopt;
  }
  return r;
}

}  // namespace

asio::awaitable<void> Server::UploadRanged(http::Exchange& ex, UploadTransfer& t) const {
  if (!t.asynchronous) co_return co_await Fail400(ex, t, Error::New("asynchronous upload required"));
  auto range = UploadRange(ex.GetHeader("Range"), ex.Req().content_length);
  if (!range) {
    Error perr = Error::New("invalid Range header");
    s_.logger.Log(&ex.Ctx(), lg::LevelError, perr.Message());
    co_return co_await Fail400(ex, t, InvalidRange(perr));
  }
  const std::int64_t first = range->first;
  const std::int64_t length = range->last - range->first + 1;
  // A body that says it is another length cannot fill the range: refuse it
  // before a byte is written.
  if (ex.Req().content_length >= 0 && ex.Req().content_length != length)
    co_return co_await Fail400(ex, t, Error::New("Byte-Ranges and Body length did not match"));

  rpc::Context rctx = rpc::RouteContext(ex.Ctx(), RouteInfo(ex), s_.logger);
  auto opened = co_await Blocking<Result<WriteAtCloserPtr>>(*s_.file_pool,
                                                            [&] { return OpenUploadWriter(rctx, t, false); });
  if (!opened) {
    t.SetError(opened.error());
    s_.logger.Log(&ex.Ctx(), lg::LevelError, opened.error().Message(), rpc::LogValues(opened.error()));
    co_await FileAccessError(ex, opened.error());
    co_return;
  }
  WriteAtCloserPtr w = std::move(*opened);
  Copied c = co_await CopyAt(ex, *this, t, *w, first, length);
  (void)w->Close();
  {
    std::lock_guard lk(t.state_mu);
    t.byte_transferred += c.bytes;
    if (c.bytes > 0) t.highest_end = std::max(t.highest_end, first + c.bytes);
  }
  if (c.err) {
    t.SetError(c.err);
    s_.logger.Log(&ex.Ctx(), lg::LevelError, c.err.Message(), rpc::LogValues(c.err));
    co_await CopyFailed(ex, c);
    co_return;
  }
  if (c.bytes != length || c.body_longer)
    co_return co_await Fail400(ex, t, Error::New("Byte-Ranges and Body length did not match"));
  ex.Status(200);
}

}  // namespace norvane::files::transfers
