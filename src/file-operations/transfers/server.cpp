/*
 * Sets up the transfer routes and keeps the state that requests share: the transfer cache, the
 * slot counters, the in-flight list and the rate limiter. Init builds the cache, starts a thread
 * that cleans up after evicted uploads and registers routes by permission; the destructor shuts
 * the cache down and then joins that thread. A request passes the limiter first, if one is set; a
 * download then takes a slot and sizes its buffer by the number of slots in use. The remaining
 * functions turn transfers into JSON and compliance entries and handle Range and
 * Content-Disposition headers.
 */
#include "file-operations/transfers/server.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "file-operations/clients/filesystem/os_file.hpp"
#include "file-operations/errors.hpp"
#include "file-operations/pathutil.hpp"
#include "file-operations/write/write.hpp"
#include "http/gin_engine.hpp"
#include "norvane-rpc/http_request_info.hpp"
#include "utils/log/log.hpp"

namespace norvane::files::transfers {

namespace asio = boost::asio;
namespace lg = utils::log;

// ---- transfers --------------------------------------------------------------

bool Transfer::VerifyClientIP(const http::Exchange& ex) const {
  // A transfer without a client address is open to any caller that has its id. Otherwise the
  // address must match, unless a trusted proxy marks the request as internal; Server::IsInternal
  // applies the same test.
  if (client_ip.empty()) return true;
  if (ex.ClientIP() == client_ip) return true;
  return ex.FromTrustedProxy() && ex.GetHeader("Upstream-Internal-Request") == "true";
}

namespace {

// The error and byte count come in as arguments because an upload's are guarded by its state_mu,
// which this function does not take. Unset errors and times are written as null, while client_ip
// is left out when empty.
bj::object TransferFields(const Transfer& t, const Error& err, std::int64_t bytes) {
  bj::object o;
  o["error"] = err ? bj::value(err.Message()) : bj::value(nullptr);
  o["id"] = t.id;
  o["byte_transferred"] = bytes;
  o["initiated_at"] = t.initiated_at ? bj::value(utils::FormatRFC3339Nano(*t.initiated_at)) : bj::value(nullptr);
  o["path"] = t.path;
  if (!t.client_ip.empty()) o["client_ip"] = t.client_ip;
  return o;
}

ComplianceEntry Entry(const Transfer& t, const http::Exchange& ex, std::string job_name, const Error& err,
                      std::int64_t bytes) {
  ComplianceEntry e;
  e.job_name = job_name;
  e.path = t.path;
  e.finished_at.time = utils::Clock::now();
  e.total_bytes_read = bytes;
  e.job_id = t.id;
  e.client_ip = ex.ClientIP();
  // The source is wrapped under "src", the key a job's parameters would have, so that the shared
  // conversion can read it.
  e = JobParamsToComplianceEntry(std::move(e), bj::object{{"src", t.src}});
  if (err) {
    e.error_message = err.Message();
    e.error_operation = job_name;
    e.status = "error";
  } else {
    e.status = "complete";
  }
  return e;
}

}  // namespace

bj::value DownloadTransfer::ToJSON() const {
  bj::object o = TransferFields(*this, error, byte_transferred);
  if (!content_type.empty()) o["content_type"] = content_type;
  if (!content_disposition.empty()) o["content_disposition"] = content_disposition;
  return o;
}

ComplianceEntry DownloadTransfer::ToComplianceEntry(const http::Exchange& ex) const {
  return Entry(*this, ex, "download", error, byte_transferred);
}

bj::value UploadTransfer::ToJSON() const {
  // Upload parts may change the error and the byte count while the cache entry is being printed.
  std::lock_guard lk(state_mu);
  return TransferFields(*this, error, byte_transferred);
}

ComplianceEntry UploadTransfer::ToComplianceEntry(const http::Exchange& ex) const {
  Error err;
  std::int64_t bytes;
  {
    // Both values are copied under one lock so that they belong together; the entry is then built
    // without holding it.
    std::lock_guard lk(state_mu);
    err = error;
    bytes = byte_transferred;
  }
  return Entry(*this, ex, "upload", err, bytes);
}

// An entry holds either a download or an upload; with neither it prints as null.
bj::value CachedTransfer::ToJSON() const {
  if (download) return download->ToJSON();
  if (upload) return upload->ToJSON();
  return nullptr;
}

// ---- request bounds -----------------------------------------------------------

RequestSlots::Verdict RequestSlots::Take(const std::string& transfer_id, std::size_t per_transfer, std::size_t total) {
  // Both limits are checked and both counters raised under one lock, otherwise two requests could
  // each take the last slot.
  std::lock_guard lk(mu_);
  if (total_ >= total) return Verdict::kServerFull;
  std::size_t& mine = per_transfer_[transfer_id];
  if (mine >= per_transfer) {
    // operator[] has just created this entry if the id was new. With a per-transfer limit of 0 it
    // would stay behind at zero, since no Give follows a refused Take.
    if (mine == 0) per_transfer_.erase(transfer_id);
    return Verdict::kTransferFull;
  }
  ++mine;
  // in_use_ is an atomic copy of total_, written only with mu_ held; a reader without the lock may
  // see a slightly older count.
  in_use_.store(++total_, std::memory_order_relaxed);
  return Verdict::kTaken;
}

// Must be called once for each successful Take. An id without an entry is ignored, which keeps
// total_ from falling below the real count, and an entry that reaches zero is removed.
void RequestSlots::Give(const std::string& transfer_id) {
  std::lock_guard lk(mu_);
  auto it = per_transfer_.find(transfer_id);
  if (it == per_transfer_.end()) return;
  in_use_.store(--total_, std::memory_order_relaxed);
  if (--it->second == 0) per_transfer_.erase(it);
}

// The list holds only weak pointers, so a request is listed for as long as the caller keeps the
// returned object. Nothing has to unregister: expired entries are swept out at the next call.
std::shared_ptr<InFlight> Server::Track(std::string kind, const Transfer& t) const {
  auto f = std::make_shared<InFlight>();
  f->kind = std::move(kind);
  f->id = t.id;
  f->path = t.path;
  f->started = utils::Clock::now();
  std::lock_guard lk(in_flight_->mu);
  std::erase_if(in_flight_->list, [](const auto& w) { return w.expired(); });
  in_flight_->list.push_back(f);
  return f;
}

std::vector<Server::Progress> Server::InFlightRequests() const {
  std::vector<Progress> out;
  std::lock_guard lk(in_flight_->mu);
  for (const auto& w : in_flight_->list)
    if (auto f = w.lock()) out.push_back({f->kind, f->id, f->path, f->bytes.load(), f->started});
  return out;
}

// A null result means that the 429 or 503 has already been sent, so the caller must return without
// writing another answer, as HandleDownload does.
asio::awaitable<std::unique_ptr<HeldSlot>> Server::TakeSlot(http::Exchange& ex, const std::string& transfer_id) const {
  const auto verdict = slots_->Take(transfer_id, s_.max_requests_per_transfer, s_.max_transfer_requests);
  if (verdict == RequestSlots::Verdict::kTaken) co_return std::make_unique<HeldSlot>(slots_, transfer_id);
  ex.Header("Retry-After", "1");
  if (verdict == RequestSlots::Verdict::kTransferFull) co_await ex.JSON(429, ErrorBody("too many requests for this transfer"));
  else co_await ex.JSON(503, ErrorBody("too many transfers"));
  co_return nullptr;
}

// Divides the buffer budget evenly among running requests, within bounds. With a budget of 64 MiB
// and chunks of 1 MiB, 16 requests would get 4 MiB each and are capped at 1 MiB, while 128
// requests get 512 KiB each unless the floor is higher. The floor applies even when the budget is
// then exceeded. A count of 0 is taken as 1 to avoid dividing by zero.
std::size_t BufferShare(const Settings& s, std::size_t in_flight) {
  const std::size_t floor = std::min(kFirstChunk, s.chunk_size);
  const std::size_t share = s.buffer_budget / std::max<std::size_t>(in_flight, 1);
  return std::clamp(share, floor, std::max(floor, s.chunk_size));
}

std::size_t Server::BufferShare() const { return transfers::BufferShare(s_, slots_->InUse()); }

// Grows by doubling, and only after a read that filled the buffer: with a share of 200 KiB, 64 KiB
// becomes 128 and then 200. When the share drops below the current size the buffer shrinks at
// once, losing the bytes beyond it, so call this only after its contents have been sent.
void ResizeTransferBuffer(std::vector<std::uint8_t>& buf, bool filled, std::size_t share) {
  if (buf.size() > share) {
    buf.resize(share);
    buf.shrink_to_fit();
  } else if (filled && buf.size() < share) {
    // Reserved first: a growing resize alone may round the capacity up past
    // the share.
    const std::size_t next = std::min(buf.size() * 2, share);
    buf.reserve(next);
    buf.resize(next);
  }
}

// Compares the average since the start, not the latest speed. With a minimum of 1000 bytes per
// second, a transfer 20 seconds old and past its grace period needs 20000 bytes; 19999 is too
// slow. A minimum of 0 or less turns the check off.
bool TooSlow(const Settings& s, utils::TimePoint started, utils::TimePoint now, std::int64_t bytes) {
  if (s.min_bytes_per_second <= 0) return false;
  utils::Duration elapsed = now - started;
  if (elapsed <= s.min_rate_grace) return false;
  double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(bytes) < static_cast<double>(s.min_bytes_per_second) * seconds;
}

std::shared_ptr<const rpc::HTTPRequestInfo> RouteInfo(const http::Exchange& ex) {
  auto info = rpc::HTTPRequestInfoFrom(ex);
  info->path = ex.FullPath();
  return info;
}

// Staging needs both a client that supports it and a staging name on the transfer. UploadFinalize
// makes the same test to choose between commit and truncate, so the two must change together.
Result<WriteAtCloserPtr> OpenUploadWriter(rpc::Context& ctx, const UploadTransfer& t, bool restart) {
  if (const auto* st = dynamic_cast<const write::DefStaged*>(t.client.get()); st && !t.staging_name.empty())
    return st->StagingWriterAt(ctx, t.path, t.staging_name, restart);
  // A client that cannot stage writes in place; a restart must still leave
  // no byte of a longer old file behind.
  write::WriteOp op(t.client, nullptr);
  auto w = op.WriterAt(ctx, write::ParamsWriter{t.path, true, std::nullopt});
  if (w && restart)
    if (auto* tr = dynamic_cast<Truncater*>(w->get()))
      if (auto r = tr->Truncate(0); !r) return utils::Fail(r.error());
  return w;
}

// ---- rate limiter -----------------------------------------------------------

Result<std::shared_ptr<RateLimiter>> RateLimiter::Parse(std::string_view text,
                                                        std::function<utils::TimePoint()> clock) {
  // The text is a count and a period letter joined by exactly one dash: "100-M" allows 100
  // requests a minute. A second dash is refused, which also rules out negative counts.
  auto dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos)
    return utils::Fail(fmt::format("incorrect format '{}'", text));
  std::string_view limit = text.substr(0, dash), period = text.substr(dash + 1);
  auto rl = std::make_shared<RateLimiter>();
  if (period == "S" || period == "s") rl->period_ = std::chrono::seconds(1);
  else if (period == "M" || period == "m") rl->period_ = std::chrono::minutes(1);
  else if (period == "H" || period == "h") rl->period_ = std::chrono::hours(1);
  else if (period == "D" || period == "d") rl->period_ = std::chrono::hours(24);
  else return utils::Fail(fmt::format("incorrect period '{}'", period));
  // The number must use up all of its text, so "10x" fails, as does a count too large for the
  // type.
  auto [p, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), rl->limit_);
  if (limit.empty() || ec != std::errc() || p != limit.data() + limit.size() || rl->limit_ < 0)
    return utils::Fail(fmt::format("incorrect limit '{}'", limit));
  rl->clock_ = std::move(clock);
  return rl;
}

