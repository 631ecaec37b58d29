/*
 * Sums the bytes moved per remote in a map guarded by a mutex and posts them as one JSON batch per
 * interval. The counting readers feed Push from their callbacks; the loop started by Run takes the
 * whole map through Unload and posts it outside the lock, and a failed batch is added back through
 * Concat, on top of what was pushed meanwhile. Init has to succeed before Run or SendToAPI, since
 * it fills in the URL, interval and client they use. A shared_ptr must own the tracker, because
 * the loop and the readers hold one to it.
 */
#include "file-operations/bandwidth-tracking/tracker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "file-operations/read/wrappers.hpp"
#include "http/request_logging.hpp"
#include "utils/context_asio.hpp"
#include "utils/json.hpp"
#include "utils/log/log.hpp"

namespace norvane::files::bandwidth {

namespace asio = boost::asio;
namespace lg = utils::log;
namespace bj = boost::json;

namespace {
std::string ReportBody(const std::vector<Bandwidth>& list) {
  bj::array arr;
  for (const auto& b : list) arr.push_back(utils::ToJSONValue(b));
  bj::object o;
  o["sync_bandwidth_snapshots"] = std::move(arr);
  return utils::json::Serialize(o);
}
}  // namespace

utils::Result<void> Tracker::Init() {
  if (!opts_.logger) return utils::Fail("missing logger");
  if (opts_.hostname.empty()) return utils::Fail("missing Hostname");
  if (opts_.user_agent.empty()) return utils::Fail("missing UserAgent");
  if (opts_.interval.count() == 0) opts_.interval = std::chrono::minutes(5);
  // The joining slash is added here, so hostname should not end in one. A bare host name without a
  // scheme fails the parse.
  std::string text = opts_.hostname + "/" + std::string(kReportPath);
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return utils::Fail(fmt::format("parse \"{}\": {}", text, u.error().message()));
  url_ = *u;
  if (!opts_.client) {
    auto transport = http::Transport::New(ex_);
    opts_.client = std::make_shared<http::Client>(std::make_shared<http::RequestLoggingTransport>(*opts_.logger, transport));
  }
  return {};
}

// Remote 0 stands for no charged server and is dropped. The first push for an id creates a zeroed
// entry, so {7, 100, 0} followed by {7, 0, 40} leaves {7, 100, 40}.
void Tracker::Push(const Bandwidth& b) {
  if (b.remote_server_id == 0) return;
  std::lock_guard lk(mu_);
  Bandwidth& e = logs_[b.remote_server_id];
  e.remote_server_id = b.remote_server_id;
  e.sync_bytes_sent += b.sync_bytes_sent;
  e.sync_bytes_received += b.sync_bytes_received;
}

// Locks once per entry through Push, so it must not be called with mu_ held: the mutex is not
// recursive.
void Tracker::Concat(const std::vector<Bandwidth>& list) {
  for (const auto& b : list) Push(b);
}

std::map<std::int64_t, Bandwidth> Tracker::Pending() const {
  std::lock_guard lk(mu_);
  return logs_;
}

// Swapping keeps the lock short and leaves an empty map for new pushes. The caller then holds the
// only copy of these counts and has to give them back if they are not delivered.
std::vector<Bandwidth> Tracker::Unload() {
  std::map<std::int64_t, Bandwidth> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(logs_);
  }
  std::vector<Bandwidth> out;
  out.reserve(taken.size());
  for (auto& [id, b] : taken) out.push_back(b);
  return out;
}

