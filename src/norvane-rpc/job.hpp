#pragma once
// The job model: requests, definitions, the live job and its record, the job
// execution context, and the execution of one definition with panic recovery.

#include <boost/json.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "norvane-rpc/endpoints.hpp"
#include "norvane-rpc/errors.hpp"
#include "norvane-rpc/status.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/fields.hpp"
#include "utils/log/logger.hpp"
#include "utils/log/writer.hpp"
#include "utils/time.hpp"

namespace norvane::rpc {

class JobProcessor;
class Job;
using JobPtr = std::shared_ptr<Job>;
using utils::FloatSeconds;
using utils::TimePoint;

// A job's free-form parameters.
using JobParams = bj::object;

struct JobSettings {
  std::string log_level;
  FloatSeconds response_seconds;
  FloatSeconds timeout;
  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("log_level", &JobSettings::log_level),
                           utils::Field("response_seconds", &JobSettings::response_seconds),
                           utils::Field("timeout", &JobSettings::timeout));
  }
};

struct JobQueryOptions {
  bool delete_after_finished = false;
  FloatSeconds response_seconds;
};

// What the job framework needs to know of the HTTP request that carried a job.
struct HTTPRequestInfo {
  std::string method;
  std::string path;         // URL path
  std::string host;         // requested host
  std::string remote_addr;  // connection's remote address
  // The router's client address: the trusted proxy's client header, else the
  // connection's IP ("" over libp2p without a trusted proxy). Jobs that bind
  // work to a client compare against this, never against a raw header.
  std::string client_ip;
  // Header lookup (case-insensitive); "" when absent.
  std::function<std::string(std::string_view)> header;
  utils::Context context;

  std::string Header(std::string_view name) const { return header ? header(name) : std::string(); }
};

struct Request {
  std::string job;
  JobParams job_params;
  JobSettings job_settings;
  JobQueryOptions query;
  std::shared_ptr<const HTTPRequestInfo> http;  // absent for jobs created in code

  // "X-Request-ID" of the HTTP request, "" without one.
  std::string RequestID() const;
  // A copy whose HTTP request carries ctx.
  Request WithContext(utils::Context ctx) const;
  // {"job", "job_params", "job_settings"} in that order.
  bj::object ToJSON() const;
  static Result<Request> FromJSON(const bj::value& v);

  const JobParams& ToMap() const { return job_params; }
  Result<JobParams> Merge(const bj::value& other) const;
};

// Default text form of a parameter: strings as themselves, absent as "<nil>",
// anything else as its JSON text.
std::string ParamText(const JobParams& params, std::string_view key);

// ---- definitions ---------------------------------------------------------

class Context;

class JobDef {
 public:
  virtual ~JobDef() = default;
  virtual std::string JobName() const = 0;
};
using JobDefPtr = std::shared_ptr<const JobDef>;

struct DataResult {
  Data data;
  Error err;
};

// The three executable kinds; a definition has exactly one of them.
class JobData : public virtual JobDef {
 public:
  virtual DataResult Do(Context& ctx, const JobParams& params) const = 0;
};
class JobValue : public virtual JobDef {
 public:
  virtual Value Do(Context& ctx, const JobParams& params) const = 0;
};
class JobError : public virtual JobDef {
 public:
  virtual Error Do(Context& ctx, const JobParams& params) const = 0;
};

bool IsExecutable(const JobDef& def);

class PingJob final : public JobData {
 public:
  std::string JobName() const override { return "ping"; }
  DataResult Do(Context&, const JobParams&) const override { return {bj::value("pong"), {}}; }
};

// Names contexts built for plain HTTP routes; not executable.
class RouteJob final : public JobDef {
 public:
  explicit RouteJob(std::string name) : name_(std::move(name)) {}
  std::string JobName() const override { return name_; }

 private:
  std::string name_;
};