// Counts requests in fixed windows aligned to the epoch. With a one-minute period, second 125
// falls into the window that starts at 120 and resets at 180. A client can therefore use up one
// window's limit at its end and the next one's right after.
RateLimiter::Decision RateLimiter::Take(const std::string& key) {
  auto now = clock_ ? clock_() : utils::Clock::now();
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t start = secs - secs % period_.count();
  std::lock_guard lk(mu_);
  // Old windows go once they are over, so the map holds only live clients.
  if (windows_.size() > 4096)
    std::erase_if(windows_, [&](const auto& kv) { return kv.second.start != start; });
  Window& w = windows_[key];
  // Covers a key seen for the first time as well as one whose last window is over.
  if (w.start != start) w = Window{start, 0};
  ++w.count;
  // The request itself is already counted: with a limit of 2 the first two calls leave 1 and 0,
  // and the third is refused with 0 remaining. Refused calls count as well, but cannot extend the
  // window.
  Decision d{w.count <= limit_, limit_, std::max<std::int64_t>(0, limit_ - w.count), start + period_.count()};
  return d;
}

http::HandlerFunc RateLimiter::Middleware() const {
  auto self = const_cast<RateLimiter*>(this);
  return [self](http::Exchange& ex) -> asio::awaitable<void> {
    // The routes of a server share this limiter, so a client's uploads and downloads draw on the
    // same count. The headers are set before the decision so that a refusal carries them too.
    auto d = self->Take(ex.ClientIP());
    ex.Header("X-RateLimit-Limit", std::to_string(d.limit));
    ex.Header("X-RateLimit-Remaining", std::to_string(d.remaining));
    ex.Header("X-RateLimit-Reset", std::to_string(d.reset_unix));
    if (!d.allowed) {
      ex.Abort();
      co_await ex.String(429, "Limit exceeded");
      co_return;
    }
    co_await ex.Next();
  };
}

