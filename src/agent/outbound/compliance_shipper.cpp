/*
 * Collects compliance entries from any thread and posts them to the registered proxy as
 * newline-delimited JSON. Log puts entries into a bounded queue under mu_ and wakes Loop, which
 * drains it on a strand into a ComplianceBatch. The batch decides when a send is due and what a
 * reply or failure does to the collected text; Send makes the exchange and publishes its outcome
 * for Status. The batch belongs to Loop alone and needs no lock, so its sizes are copied to
 * members under mu_. When the context ends, Loop closes the queue and tries one last send.
 */
#include "agent/outbound/compliance_shipper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/body.hpp"

namespace norvane::agent {

namespace asio = boost::asio;
namespace log = utils::log;
using TimePoint = std::chrono::system_clock::time_point;

// ---- the batching rules ----------------------------------------------------

ComplianceBatch::ComplianceBatch(ComplianceBatchOptions opts) : opts_(std::move(opts)) { queue_.reserve(5000); }

// Returns true when the batch should be sent now. During a back-off the entry goes to the local
// access log at most and is not queued.
bool ComplianceBatch::Process(const files::ComplianceEntry& entry, TimePoint now) {
  const bool queue = !backoff_until_ || now > *backoff_until_;
  // Leaves before the cost of serializing an entry nobody would take.
  if (!queue && !opts_.log_compliance) return false;
  const std::string line = entry.Serialize();
  if (opts_.log_compliance && opts_.raw_logger) {
    auto ts = entry.timestamp.time.value_or(now);
    if (auto w = opts_.raw_logger->Log(line, "access log", log::LevelInfo, ts); !w)
      opts_.logger.Error("compliance log - using rawLogger", log::Err("error", w.error()));
  }
  if (!queue) return false;
  UpdateAverage(line.size());
  queue_ += line;
  queue_ += '\n';
  return queue_.size() > kSendAverages * average_;
}

// Halves the distance to the new length, then rounds up to a full hundred. With an average of 400,
// a line of 900 gives 650 and so 700; a line of 250 gives 325 and so 400 again, which keeps small
// variations from changing the thresholds.
void ComplianceBatch::UpdateAverage(std::size_t n) {
  const std::size_t next = ((n + average_) / 2 + 99) / 100 * 100;
  if (next == average_) return;
  opts_.logger.Debug("compliance log - average entry bytes change", log::Int("last_len", static_cast<std::int64_t>(n)),
                     log::Int("old_average_size", static_cast<std::int64_t>(average_)),
                     log::Int("new_average_size", static_cast<std::int64_t>(next)));
  average_ = next;
}

// Called after a failed send: the text stays queued for the next attempt until it passes the
// limit, then all of it is dropped at once to bound memory.
void ComplianceBatch::SoftDump() {
  if (queue_.size() <= kDumpAverages * average_) return;
  opts_.logger.Warn("compliance log - queue is full, dumping logs",
                    log::Int("queue_size", static_cast<std::int64_t>(queue_.size())));
  queue_.clear();  // keeps the storage
}

// Only 200 counts as delivered. Other statuses except 404 keep the text, so the same entries are
// sent again later.
void ComplianceBatch::OnReply(int status, std::string_view status_text, TimePoint now) {
  if (status == 200) {
    queue_.clear();
    return;
  }
  if (status == 404) {
    // Process compares against this time and resumes queueing once it has passed, so nothing needs
    // to reset it.
    backoff_until_ = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(opts_.backoff);
    opts_.logger.Warn("compliance log - proxy is not yet able to receive logs", log::String("status", std::string(status_text)),
                      log::Time("backing off until", *backoff_until_));
    queue_.clear();
    return;
  }
  opts_.logger.Error("compliance log - invalid response", log::String("status", std::string(status_text)));
  SoftDump();
}

void ComplianceBatch::OnFailure(const utils::Error& err) {
  opts_.logger.Error("compliance log - request error", log::Err("error", err));
  SoftDump();
}

void ComplianceBatch::OnBuildFailure(const utils::Error& err) {
  opts_.logger.Error("compliance log - initiating request error", log::Err("error", err));
}

// ---- the shipping loop -----------------------------------------------------

std::shared_ptr<Compliance> Compliance::New(ComplianceOptions opts) {
  return std::shared_ptr<Compliance>(new Compliance(std::move(opts)));
}

// The default CurrentProxy is empty, so each Send reports a failure until an id is stored in it.
Compliance::Compliance(ComplianceOptions opts) : opts_(std::move(opts)) {
  if (!opts_.proxy) opts_.proxy = std::make_shared<CurrentProxy>();
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
}

std::uint64_t Compliance::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// Never waits for the network. An entry is accepted while the waiting bytes, its own line and
// newline included, stay within incoming_averages times the average line size; otherwise, or once
// the loop has ended, it goes to NotShipped.
void Compliance::Log(const files::ComplianceEntry& entry) {
  auto e = files::SetTimes(entry);
  const std::string line = e.Serialize();
  std::unique_lock lk(mu_);
  if (!ended_ && incoming_bytes_ + line.size() + 1 <= opts_.incoming_averages * average_) {
    incoming_bytes_ += line.size() + 1;
    incoming_.push_back({std::move(e), line.size() + 1});
    // Wake takes mu_ itself, so the lock has to be released first.
    lk.unlock();
    Wake();
    return;
  }
  const bool ended = ended_;
  lk.unlock();
  NotShipped(e, line, ended);
}

// Counts every lost entry but limits the warnings: after a warning, 40 further losses within the
// interval stay silent, and the next loss after it reports 41. Both loggers are called outside the
// lock, so slow logging does not block other callers of Log.
void Compliance::NotShipped(const files::ComplianceEntry& e, std::string_view line, bool ended) {
  std::unique_lock lk(mu_);
  ++dropped_;
  ++dropped_since_warning_;
  const auto now = opts_.now();
  // Once the loop has ended, the first such entry is worth a line of its own.
  const bool warn = (ended && !ended_warned_) || !last_overflow_warning_ ||
                    now - *last_overflow_warning_ >= opts_.overflow_warn_interval;
  if (ended) ended_warned_ = true;
  const char* why = ended ? "compliance log - shipping has ended, entries not sent"
                          : "compliance log - shipping is behind, entries not sent";
  std::uint64_t count = 0;
  if (warn) {
    last_overflow_warning_ = now;
    count = std::exchange(dropped_since_warning_, 0);
  }
  const auto waiting = static_cast<std::int64_t>(incoming_bytes_);
  lk.unlock();
  // The local access log still gets the entry.
  if (opts_.log_compliance && opts_.raw_logger) {
    if (auto w = opts_.raw_logger->Log(std::string(line), "access log", log::LevelInfo, e.timestamp.time.value_or(now));
        !w)
      opts_.logger.Error("compliance log - using rawLogger", log::Err("error", w.error()));
  }
  if (warn)
    opts_.logger.Warn(why, log::Int("dropped", static_cast<std::int64_t>(count)), log::Int("waiting_bytes", waiting));
}

// batch_bytes_ is the copy Loop and Send publish, because the batch itself must not be read from
// another thread.
Compliance::Backlog Compliance::Status() const {
  std::lock_guard lk(mu_);
  return {batch_bytes_ + incoming_bytes_, dropped_, last_send_, last_send_result_};
}

void Compliance::LogJob(const rpc::Context& ctx, const rpc::Job& job) { Log(files::JobToComplianceEntry(ctx, job)); }

void Compliance::Wake() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    // wake_ is null before the loop starts and after it ends. Entries logged early simply wait, as
    // the loop drains the queue before it first sleeps. wake_posted_ makes a burst of entries post
    // a single wake-up.
    if (!wake_ || wake_posted_) return;
    wake_posted_ = true;
    // Copied so that it runs without the lock, even if the loop clears wake_ meanwhile.
    wake = wake_;
  }
  wake();
}