// Definitions from functions, for jobs that need no state of their own.
JobDefPtr MakeDataJob(std::string name, std::function<DataResult(Context&, const JobParams&)> fn);
JobDefPtr MakeValueJob(std::string name, std::function<Value(Context&, const JobParams&)> fn);
JobDefPtr MakeErrorJob(std::string name, std::function<Error(Context&, const JobParams&)> fn);

// ---- errors of the model -----------------------------------------------

class UnknownJobError final : public utils::ErrorObject {
 public:
  explicit UnknownJobError(std::string job) : job_(std::move(job)) {}
  std::string Message() const override { return "unknown job: " + job_; }
  std::string Kind() const override { return "*norvanerpc.UnknownJob"; }
  std::optional<bj::object> Data() const override { return bj::object{{"Job", job_}}; }
  const std::string& Job() const { return job_; }

 private:
  std::string job_;
};
Error UnknownJob(std::string job);

class RecoveredPanic final : public utils::ErrorObject {
 public:
  RecoveredPanic(std::string recovered, utils::Stacktrace st) : recovered_(std::move(recovered)), st_(std::move(st)) {}
  std::string Message() const override;
  std::string Kind() const override { return "*norvanerpc.RecoveredPanic"; }
  const utils::Stacktrace* Stack() const override { return &st_; }
  std::optional<bj::object> Data() const override { return bj::object{{"Recovered", recovered_}}; }
  const std::string& Recovered() const { return recovered_; }

 private:
  std::string recovered_;
  utils::Stacktrace st_;
};

// "finished normally": the cause with which a job's context ends after Do.
const Error& FinishedNormally();
// "api delete cancel request": the cause of the DELETE route.
const Error& APIDeleteRequest();

// ---- the record ----------------------------------------------------------

struct JobResponse {
  std::optional<TimePoint> enqueued_at;
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> finished_at;
  Status status;
  std::string uuid;
  ErrorResponse job_error;
  std::string job;
  std::optional<bj::object> metadata;  // null only in not-found answers
  std::string callback_url;
  std::string log_url;
  std::optional<HeaderMap> callback_headers;
  Data data;
  std::string log;

  const std::string& Id() const { return uuid; }
  const std::string& Name() const { return job; }
  Error Err() const { return job_error.Err(); }

  Result<bj::value> ToJSON() const;
  // The text of ToJSON(), with the data written straight into it.
  Result<std::string> MarshalJSON() const;
  static JobResponse NotFound(std::string uuid);

  // The log lines as objects; a line that is not an object becomes {"message": line}.
  std::vector<bj::object> Logs() const;
  // Status attributes for the "NorvaneRPC Job" line.
  std::vector<utils::log::Attr> LogAttrs() const;

 private:
  // Every key in the record's order; "data" holds null unless with_data.
  Result<bj::object> Fields(bool with_data) const;
};

// ---- the live job ------------------------------------------------------

class MetadataMap {
 public:
  void Store(std::string key, bj::value v);
  bj::object Snapshot() const;

 private:
  mutable std::mutex mu_;
  bj::object m_;
};

class Job {
 public:
  Job(std::string uuid, Request request, JobDefPtr def);

  const std::string& Id() const { return uuid_; }
  const Request& GetRequest() const { return request_; }
  const JobDefPtr& Def() const { return def_; }
  std::string Name() const { return def_ ? def_->JobName() : std::string(); }

  // A copy of the record as it is now (deferred values as stored).
  JobResponse Record() const;
  Status GetStatus() const;
  // Changes the record under the job's lock.
  void Update(const std::function<void(JobResponse&)>& fn);
  // The record as clients see it: current deferred values, string-keyed
  // metadata, the current log text.
  JobResponse ToResponse() const;

  // Deferred values (set once when the job is built).
  FulfillmentValue<std::string> callback_url;
  FulfillmentValue<std::string> log_url;
  FulfillmentValue<std::optional<HeaderMap>> callback_headers;

  const std::shared_ptr<MetadataMap>& Metadata() const { return metadata_; }
  const std::shared_ptr<utils::log::SafeBuffer>& LogBuffer() const { return log_buffer_; }
  utils::log::HandlerPtr LogHandler() const { return log_handler_; }
  void SetLogHandler(utils::log::HandlerPtr h) { log_handler_ = std::move(h); }

