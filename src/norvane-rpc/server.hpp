#pragma once
// The job protocol over HTTP: submitting a job (and waiting for it within
// its response time), reading a job's record and log, deleting a job, the
// NDJSON lists of enqueued, running and finished jobs, and a liveness ping.
// The routes go on the shared router that also carries the transfer routes.

#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "http/router.hpp"
#include "norvane-rpc/endpoints.hpp"
#include "norvane-rpc/http_request_info.hpp"
#include "norvane-rpc/job.hpp"
#include "norvane-rpc/job_processor.hpp"

namespace norvane::rpc {

// The short name of this implementation in the version header and the ping.
inline constexpr std::string_view kServerImplementation = "Cpp";
inline constexpr std::string_view kDefaultRPCVersion = "2.0.dev";

inline constexpr std::string_view kHeaderServerVersion = "X_NORVANE_RPC_SERVER_VERSION";
inline constexpr std::string_view kHeaderServerInstanceID = "X_NORVANE_RPC_SERVER_INSTANCE_ID";
inline constexpr std::string_view kHeaderJobUUID = "NORVANE_RPC_JOB_UUID";
inline constexpr std::string_view kHeaderJobName = "NORVANE_RPC_JOB_NAME";
inline constexpr std::string_view kHeaderJobStatus = "NORVANE_RPC_JOB_STATUS";
inline constexpr std::string_view kHeaderProxyReceivedAt = "X-Proxy-Request-Received-At";

struct ServerInfo {
  std::string ServerID;    // optional instance identifier
  std::string RPCVersion;  // "2.0.dev" when empty
};


// Reads the query options (keys "DeleteAfterFinished" and "ResponseSeconds",
// matched exactly).
Result<JobQueryOptions> ParseQueryOptions(const http::Exchange& ex);

class Server {
 public:
  // Optional before Init: the service endpoints (created empty when absent)
  // and the router (created with GinEngine on the processor's logger when
  // absent).
  std::shared_ptr<Endpoints> endpoints;
  std::shared_ptr<http::Router> router;
  ServerInfo info;
  // Largest job request body accepted.
  std::size_t max_request_bytes = 10 << 20;

  // Prepares the server for processor (which must outlive it) and registers
  // the routes.
  Result<void> Init(JobProcessor& processor);

  JobProcessor& Processor() const { return *processor_; }

 private:
  boost::asio::awaitable<void> ServerInfoStep(http::Exchange& ex) const;
  boost::asio::awaitable<void> HandlePing(http::Exchange& ex) const;
  boost::asio::awaitable<void> HandlePost(http::Exchange& ex) const;
  boost::asio::awaitable<void> HandleJob(http::Exchange& ex) const;
  boost::asio::awaitable<void> HandleLog(http::Exchange& ex) const;
  boost::asio::awaitable<void> HandleDelete(http::Exchange& ex) const;
  boost::asio::awaitable<void> HandleStream(http::Exchange& ex, QueueIterator it) const;
  // One NDJSON line; false when the stream must end.
  boost::asio::awaitable<bool> WriteJSONLine(http::Exchange& ex, const std::string& json) const;
  // Writes the record; false when it could not be encoded (a 500 went out).
  boost::asio::awaitable<bool> WriteRecord(http::Exchange& ex, int status, const JobResponse& rec) const;
  // DeleteAfterFinished, applied once a record has been answered.
  void DeleteAnswered(const JobPtr& job, const JobResponse& sent, bool delete_after_finished) const;

  JobProcessor* processor_ = nullptr;
};

}  // namespace norvane::rpc