asio::awaitable<utils::Result<void>> Tracker::SendToAPI() {
  std::vector<Bandwidth> list = Unload();
  if (list.empty()) co_return utils::Ok();
  std::string body = ReportBody(list);
  utils::Context ctx;
  {
    // Run writes run_ctx_ under the same lock, so it is copied here rather than read during the
    // request.
    std::lock_guard lk(mu_);
    ctx = run_ctx_;
  }
  auto req = http::NewRequestWithString(ctx, "POST", url_.buffer(), std::move(body));
  if (!req) {
    Concat(list);
    co_return utils::Fail(req.error());
  }
  (*req)->header.Set("Accept", "application/json");
  (*req)->header.Set("Content-Type", "application/json");
  (*req)->header.Set("User-Agent", opts_.user_agent);
  (*req)->header.Set(kReportKeyHeader, opts_.report_key);
  opts_.logger->Info("Bandwidth Reporting", lg::Int("count", static_cast<std::int64_t>(list.size())),
                     lg::String("POST", std::string(url_.buffer())));
  auto resp = co_await opts_.client->Do(*req);
  if (!resp) {
    Concat(list);
    co_return utils::Fail(resp.error());
  }
  // Only 201 counts as delivered; even a 200 puts the counts back and fails with the status and up
  // to 64 KiB of the answer. After a 201 the result of reading the body is ignored, since
  // restoring the counts then would report them twice.
  if (resp->status != 201) {
    Concat(list);
    auto text = co_await http::ReadAll(*resp->body, 64 * 1024);
    resp->body->Close();
    co_return utils::Fail(fmt::format("{} - {}", resp->status, text ? *text : text.error().Message()));
  }
  (void)co_await http::ReadAll(*resp->body, 64 * 1024);
  resp->body->Close();
  co_return utils::Ok();
}

// The derived context is kept for Stop and for the requests of SendToAPI. Call this once: a second
// call overwrites cancel_, and Stop would reach only the newer loop.
void Tracker::Run(utils::Context parent) {
  auto [ctx, cancel] = utils::Context::WithCancel(parent);
  {
    std::lock_guard lk(mu_);
    run_ctx_ = ctx;
    cancel_ = cancel;
  }
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), ctx = ctx]() -> asio::awaitable<void> {
        // Waits before sending, so the first report comes one interval after the start. The wait
        // ends by timeout or because ctx was cancelled, and the check of ctx tells the two apart;
        // on cancellation the loop leaves without a last report and the counts stay in the map.
        for (;;) {
          auto [pause, stop_pause] = utils::Context::WithTimeout(ctx, self->opts_.interval);
          co_await utils::AsyncWait(pause);
          stop_pause();
          if (ctx.Done()) co_return;
          if (auto r = co_await self->SendToAPI(); !r)
            self->opts_.logger->Error("Bandwidth reporting", lg::Err("error", r.error()));
        }
      },
      asio::detached);
}

// The function is copied out and called after unlocking, so nothing that cancellation triggers can
// block on mu_. Before Run it is empty and nothing happens.
void Tracker::Stop() {
  utils::CancelFunc c;
  {
    std::lock_guard lk(mu_);
    c = cancel_;
  }
  if (c) c();
}

namespace {
// Wraps r in a P whose callback pushes each byte count to one side: 100 bytes with sent set become
// {remote, 100, 0}. The callback owns a reference to the tracker, which therefore lives at least
// as long as the reader.
template <typename P, typename R>
std::unique_ptr<P> Counting(std::shared_ptr<R> r, std::shared_ptr<Tracker> t, std::int64_t remote, bool sent) {
  return std::make_unique<P>(std::move(r), [t = std::move(t), remote, sent](std::size_t n) {
    auto v = static_cast<std::int64_t>(n);
    t->Push(sent ? Bandwidth{remote, v, 0} : Bandwidth{remote, 0, v});
  });
}
}  // namespace

std::unique_ptr<ReadCloser> Tracker::Sending(std::int64_t remote, std::shared_ptr<ReadCloser> r) {
  return Counting<ProxyReader>(std::move(r), shared_from_this(), remote, true);
}
std::unique_ptr<ReadCloser> Tracker::Receiving(std::int64_t remote, std::shared_ptr<ReadCloser> r) {
  return Counting<ProxyReader>(std::move(r), shared_from_this(), remote, false);
}
std::unique_ptr<ReadAtCloser> Tracker::SendingAt(std::int64_t remote, std::shared_ptr<ReadAtCloser> r) {
  return Counting<ProxyReaderAt>(std::move(r), shared_from_this(), remote, true);
}
std::unique_ptr<ReadAtCloser> Tracker::ReceivingAt(std::int64_t remote, std::shared_ptr<ReadAtCloser> r) {
  return Counting<ProxyReaderAt>(std::move(r), shared_from_this(), remote, false);
}

}  // namespace norvane::files::bandwidth