  // Cancellation: before the job starts a cancel is remembered and applied
  // when it starts (it then ends canceled without running).
  void SetCancel(utils::CancelCauseFunc fn);
  bool Cancel(Error cause);
  Error PendingCancel() const;

  // The finished hand-off: the worker marks the job finished once.
  void MarkFinished();
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits until the job finished or ctx ended; true when finished.
  bool WaitFinished(const utils::Context& ctx) const;
  // Calls fn once when the job finishes (at once when it has).
  void OnFinished(std::function<void()> fn);

 private:
  const std::string uuid_;
  const Request request_;
  const JobDefPtr def_;
  std::shared_ptr<MetadataMap> metadata_ = std::make_shared<MetadataMap>();
  std::shared_ptr<utils::log::SafeBuffer> log_buffer_ = std::make_shared<utils::log::SafeBuffer>();
  utils::log::HandlerPtr log_handler_;

  mutable std::mutex mu_;
  JobResponse record_;
  utils::CancelCauseFunc cancel_;
  Error pending_cancel_;
  std::atomic<bool> finished_{false};
  mutable std::condition_variable finished_cv_;
  std::vector<std::function<void()>> on_finished_;
};

// ---- the execution context ---------------------------------------------

class PostEventLogMap {
 public:
  void Add(const bj::object& m);
  bj::object Snapshot() const;

 private:
  mutable std::mutex mu_;
  bj::object m_;
};

class Context {
 public:
  utils::Context exec;
  JobPtr job;
  utils::log::Logger server_logger;
  utils::log::Logger logger;
  JobProcessor* processor = nullptr;
  std::shared_ptr<PostEventLogMap> post_event_logs;

  Context& Init();
  std::string JobName() const;
  // Stores key/value pairs in the job's metadata and logs "metadata" at debug.
  void Metadata(std::vector<std::pair<std::string, bj::value>> pairs);
  void AddPostEventLog(const bj::object& m);
  bj::object PostEventLogs() const;
  const JobParams& Params() const;
};

// A context for a plain HTTP route (transfer routes).
Context RouteContext(utils::Context request_ctx, std::shared_ptr<const HTTPRequestInfo> http, utils::log::Logger logger);

// ---- execution ---------------------------------------------------------

// Fills in the status of a value whose status is empty.
Value DefaultStatus(const Context& ctx, Value v);
// Turns an error into the value's outcome.
Value FromError(const Context& ctx, Value v, const Error& err);

// Error-reporting hooks used by panic recovery; set by the agent (Sentry).
struct PanicReporter {
  // Reports the panic process-wide.
  std::function<void(const Error&)> report;
  // Reports it in the job's scope and returns the event id ("" when none).
  std::function<std::string(const Context&, const Error&)> report_job;
  // Reports any error with the job's tags and extra details (used by the
  // file layer for unexpected operating-system errors).
  std::function<void(const Error&, const std::map<std::string, std::string>& tags, const bj::object& extras)>
      report_scoped;
};
const PanicReporter& GetPanicReporter();

// The execution-context key under which a job's error-reporting scope is
// found: a std::function<void(const utils::Error&, const boost::json::object& extras)>.
inline constexpr std::string_view kErrorReportingScopeKey = "error-reporting-scope";
void SetPanicReporter(PanicReporter r);

class JobDoer {
 public:
  JobDoer(JobPtr job, std::function<void(Context&, const JobPtr&)> on_panic)
      : job_(std::move(job)), on_panic_(std::move(on_panic)) {}
  // "invalid job `name`" unless the definition is executable.
  Error Validate() const;
  // Runs the job's definition and records its outcome in the job.
  void Do(Context& ctx);

 private:
  JobPtr job_;
  std::function<void(Context&, const JobPtr&)> on_panic_;
};

Error InvalidJob(const std::string& name);

}  // namespace norvane::rpc
