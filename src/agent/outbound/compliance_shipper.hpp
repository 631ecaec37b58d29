#pragma once
// Compliance (access-log) shipping: entries of finished jobs and transfers
// are kept as NDJSON and POSTed in batches to the current proxy's
// "/send_compliance_logs" over libp2p.
//
// ComplianceBatch holds the rules (what is queued, the running average entry
// size, when a batch is due, what a reply does to the queue) with no I/O and
// no clock of its own. Compliance runs it: Log hands entries over from any
// thread without ever waiting, and Run is the shipping loop (a coroutine on
// its own strand) that sends after a quiet period or when a batch is large,
// and once more, briefly, when it is told to stop.
//
// Delivery is at least once: a send cut short by its time limit may have
// reached the service already, and the batch goes out again with the next
// send. The service tells repeated entries apart by their job_id.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/current_proxy.hpp"
#include "file-operations/compliance.hpp"
#include "http/client.hpp"
#include "utils/context.hpp"
#include "utils/log/logger.hpp"
#include "utils/log/raw_json_logger.hpp"

namespace norvane::agent {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct ComplianceBatchOptions {
  utils::log::Logger logger;
  // Writes each entry into the agent's own log as an "access log" line.
  std::shared_ptr<const utils::log::RawJSONLogger> raw_logger;
  bool log_compliance = false;
  // How long a 404 ("not yet able to receive logs") stops queueing.
  std::chrono::nanoseconds backoff = std::chrono::hours(1);
};

class ComplianceBatch {
 public:
  static constexpr std::size_t kInitialAverage = 500;
  static constexpr std::size_t kSendAverages = 10;
  static constexpr std::size_t kDumpAverages = 100;

  explicit ComplianceBatch(ComplianceBatchOptions opts);

  // Queues the entry (unless backing off) and writes it locally when asked
  // to. True when the queue has outgrown a batch and should be sent now.
  bool Process(const files::ComplianceEntry& entry, std::chrono::system_clock::time_point now);

  // What a send did: a reply status, or a failure before any reply.
  void OnReply(int status, std::string_view status_text, std::chrono::system_clock::time_point now);
  void OnFailure(const utils::Error& err);
  // The request could not even be built: the queue stays as it is.
  void OnBuildFailure(const utils::Error& err);

  const std::string& Queue() const { return queue_; }
  bool Empty() const { return queue_.empty(); }
  std::size_t AverageSize() const { return average_; }
  std::optional<std::chrono::system_clock::time_point> BackoffUntil() const { return backoff_until_; }

 private:
  void UpdateAverage(std::size_t n);
  void SoftDump();

  ComplianceBatchOptions opts_;
  std::string queue_;
  std::size_t average_ = kInitialAverage;
  std::optional<std::chrono::system_clock::time_point> backoff_until_;
};

struct ComplianceOptions {
  std::shared_ptr<const CurrentProxy> proxy;
  // The agent's outbound client (libp2p URLs go to the peer).
  std::shared_ptr<http::Doer> client;
  utils::log::Logger logger;
  std::shared_ptr<const utils::log::RawJSONLogger> raw_logger;
  bool log_compliance = false;

  // Wall clock for the backoff and the overflow warnings.
  WallClock now = [] { return std::chrono::system_clock::now(); };
  // A batch goes out after this long without a new entry.
  std::chrono::nanoseconds flush_after = std::chrono::seconds(15);
  std::chrono::nanoseconds backoff = std::chrono::hours(1);
  // Time limit of one send, and of the last one when the loop stops.
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds final_send_timeout = std::chrono::seconds(5);
  // Entries waiting for the loop (while it sends) are bounded by their size:
  // beyond this many average entries (the limit at which a failing send
  // drops the queue anyway) Log drops them from shipping.
  std::size_t incoming_averages = ComplianceBatch::kDumpAverages;
  // At most one "dropping entries" warning per this interval.
  std::chrono::nanoseconds overflow_warn_interval = std::chrono::minutes(1);
};

class Compliance final : public files::ComplianceLogger, public std::enable_shared_from_this<Compliance> {
 public:
  static std::shared_ptr<Compliance> New(ComplianceOptions opts);

  // Completes the entry's times and hands it to the loop; never waits. When
  // the entries waiting for the loop pass incoming_averages average entries
  // in size, or once the loop has ended, the entry is written locally (with
  // log_compliance) and not shipped, and a warning is logged now and then.
  void Log(const files::ComplianceEntry& entry) override;
  // The job processor's job-finished hook.
  void LogJob(const rpc::Context& ctx, const rpc::Job& job);

  // The shipping loop, on a strand of ex; returns when ctx ends, after one
  // last send of what is queued within final_send_timeout. End it only once
  // nothing that logs entries runs any more: later entries are not shipped.
  boost::asio::awaitable<void> Run(boost::asio::any_io_executor ex, utils::Context ctx);

  // Asks the loop to send what it holds; the future is ready once that send
  // has finished. A request made before Run starts is served by it; one made
  // when no loop will run again is never answered, so only wait on it while
  // Run runs (or with a limit).
  std::future<void> SendAllLogs();

  // Entries Log dropped from shipping because the loop was behind.
  std::uint64_t Dropped() const;

  // What `status` shows: the bytes waiting to be shipped (the batch as of
  // its last change, and what waits for the loop), and the last send.
  struct Backlog {
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
    std::optional<std::chrono::system_clock::time_point> last_send;
    std::string last_result;
  };
  Backlog Status() const;

 private:
  explicit Compliance(ComplianceOptions opts);
  static boost::asio::awaitable<void> Loop(std::shared_ptr<Compliance> self,
                                          boost::asio::strand<boost::asio::any_io_executor> strand, utils::Context ctx);
  void Wake();
  void NotShipped(const files::ComplianceEntry& e, std::string_view line, bool ended);
  boost::asio::awaitable<void> Send(ComplianceBatch& batch, std::chrono::nanoseconds limit, const utils::Context* stop);

  ComplianceOptions opts_;
  mutable std::mutex mu_;
  struct Waiting {
    files::ComplianceEntry entry;
    std::size_t bytes = 0;
  };
  std::deque<Waiting> incoming_;
  std::size_t incoming_bytes_ = 0;
  // The batch's average entry size, published by the loop for Log.
  std::size_t average_ = ComplianceBatch::kInitialAverage;
  std::size_t batch_bytes_ = 0;  // published by the loop, for Status
  std::optional<std::chrono::system_clock::time_point> last_send_;
  std::string last_send_result_;
  bool ended_ = false;
  bool ended_warned_ = false;
  std::vector<std::promise<void>> flush_waiters_;
  std::function<void()> wake_;  // set while the loop runs
  bool wake_posted_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_since_warning_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_overflow_warning_;
};

}  // namespace norvane::agent