// ---- server -------------------------------------------------------------------

Result<std::shared_ptr<Server>> Server::Init(Settings s, utils::Context lifetime) {
  // ComplianceLog uses the logger without testing it, so a server without one is not built.
  if (!s.compliance_logger) return utils::Fail("compliance logger is required");
  if (s.cache_size == 0) s.cache_size = 128;
  if (s.permissions.empty()) s.permissions = std::string(kReadWrite);
  if (!s.file_pool) s.file_pool = std::make_shared<asio::thread_pool>(4);
  if (s.chunk_size == 0) s.chunk_size = 1024 * 1024;
  std::shared_ptr<Server> srv(new Server(std::move(s)));
  // The settings were moved into the server above; from here on only st may be read.
  Settings& st = srv->s_;

  auto notices = std::make_shared<utils::Channel<utils::tlru::EvictedEntry<CachedTransfer>>>();
  auto cfg = utils::tlru::Config<CachedTransfer>{}
                 .WithContext(lifetime)
                 .WithEvictionPolicy(utils::tlru::EvictionPolicy::LRA)
                 .WithEvictionChannel(notices)
                 .WithMaxSize(st.cache_size)
                 .WithTTL(kCacheTTL)
                 .WithSkipEvictionOnLookup();
  if (st.clock) cfg.WithClock(st.clock);
  srv->cache_ = TransferCache::New(std::move(cfg));
  // The thread captures the channel and the logger but not the server, so it does not keep the
  // server alive. Its loop ends when Receive returns nothing.
  srv->eviction_listener_ = std::thread([notices, logger = st.logger] {
    while (auto e = notices->Receive()) {
      // An upload that leaves the cache unfinished leaves no staging file
      // behind (a finalized one has already been renamed into place).
      if (const auto& up = e->value.upload; up && !up->staging_name.empty())
        if (const auto* stager = dynamic_cast<const write::DefStaged*>(up->client.get()))
          if (Error err = stager->DiscardStaged(up->path, up->staging_name))
            logger.Log(nullptr, lg::LevelWarn, "removing an unfinished upload's staging file",
                       {lg::String("error", err.Message())});
      bj::value v = e->ToJSON();
      std::vector<lg::Attr> attrs;
      for (const auto& kv : v.as_object()) attrs.push_back(lg::Any(std::string(kv.key()), kv.value()));
      logger.Log(nullptr, lg::LevelDebug, "cache eviction", std::move(attrs));
    }
  });

  if (!st.router) {
    auto r = http::GinEngine(st.logger);
    if (!r) return utils::Fail(r.error());
    st.router = std::shared_ptr<http::Router>(std::move(*r));
  }
  // From here on a failed return destroys the server, and its destructor stops the thread started
  // above.
  if (!st.transfer_rate_limit.empty()) {
    auto rl = RateLimiter::Parse(st.transfer_rate_limit, st.clock);
    if (!rl) return utils::Fail(rl.error());
    srv->limiter_ = *rl;
  }

  // The server holds the router and the router holds these handlers; a strong pointer here would
  // close the cycle and the server would never be destroyed. Each request locks the pointer and so
  // keeps the server alive until its handler is done.
  std::weak_ptr<const Server> weak = srv;
  auto chain = [&](auto method) {
    http::HandlersChain c;
    if (srv->limiter_) c.push_back(srv->limiter_->Middleware());
    c.push_back([weak, method](http::Exchange& ex) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) {
        ex.Status(503);
        co_return;
      }
      co_await ((*self).*method)(ex);
    });
    return c;
  };
  // A permissions value other than these three registers no transfer route at all.
  bool reads = st.permissions == kReadOnly || st.permissions == kReadWrite;
  bool writes = st.permissions == kWriteOnly || st.permissions == kReadWrite;
  if (reads) {
    if (st.ping_route)
      st.router->GET("/ping", [](http::Exchange& ex) -> asio::awaitable<void> { co_await ex.String(200, "pong"); });
    st.router->Handle("GET", "/downloads/:id", chain(&Server::HandleDownload));
    st.router->Handle("HEAD", "/downloads/:id", chain(&Server::HandleDownloadHead));
  }
  if (writes) {
    st.router->Handle("PUT", "/uploads/:id", chain(&Server::HandleUpload));
    st.router->Handle("POST", "/uploads/:id", chain(&Server::HandleUpload));
  }
  return srv;
}

