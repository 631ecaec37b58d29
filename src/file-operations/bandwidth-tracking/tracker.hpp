#pragma once
// The bandwidth tracker: counts the bytes moved for each charged remote
// server and reports the sums to the service's REST API in batches. A failed
// report keeps its counts for the next one. The agent creates none; a host
// that wants reporting builds one, calls Init and Run, and hands it to the
// read and write operations.
//
// Threading: Push may be called from any thread (one map update under a
// lock per read call); the report itself runs outside the lock on the
// executor given at construction. The report key is a setting and never
// reaches a log.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file-operations/bandwidth.hpp"
#include "file-operations/io.hpp"
#include "http/client.hpp"
#include "utils/context.hpp"
#include "utils/log/logger.hpp"

namespace norvane::files::bandwidth {

inline constexpr std::string_view kReportPath = "api/rest/v1/sync_bandwidth_snapshots/create_batch";
inline constexpr std::string_view kReportKeyHeader = "X-Hobrin-Auth";

class Tracker final : public BandwidthTracking, public std::enable_shared_from_this<Tracker> {
 public:
  struct Options {
    std::string hostname;  // scheme and host of the API; required
    std::optional<utils::log::Logger> logger;  // required
    std::string user_agent;                    // required
    std::string report_key;                    // sent as X-Hobrin-Auth; never logged
    std::chrono::nanoseconds interval{};       // between reports; 0 means 5 minutes
    // The client that sends reports; built on ex (own connection pool, with
    // outbound request logging) when absent.
    std::shared_ptr<http::Doer> client;
  };

  Tracker(boost::asio::any_io_executor ex, Options opts) : ex_(std::move(ex)), opts_(std::move(opts)) {}

  // "missing logger", "missing Hostname", "missing UserAgent", or the URL's
  // parse error.
  utils::Result<void> Init();
  // Starts the reporting loop; ends with ctx or Stop.
  void Run(utils::Context ctx);
  void Stop();

  void Push(const Bandwidth& b) override;
  void Concat(const std::vector<Bandwidth>& list);
  // Reports what was counted; on failure the counts are put back.
  boost::asio::awaitable<utils::Result<void>> SendToAPI();
  // The counts not yet reported (tests).
  std::map<std::int64_t, Bandwidth> Pending() const;

  // Readers that count every read call's bytes for remote as sent or received.
  std::unique_ptr<ReadCloser> Sending(std::int64_t remote, std::shared_ptr<ReadCloser> r);
  std::unique_ptr<ReadCloser> Receiving(std::int64_t remote, std::shared_ptr<ReadCloser> r);
  std::unique_ptr<ReadAtCloser> SendingAt(std::int64_t remote, std::shared_ptr<ReadAtCloser> r);
  std::unique_ptr<ReadAtCloser> ReceivingAt(std::int64_t remote, std::shared_ptr<ReadAtCloser> r);

 private:
  std::vector<Bandwidth> Unload();

  boost::asio::any_io_executor ex_;
  Options opts_;
  boost::urls::url url_;
  mutable std::mutex mu_;
  std::map<std::int64_t, Bandwidth> logs_;
  utils::CancelFunc cancel_;
  utils::Context run_ctx_;
};

}  // namespace norvane::files::bandwidth
