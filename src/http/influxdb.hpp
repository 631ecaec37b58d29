#pragma once
// Request metrics written to InfluxDB: the settings (with their environment
// variables), a small line-protocol client over our HTTP client, and the
// router middleware that writes one "http_requests" point per request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "http/client.hpp"
#include "http/exchange.hpp"
#include "utils/fields.hpp"
#include "utils/log/logger.hpp"

namespace norvane::http {

// One point of the line protocol.
struct Point {
  using FieldValue = std::variant<std::int64_t, double, bool, std::string>;
  std::string measurement;
  std::map<std::string, std::string> tags;  // written in key order; empty values left out
  std::map<std::string, FieldValue> fields;  // written in key order
  std::chrono::system_clock::time_point time;

  // "measurement,tag=v field=1i,other=\"x\" 1700000000000000000" (nanoseconds).
  std::string Line() const;
};

class InfluxClient;

// Request-metrics settings.
struct InfluxDB {
  std::string URL;
  std::string Bucket;
  std::string Org;
  std::string AuthToken;  // a secret: never logged
  bool DisableMetrics = false;

  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("url", &InfluxDB::URL), utils::Field("bucket", &InfluxDB::Bucket),
                           utils::Field("org", &InfluxDB::Org),
                           utils::Field("auth_token", &InfluxDB::AuthToken, {.log_hidden = true}),
                           utils::Field("disable_metrics", &InfluxDB::DisableMetrics));
  }

  // The settings with the environment applied: INFLUXDB_URL (default
  // http://127.0.0.1:8505), INFLUXDB_BUCKET and INFLUXDB_ORG (default
  // "telegraf"), INFLUXDB_AUTH_TOKEN (no default), DISABLE_METRICS (default
  // false). A variable that does not parse is an error.
  utils::Result<InfluxDB> Init() const;

  // A client for Init's URL and token.
  utils::Result<std::shared_ptr<InfluxClient>> Client(boost::asio::any_io_executor ex) const;
  // Writers for this record's own Org and Bucket.
  utils::Result<std::shared_ptr<class WriteAPI>> WriteAPI(boost::asio::any_io_executor ex) const;
  utils::Result<std::shared_ptr<class WriteAPIBlocking>> WriteAPIBlocking(boost::asio::any_io_executor ex) const;
};

class InfluxClient : public std::enable_shared_from_this<InfluxClient> {
 public:
  InfluxClient(boost::asio::any_io_executor ex, std::string url, std::string token);
  // POSTs lines to /api/v2/write for org and bucket; a non-2xx answer is an error.
  boost::asio::awaitable<utils::Result<void>> Write(const std::string& org, const std::string& bucket,
                                                    std::string lines);
  const boost::asio::any_io_executor& Executor() const { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  std::string url_;
  std::string token_;
  http::Client client_;
};

// Writes each point at once and reports the outcome.
class WriteAPIBlocking {
 public:
  WriteAPIBlocking(std::shared_ptr<InfluxClient> c, std::string org, std::string bucket)
      : client_(std::move(c)), org_(std::move(org)), bucket_(std::move(bucket)) {}
  boost::asio::awaitable<utils::Result<void>> WritePoint(const Point& p);

 private:
  std::shared_ptr<InfluxClient> client_;
  std::string org_, bucket_;
};

// Collects points and sends them in the background; Flush starts a send
// without waiting for it. Failures go to the error callback (dropped when
// there is none). At most kMaxBuffered lines wait; older ones give way.
class WriteAPI : public std::enable_shared_from_this<WriteAPI> {
 public:
  static constexpr std::size_t kMaxBuffered = 5000;
  WriteAPI(std::shared_ptr<InfluxClient> c, std::string org, std::string bucket)
      : client_(std::move(c)), org_(std::move(org)), bucket_(std::move(bucket)) {}

  void WritePoint(const Point& p);
  void Flush();
  void SetErrorCallback(std::function<void(const utils::Error&)> cb);
  // Points sent successfully so far.
  std::size_t Sent() const;

 private:
  boost::asio::awaitable<void> SendLoop();

  std::shared_ptr<InfluxClient> client_;
  std::string org_, bucket_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  bool sending_ = false;
  std::size_t sent_ = 0;
  std::function<void(const utils::Error&)> on_error_;
};

// Router middleware writing one "http_requests" point per request (tags
// context, route, status; fields path, duration in ms, request_size,
// response_size). With metrics disabled it only runs the rest of the chain.
utils::Result<HandlerFunc> NewGinRequestMetrics(const InfluxDB& settings, std::string context_name,
                                                boost::asio::any_io_executor ex);

}  // namespace norvane::http