Server::~Server() {
  // The order is needed: the listener waits in Receive, and joining before the shutdown could wait
  // forever.
  if (cache_) cache_->Shutdown();
  if (eviction_listener_.joinable()) eviction_listener_.join();
}

Result<void> Server::Store(CachedTransfer t, utils::Duration validity) const {
  // One of the two pointers must be set; with neither, the upload pointer would be followed while
  // null.
  std::string id = t.download ? t.download->id : t.upload->id;
  return cache_->Set(utils::tlru::Entry<CachedTransfer>{std::move(id), std::move(t), Now() + validity});
}

void Server::ComplianceLog(ComplianceEntry entry, utils::TimePoint started) const {
  // The times overwrite those in the entry, so the record covers the whole request from the moment
  // its handler began.
  entry.started_at.time = started;
  entry.finished_at.time = utils::Clock::now();
  s_.compliance_logger->Log(SetTimes(std::move(entry)));
}

asio::awaitable<void> Server::FileAccessError(http::Exchange& ex, const Error& err) {
  int status = 500;
  // An operating system error number decides first. Only if it gives no answer is the chain of
  // wrapped errors searched from the outside in, stopping at the first one that maps to 403 or
  // 404; otherwise the answer is 500.
  int e = filesystem::ErrnoOf(err);
  if (e == EACCES || e == EPERM) status = 403;
  else if (e == ENOENT || e == ENOTDIR) status = 404;
  for (Error cur = err; cur && status == 500; cur = cur.Unwrap()) {
    if (const rpc::Value* v = AsValue(cur)) {
      const std::string& type = v->error_response.type;
      if (type == "not_found" || v->status == rpc::kNotFound) status = 404;
      else if (type == "permission_denied" || type == "permissions") status = 403;
    }
  }
  co_await ex.JSON(status, ErrorBody(err.Message()));
}