// Loop fulfils the promise after draining the queue and trying to send what it holds. A ready
// future means the attempt is over, not that the proxy accepted the entries.
std::future<void> Compliance::SendAllLogs() {
  std::promise<void> p;
  auto f = p.get_future();
  {
    std::lock_guard lk(mu_);
    flush_waiters_.push_back(std::move(p));
  }
  Wake();
  return f;
}

// Makes one attempt; the batch keeps or drops its text according to the outcome. The caller must
// not touch the batch until this returns.
asio::awaitable<void> Compliance::Send(ComplianceBatch& batch, std::chrono::nanoseconds limit, const utils::Context* stop) {
  const auto peer = opts_.proxy->Load();
  if (peer.Empty()) {
    batch.OnFailure(utils::Error::New("no proxy is registered yet"));
    co_return;
  }
  // (No structured bindings here: g++ 12 mishandles them in coroutines.)
  auto ctx_cancel = utils::Context::WithCancelCause(utils::Context::Background());
  const utils::Context ctx = ctx_cancel.first;
  const utils::CancelCauseFunc cancel = ctx_cancel.second;
  auto req = http::NewRequestWithString(ctx, "POST", "libp2p://" + peer.ToString() + "/send_compliance_logs", batch.Queue());
  if (!req) {
    cancel({});
    batch.OnBuildFailure(req.error());
    co_return;
  }
  (*req)->header.Set("Content-Type", "application/ndjson");
  // Stopping the loop cuts a send short; the last send then retries.
  utils::Context::Registration on_stop;
  if (stop) on_stop = stop->OnDone([cancel] { cancel(utils::Canceled()); });

  // The send's own time limit, on the loop's timer (no thread per send).
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit_timer(ex, limit);
  limit_timer.async_wait([cancel, limit](boost::system::error_code ec) {
    // Cancelling the timer also runs this handler, with an error code set; only a real expiry may
    // cancel the request.
    if (!ec)
      cancel(utils::Error::Wrap(utils::DeadlineExceeded(),
                                fmt::format("compliance log send took longer than {}s",
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  });
  auto resp = co_await opts_.client->Do(*req);
  limit_timer.cancel();
  std::string result;
  if (!resp) {
    // The context's cause tells a time-out from a stop, which the client's own error need not do.
    utils::Error err = ctx.Done() ? ctx.Cause() : resp.error();
    result = err.Message();
    batch.OnFailure(std::move(err));
  } else {
    result = fmt::format("{} {}", resp->status, resp->reason);
    batch.OnReply(resp->status, result, opts_.now());
    if (resp->body) resp->body->Close();
  }
  cancel({});
  // Taken after the last co_await: a mutex must not be held while a coroutine is suspended, as it
  // may resume on another thread.
  std::lock_guard lk(mu_);
  last_send_ = opts_.now();
  last_send_result_ = std::move(result);
  // Read after the batch has handled the reply, so a 200 publishes 0.
  batch_bytes_ = batch.Queue().size();
}

// The strand keeps the loop, its timer and the posted wake-ups from running at the same time. The
// shared pointer given to Loop keeps this object alive until the loop has finished.
asio::awaitable<void> Compliance::Run(asio::any_io_executor ex, utils::Context ctx) {
  auto strand = asio::make_strand(ex);
  // A member coroutine with its arguments copied into its frame (a lambda
  // coroutine's captures would not outlive co_spawn's copy of the lambda).
  co_await asio::co_spawn(strand, Loop(shared_from_this(), strand, std::move(ctx)), asio::use_awaitable);
}

asio::awaitable<void> Compliance::Loop(std::shared_ptr<Compliance> self, asio::strand<asio::any_io_executor> strand,
                                       utils::Context ctx) {
  ComplianceBatch batch({.logger = self->opts_.logger,
                         .raw_logger = self->opts_.raw_logger,
                         .log_compliance = self->opts_.log_compliance,
                         .backoff = self->opts_.backoff});
  auto timer = std::make_shared<asio::steady_timer>(strand);
  // Weak, so a wake-up that arrives after the loop has ended finds no timer and does nothing.
  std::weak_ptr<asio::steady_timer> weak = timer;
  auto wake = [weak, strand] {
    // The timer may not be used from several threads at once, so the cancel is posted to the
    // strand instead of being called directly.
    asio::post(strand, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  {
    std::lock_guard lk(self->mu_);
    self->wake_ = wake;
    self->wake_posted_ = false;
  }
  // Ends the quiet wait at once when the context is cancelled, not only at the next flush.
  auto reg = ctx.OnDone(wake);

  while (!ctx.Done()) {
    std::deque<Waiting> entries;
    std::vector<std::promise<void>> waiters;
    {
      // Clearing wake_posted_ in the same locked step as the swap means an entry is either in this
      // drain or posts a wake-up of its own.
      std::lock_guard lk(self->mu_);
      entries.swap(self->incoming_);
      self->incoming_bytes_ = 0;
      waiters.swap(self->flush_waiters_);
      self->wake_posted_ = false;
    }
    for (const auto& w : entries) {
      const bool due = batch.Process(w.entry, self->opts_.now());
      {
        std::lock_guard lk(self->mu_);
        // Log measures its limit with this average, so it is refreshed after each entry.
        self->average_ = batch.AverageSize();
        self->batch_bytes_ = batch.Queue().size();
      }
      if (due) {
        self->opts_.logger.Debug("compliance log - queue is full, sending logs",
                                 log::Int("queue_size", static_cast<std::int64_t>(batch.Queue().size())));
        co_await self->Send(batch, self->opts_.send_timeout, &ctx);
      }
    }
    // Comes after the entries, so a flush covers what was logged before it was requested.
    if (!waiters.empty()) {
      if (!batch.Empty()) co_await self->Send(batch, self->opts_.send_timeout, &ctx);
      for (auto& w : waiters) w.set_value();
    }
    // A wake-up that fired during a send found no wait to cancel. Draining again before sleeping
    // picks up its entries, which would otherwise sit until the flush period ran out.
    if (!entries.empty() || !waiters.empty()) continue;

    // Quiet: wait for the next entry, a flush request, the end, or the
    // flush period (which starts anew at every turn).
    timer->expires_after(self->opts_.flush_after);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // An error code means a wake-up cancelled the wait; then the new entries are drained first.
    // Only a period that ran out undisturbed sends a partly filled batch.
    if (!ec && !ctx.Done() && !batch.Empty()) co_await self->Send(batch, self->opts_.send_timeout, &ctx);
  }

  std::deque<Waiting> rest;
  std::vector<std::promise<void>> waiters;
  {
    // Setting ended_ together with the last swap closes the queue: later entries go to NotShipped
    // and none is left behind in incoming_.
    std::lock_guard lk(self->mu_);
    self->wake_ = nullptr;
    self->ended_ = true;
    rest.swap(self->incoming_);
    self->incoming_bytes_ = 0;
    waiters.swap(self->flush_waiters_);
  }
  // What the last seconds produced still goes out, briefly, so a
  // restart does not lose it.
  for (const auto& w : rest) batch.Process(w.entry, self->opts_.now());
  // No stop context here: ctx is already done and would cancel this send immediately, so only the
  // final time limit bounds it.
  if (!batch.Empty()) co_await self->Send(batch, self->opts_.final_send_timeout, nullptr);
  for (auto& w : waiters) w.set_value();
}

}  // namespace norvane::agent