// ---- helpers ----------------------------------------------------------------

namespace {

Result<std::int64_t> ParseInt64(std::string_view s) {
  // from_chars does not accept a leading plus, so it is removed here. The rest must be a complete
  // number that fits; empty text, trailing characters and overflow fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return utils::Fail("invalid Range header");
  return v;
}

// Empty pieces are kept: "5-" gives "5" and "", which is how ParseRangeHeader recognizes an open
// end.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Writes the value in one of three forms: percent-encoded if it has control or non-ASCII bytes (a
// tab does not count), bare if it is a token, otherwise quoted with backslashes before quotes and
// backslashes.
void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "; ";
  bool encode = false;
  for (unsigned char c : value)
    if ((c < ' ' || c > '~') && c != '\t') encode = true;
  if (encode) {
    out += name;
    out += "*=utf-8''";
    for (unsigned char c : value) {
      // The star, quote and percent sign are token characters but have a meaning in the encoded
      // form, so they are escaped as well. Other bytes become two hex digits each: é is C3 A9 in
      // UTF-8 and is written %C3%A9.
      if (IsTokenChar(c) && c != '*' && c != '\'' && c != '%') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return;
  }
  out += name;
  out += '=';
  if (IsToken(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

bj::value ErrorBody(std::string_view text) {
  bj::object o;
  o["error"] = text;
  return o;
}

// Accepts a single range with an explicit start. For a file of 100 bytes, "bytes=10-" gives 10 to
// 99 and "bytes=90-200" is cut to 90 to 99. "bytes=-5" fails for its empty start, and
// "bytes=0-1,5-6" because it has two dashes. "bytes=200-300" does parse; Satisfiable then rejects
// it, so the caller can answer 416 instead of 400.
Result<ByteRange> ParseRangeHeader(std::string_view value, std::int64_t total) {
  auto bad = [] { return utils::Fail("invalid Range header"); };
  auto kv = Split(value, '=');
  if (kv.size() != 2 || kv[0] != "bytes") return bad();
  auto fl = Split(kv[1], '-');
  if (fl.size() != 2) return bad();
  auto first = ParseInt64(fl[0]);
  if (!first) return bad();
  ByteRange r{*first, total - 1};
  if (!fl[1].empty()) {
    auto last = ParseInt64(fl[1]);
    if (!last) return bad();
    r.last = *last;
  }
  // For an empty file an open end stays at -1, which Satisfiable refuses.
  if (total > 0 && r.last >= total) r.last = total - 1;
  return r;
}

// When this holds, last - first + 1 is at least 1 and the range lies within the file, which
// StreamDownload relies on for its length.
bool Satisfiable(const ByteRange& r, std::int64_t total) {
  return total > 0 && r.first >= 0 && r.first < total && r.last >= r.first && r.last < total;
}

std::string ContentDisposition(std::string_view type, std::string_view path) {
  // A type that is not a token cannot be sent; the safe reading is a download.
  std::string t = type.empty() || !IsToken(type) ? std::string("attachment") : std::string(type);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string base = pathutil::Base(path);
  std::string out = t;
  // Only the last path element is sent, in two forms. For "a b.txt" the result has filename="a
  // b.txt" and filename*=UTF-8''a%20b.txt.
  AppendParam(out, "filename", base);
  AppendParam(out, "filename*", "UTF-8''" + PathEscape(base));
  return out;
}

}  // namespace norvane::files::transfers
