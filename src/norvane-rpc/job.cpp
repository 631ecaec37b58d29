/*
 * Turns a job request into a recorded outcome. A request becomes a live Job with a definition;
 * JobDoer::Do runs that definition, maps its data, value, error or exception to a single Value,
 * writes it into the job's record and then ends the job's context. One mutex per job guards the
 * record, the cancel function, the remembered cancel and the finish callbacks. Update runs its
 * function under that mutex, while cancel and finish callbacks run after it is released. Do leaves
 * MarkFinished to its caller, so waiters are not woken by Do itself.
 */
#include "norvane-rpc/job.hpp"

#include <fmt/format.h>

#include "utils/json.hpp"
#include "utils/throw_trace.hpp"
#include "utils/log/value.hpp"
#include "utils/uuid.hpp"

namespace norvane::rpc {

namespace lg = utils::log;

// ---- Request -------------------------------------------------------------

std::string Request::RequestID() const { return http ? http->Header("X-Request-ID") : std::string(); }

// The HTTP info is shared and const, so it is cloned before the context is replaced; other holders
// of the original keep their own context. A request without HTTP info gets an empty one, so http
// is non-null in the result and its headers still read as "".
Request Request::WithContext(utils::Context ctx) const {
  Request r = *this;
  auto copy = http ? std::make_shared<HTTPRequestInfo>(*http) : std::make_shared<HTTPRequestInfo>();
  copy->context = std::move(ctx);
  r.http = std::move(copy);
  return r;
}

bj::object Request::ToJSON() const {
  bj::object o;
  o["job"] = job;
  o["job_params"] = job_params;
  o["job_settings"] = utils::ToJSONValue(job_settings);
  return o;
}

// JSON null and absent keys leave the defaults in place, so {"job": "ping"} yields empty
// parameters and settings. The first field that fails to convert ends the parse with its error.
// The query options and HTTP info are not read from the body.
Result<Request> Request::FromJSON(const bj::value& v) {
  Request r;
  if (v.is_null()) return r;
  if (!v.is_object())
    return utils::Fail(fmt::format("json: cannot unmarshal {} into a job request object", utils::json::KindName(v)));
  const auto& o = v.get_object();
  if (auto* j = utils::detail::Lookup(o, "job")) {
    if (auto res = utils::FromJSONValue(*j, r.job, "job"); !res) return utils::Fail(res.error());
  }
  if (auto* p = utils::detail::Lookup(o, "job_params")) {
    if (auto res = utils::FromJSONValue(*p, r.job_params, "job_params"); !res) return utils::Fail(res.error());
  }
  if (auto* s = utils::detail::Lookup(o, "job_settings")) {
    if (auto res = utils::FromJSONValue(*s, r.job_settings, "job_settings"); !res) return utils::Fail(res.error());
  }
  return r;
}

// Works on a copy, so the request's own parameters stay unchanged. A null argument returns them as
// they are, and any other non-object is an error.
Result<JobParams> Request::Merge(const bj::value& other) const {
  JobParams merged = job_params;
  if (other.is_null()) return merged;
  if (!other.is_object())
    return utils::Fail(fmt::format("json: cannot unmarshal {} into a map", utils::json::KindName(other)));
  utils::json::MergeInto(merged, other.get_object());
  return merged;
}

// An explicit JSON null reads like an absent key, while an empty string stays empty. The number 5
// gives "5", and the string "5" gives the same text.
std::string ParamText(const JobParams& params, std::string_view key) {
  auto* v = params.if_contains(key);
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return std::string(v->get_string());
  return utils::json::Serialize(*v);
}

// ---- definitions ---------------------------------------------------------

bool IsExecutable(const JobDef& def) {
  // The kinds share a virtual base, so one class can derive from several of them. Counting the
  // matches rejects both ends: RouteJob scores 0, and a class that is both JobData and JobValue
  // scores 2.
  int kinds = (dynamic_cast<const JobData*>(&def) != nullptr) + (dynamic_cast<const JobValue*>(&def) != nullptr) +
              (dynamic_cast<const JobError*>(&def) != nullptr);
  return kinds == 1;
}

namespace {

// Adapts a plain function to the JobData kind. An empty function throws std::bad_function_call
// when called, which JobDoer::Do records as a panic. The two adapters below work the same way for
// their kinds.
class FnDataJob final : public JobData {
 public:
  FnDataJob(std::string n, std::function<DataResult(Context&, const JobParams&)> f)
      : name_(std::move(n)), fn_(std::move(f)) {}
  std::string JobName() const override { return name_; }
  DataResult Do(Context& c, const JobParams& p) const override { return fn_(c, p); }

 private:
  std::string name_;
  std::function<DataResult(Context&, const JobParams&)> fn_;
};

class FnValueJob final : public JobValue {
 public:
  FnValueJob(std::string n, std::function<Value(Context&, const JobParams&)> f) : name_(std::move(n)), fn_(std::move(f)) {}
  std::string JobName() const override { return name_; }
  Value Do(Context& c, const JobParams& p) const override { return fn_(c, p); }

 private:
  std::string name_;
  std::function<Value(Context&, const JobParams&)> fn_;
};

class FnErrorJob final : public JobError {
 public:
  FnErrorJob(std::string n, std::function<Error(Context&, const JobParams&)> f) : name_(std::move(n)), fn_(std::move(f)) {}
  std::string JobName() const override { return name_; }
  Error Do(Context& c, const JobParams& p) const override { return fn_(c, p); }

 private:
  std::string name_;
  std::function<Error(Context&, const JobParams&)> fn_;
};

}  // namespace

JobDefPtr MakeDataJob(std::string name, std::function<DataResult(Context&, const JobParams&)> fn) {
  return std::make_shared<FnDataJob>(std::move(name), std::move(fn));
}
JobDefPtr MakeValueJob(std::string name, std::function<Value(Context&, const JobParams&)> fn) {
  return std::make_shared<FnValueJob>(std::move(name), std::move(fn));
}
JobDefPtr MakeErrorJob(std::string name, std::function<Error(Context&, const JobParams&)> fn) {
  return std::make_shared<FnErrorJob>(std::move(name), std::move(fn));
}

// The "job" tag is the name as requested, which can differ from the definition's JobName.
// "request-id" is present even without an HTTP request, with an empty value.
std::map<std::string, std::string> JobTags(const Job& job) {
  const Request& r = job.GetRequest();
  return {{"job_id", job.Id()}, {"job", r.job}, {"request-id", r.RequestID()}};
}

// ---- errors --------------------------------------------------------------

Error UnknownJob(std::string job) { return utils::MakeError<UnknownJobError>(std::move(job)); }

Error InvalidJob(const std::string& name) { return Error::New(fmt::format("invalid job `{}`", name)); }

// Without a stack the message is the recovered text alone. With text "boom" and stack lines "a"
// and "b" it is "boom\na\nb", with no trailing newline.
std::string RecoveredPanic::Message() const {
  if (st_.Empty()) return recovered_;
  std::string out = recovered_ + "\n";
  auto lines = st_.Lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

const Error& FinishedNormally() {
  static const Error e = Error::New("finished normally");
  return e;
}

// One shared instance, built on the first call; DefaultStatus matches errors against it to tell a
// cancel from a failure.
const Error& APIDeleteRequest() {
  static const Error e = Error::New("api delete cancel request");
  return e;
}

// ---- JobResponse -------------------------------------------------------

Result<bj::value> JobResponse::ToJSON() const {
  auto o = Fields(true);
  if (!o) return utils::Fail(o.error());
  return bj::value(std::move(*o));
}

// Unset times are left out, while unset metadata and callback headers appear as null. A job error
// that cannot be converted fails the whole record.
Result<bj::object> JobResponse::Fields(bool with_data) const {
  bj::object o;
  if (enqueued_at) o["enqueued_at"] = utils::FormatRFC3339Nano(*enqueued_at);
  if (started_at) o["started_at"] = utils::FormatRFC3339Nano(*started_at);
  if (finished_at) o["finished_at"] = utils::FormatRFC3339Nano(*finished_at);
  o["status"] = status;
  o["uuid"] = uuid;
  auto je = job_error.ToJSON();
  if (!je) return utils::Fail(je.error());
  o["job_error"] = std::move(*je);
  o["job"] = job;
  o["metadata"] = metadata ? bj::value(*metadata) : bj::value(nullptr);
  o["callback_url"] = callback_url;
  o["log_url"] = log_url;
  if (callback_headers) {
    bj::object h;
    for (const auto& [k, v] : *callback_headers) h[k] = v;
    o["callback_headers"] = std::move(h);
  } else {
    o["callback_headers"] = nullptr;
  }
  // The null placeholder keeps the key's position, because MarshalJSON walks this object in
  // insertion order and writes the real data when it reaches "data".
  o["data"] = with_data ? DataToJSON(data) : bj::value(nullptr);
  o["log"] = log;
  return o;
}

// Builds the text by hand so that the data, which may be large, need not first be copied into a
// JSON tree. Keep the key order and null handling in Fields, so that both output forms stay the
// same.
Result<std::string> JobResponse::MarshalJSON() const {
  auto o = Fields(false);
  if (!o) return utils::Fail(o.error());
  std::string out;
  out += '{';
  bool first = true;
  for (const auto& kv : *o) {
    if (!first) out += ',';
    first = false;
    utils::json::AppendString(out, kv.key());
    out += ':';
    if (kv.key() == "data") {
      AppendDataJSON(out, data);
    } else {
      utils::json::AppendValue(out, kv.value());
    }
  }
  out += '}';
  return out;
}

JobResponse JobResponse::NotFound(std::string id) {
  JobResponse r;
  r.uuid = std::move(id);
  r.status = std::string(kNotFound);
  return r;
}

// Blank lines are skipped, and a last line without a newline still counts: "a\n\nb" gives two
// entries. Valid JSON that is not an object, such as 42, is also wrapped as message text.
std::vector<bj::object> JobResponse::Logs() const {
  std::vector<bj::object> out;
  std::size_t i = 0;
  while (i < log.size()) {
    auto j = log.find('\n', i);
    if (j == std::string::npos) j = log.size();
    std::string_view line(log.data() + i, j - i);
    i = j + 1;
    if (line.empty()) continue;
    auto v = utils::json::Parse(line);
    if (v && v->is_object()) {
      out.push_back(std::move(v->get_object()));
    } else {
      out.push_back(bj::object{{"message", line}});
    }
  }
  return out;
}

// Each duration needs both of its ends. A job enqueued at 0 s, started at 2 s and finished at 5 s
// logs queue_time 2 s, execution_time 3 s and end_to_end_time 5 s. An unset enqueued_at is logged
// as the clock's epoch.
std::vector<lg::Attr> JobResponse::LogAttrs() const {
  std::vector<lg::Attr> a;
  a.push_back(lg::String("status", status));
  a.push_back(lg::Time("enqueued_at", enqueued_at.value_or(TimePoint{})));
  a.push_back(lg::String("job", job));
  a.push_back(lg::String("job_id", uuid));
  if (started_at) {
    a.push_back(lg::Time("started_at", *started_at));
    if (enqueued_at) a.push_back(lg::Duration("queue_time", *started_at - *enqueued_at));
  }
  if (finished_at) {
    a.push_back(lg::Time("finished_at", *finished_at));
    if (enqueued_at) a.push_back(lg::Duration("end_to_end_time", *finished_at - *enqueued_at));
    if (started_at) a.push_back(lg::Duration("execution_time", *finished_at - *started_at));
  }
  if (!job_error.Empty()) {
    auto ea = job_error.LogAttrs();
    a.insert(a.end(), ea.begin(), ea.end());
  }
  return a;
}

// ---- Job -----------------------------------------------------------------

void MetadataMap::Store(std::string key, bj::value v) {
  std::lock_guard lk(mu_);
  m_[key] = std::move(v);
}

bj::object MetadataMap::Snapshot() const {
  std::lock_guard lk(mu_);
  return m_;
}

Job::Job(std::string uuid, Request request, JobDefPtr def)
    : uuid_(std::move(uuid)), request_(std::move(request)), def_(std::move(def)) {
  // Reads the member, since the parameter of similar name has already been moved from.
  record_.uuid = uuid_;
  record_.job = def_ ? def_->JobName() : request_.job;
}

JobResponse Job::Record() const {
  std::lock_guard lk(mu_);
  return record_;
}

Status Job::GetStatus() const {
  std::lock_guard lk(mu_);
  return record_.status;
}

// fn runs with the non-recursive mutex held, so it must not call Record, GetStatus, Cancel or
// anything else that locks this job, or it deadlocks.
void Job::Update(const std::function<void(JobResponse&)>& fn) {
  std::lock_guard lk(mu_);
  fn(record_);
}

// Metadata, log text and deferred values are read after the record's lock is released, so they can
// be slightly newer than the status beside them. A deferred value with no computation leaves the
// stored one in place.
JobResponse Job::ToResponse() const {
  JobResponse r = Record();
  if (callback_url.HasComputation()) r.callback_url = callback_url.Value();
  if (callback_headers.HasComputation()) r.callback_headers = callback_headers.Value();
  if (log_url.HasComputation()) r.log_url = log_url.Value();
  r.metadata = metadata_->Snapshot();
  r.log = log_buffer_->String();
  return r;
}

// Storing fn and reading the remembered cancel under one lock means a concurrent Cancel either
// finds fn or leaves a cause that is picked up here. The remembered cause is not cleared, so
// PendingCancel still reports it afterwards.
void Job::SetCancel(utils::CancelCauseFunc fn) {
  Error pending;
  {
    std::lock_guard lk(mu_);
    cancel_ = fn;
    pending = pending_cancel_;
  }
  // Called after unlocking, because ending a context may run callbacks that lock this job.
  if (pending && fn) fn(pending);
}

// Before the start the first cause wins, and an empty cause is stored as the general cancel error.
// After the start each cause goes straight to the cancel function.
bool Job::Cancel(Error cause) {
  utils::CancelCauseFunc fn;
  {
    std::lock_guard lk(mu_);
    if (!cancel_) {
      // Not started yet: remembered, applied when the job starts.
      if (!pending_cancel_) pending_cancel_ = cause ? cause : utils::Canceled();
      return true;
    }
    fn = cancel_;
  }
  fn(std::move(cause));
  return true;
}

Error Job::PendingCancel() const {
  std::lock_guard lk(mu_);
  return pending_cancel_;
}

// A second call returns early, so each callback runs once. Setting the flag and taking the list
// under one lock leaves OnFinished no gap: it either queues in time or sees the flag. Callbacks
// run unlocked and may use the job.
void Job::MarkFinished() {
  std::vector<std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (finished_.load(std::memory_order_relaxed)) return;
    finished_.store(true, std::memory_order_release);
    cbs.swap(on_finished_);
  }
  finished_cv_.notify_all();
  for (auto& f : cbs) f();
}

bool Job::WaitFinished(const utils::Context& ctx) const {
  if (Finished()) return true;
  // Wake up when either the job finishes or the context ends.
  auto reg = ctx.OnDone([this] {
    // Without this lock the context could end between the waiter's check and its sleep, and the
    // notification would be lost. Registration happens before the waiter locks, so a callback run
    // at once cannot deadlock.
    std::lock_guard lk(mu_);
    finished_cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  finished_cv_.wait(lk, [&] { return finished_.load(std::memory_order_relaxed) || ctx.Done(); });
  // A job that finished counts as finished even if the context ended too.
  return finished_.load(std::memory_order_relaxed);
}

// fn runs on the thread that calls MarkFinished, or on the caller's own thread if the job has
// already finished.
void Job::OnFinished(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!finished_.load(std::memory_order_relaxed)) {
      on_finished_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---- Context -------------------------------------------------------------

void PostEventLogMap::Add(const bj::object& m) {
  std::lock_guard lk(mu_);
  for (const auto& kv : m) m_[kv.key()] = kv.value();
}

bj::object PostEventLogMap::Snapshot() const {
  std::lock_guard lk(mu_);
  return m_;
}

// Starts a fresh map. Copies of the context made afterwards share it, so logs added through one
// copy show in the others.
Context& Context::Init() {
  post_event_logs = std::make_shared<PostEventLogMap>();
  return *this;
}

std::string Context::JobName() const { return job ? job->Name() : std::string(); }

void Context::Metadata(std::vector<std::pair<std::string, bj::value>> pairs) {
  if (!job || !job->Metadata()) return;
  std::vector<lg::Attr> attrs;
  for (auto& [k, v] : pairs) {
    // The attribute must be built before v is moved into the metadata.
    attrs.push_back(lg::Any(k, v));
    job->Metadata()->Store(k, std::move(v));
  }
  server_logger.Log(&exec, lg::LevelDebug, "metadata", std::move(attrs));
}

void Context::AddPostEventLog(const bj::object& m) {
  if (!post_event_logs) post_event_logs = std::make_shared<PostEventLogMap>();
  post_event_logs->Add(m);
}

bj::object Context::PostEventLogs() const { return post_event_logs ? post_event_logs->Snapshot() : bj::object{}; }

const JobParams& Context::Params() const {
  static const JobParams empty;
  return job ? job->GetRequest().job_params : empty;
}

// The job here has an empty id and a RouteJob definition, so it carries the path, request and
// metadata but cannot be executed.
Context RouteContext(utils::Context request_ctx, std::shared_ptr<const HTTPRequestInfo> http, lg::Logger logger) {
  Context c;
  c.exec = std::move(request_ctx);
  c.logger = logger;
  c.server_logger = logger;
  Request r;
  r.http = http;
  std::string path = http ? http->path : std::string();
  r.job = path;
  c.job = std::make_shared<Job>(std::string(), std::move(r), std::make_shared<RouteJob>(path));
  c.Init();
  return c;
}

// ---- execution -------------------------------------------------------------

Value DefaultStatus(const Context& ctx, Value v) {
  if (!v.status.empty()) return v;
  if (v.error_response.Text().empty()) {
    v.status = std::string(kComplete);
    return v;
  }
  Error as_err = v.error_response.AsError();
  if (as_err.Is(utils::Canceled()) || as_err.Is(APIDeleteRequest())) {
    if (Error cause = ctx.exec.Cause()) v.error_response = NewErrorResponse(cause);
    v.status = std::string(kCanceled);
    return v;
  }
  v.status = std::string(kFailed);
  return v;
}

// A ValueError is itself the complete outcome: v is dropped and its status is not defaulted. For
// other errors v keeps its data and gains the error; with no error it goes on unchanged to
// DefaultStatus.
Value FromError(const Context& ctx, Value v, const Error& err) {
  if (const auto* val = err.Get<ValueError>()) return val->Get();
  if (const auto* er = err.Get<ErrorResponseError>()) {
    v.error_response = er->Get();
  } else if (err) {
    v.error_response = NewErrorResponse(err);
  }
  return DefaultStatus(ctx, std::move(v));
}

Error JobDoer::Validate() const {
  const auto& def = job_->Def();
  if (def && IsExecutable(*def)) return {};
  return InvalidJob(def ? def->JobName() : job_->GetRequest().job);
}

namespace {

void ReportContained(const Context& ctx, std::string_view what, std::string recovered) noexcept {
  // The logger or the reporter may be what failed: neither may escape.
  try {
    Error err = utils::MakeError<RecoveredPanic>(std::move(recovered), utils::Stacktrace());
    // The logger has its own try, so that its failure does not keep the reporter from being
    // called.
    try {
      ctx.server_logger.Error("job hook panicked", utils::log::String("hook", std::string(what)),
                              utils::log::String("error", err.Message()));
    } catch (...) {
    }
    if (auto rep = utils::GetPanicReporter(); rep.report)
      (void)rep.report(err, ctx.job ? JobTags(*ctx.job) : std::map<std::string, std::string>{},
                       bj::object{{"hook", std::string(what)}});
  } catch (...) {
  }
}

}  // namespace

// Lets the caller carry on whatever the hook throws, so a failing hook cannot stop a job's outcome
// from being recorded.
void RunContained(const Context& ctx, std::string_view what, const std::function<void()>& hook) noexcept {
  try {
    hook();
  } catch (const std::exception& e) {
    ReportContained(ctx, what, e.what());
  } catch (...) {
    ReportContained(ctx, what, "unknown exception");
  }
}

void JobDoer::Do(Context& ctx) {
  Value outcome;
  Error cause = FinishedNormally();
  bool panicked = false;
  std::string recovered;
  utils::Stacktrace thrown_at;
  const auto& def = job_->Def();
  const JobParams& params = job_->GetRequest().job_params;
  try {
    // The IsExecutable test sends a definition of several kinds to the invalid-job branch instead
    // of running whichever kind matches first.
    if (const auto* d = dynamic_cast<const JobData*>(def.get()); d && IsExecutable(*def)) {
      DataResult r = d->Do(ctx, params);
      Value v;
      v.data = std::move(r.data);
      outcome = FromError(ctx, std::move(v), r.err);
    } else if (const auto* vj = dynamic_cast<const JobValue*>(def.get()); vj && IsExecutable(*def)) {
      outcome = DefaultStatus(ctx, vj->Do(ctx, params));
    } else if (const auto* ej = dynamic_cast<const JobError*>(def.get()); ej && IsExecutable(*def)) {
      outcome = FromError(ctx, Value{}, ej->Do(ctx, params));
    } else {
      outcome = FromError(ctx, Value{}, InvalidJob(def ? def->JobName() : job_->GetRequest().job));
    }
  } catch (const std::exception& e) {
    panicked = true;
    recovered = e.what();
    // Taken inside the handler, while the exception is still current.
    thrown_at = utils::CurrentThrownStack();
  } catch (...) {
    panicked = true;
    recovered = "unknown exception";
    thrown_at = utils::CurrentThrownStack();
  }
  if (panicked) {
    // The stack of the code that threw; this one only when that is unknown.
    if (thrown_at.Empty()) thrown_at = utils::Stacktrace::Capture();
    auto stack = std::make_shared<const utils::Stacktrace>(thrown_at);
    Error panic_err = utils::MakeError<RecoveredPanic>(recovered, thrown_at);
    // Stays empty when there is no reporter or the report throws; the outcome then has no instance
    // id.
    std::string event_id;
    if (auto rep = utils::GetPanicReporter(); rep.report)
      RunContained(ctx, "panic report", [&] { event_id = rep.report(panic_err, JobTags(*job_), {}); });
    cause = panic_err;
    std::vector<ErrorOption> opts;
    if (!event_id.empty()) opts.push_back(Instance(event_id));
    opts.push_back([stack](Value& v) { v.error_response.stack = stack; });
    opts.push_back(OriginalError(panic_err));
    opts.push_back(Operation("RunJob"));
    opts.push_back(Type("unknown_panic"));
    opts.push_back(Message("Job Failed"));
    opts.push_back(Path(ParamText(params, "path")));
    outcome = FailedValue(std::move(opts));
  }
  // The outcome is written in one locked step, so a reader cannot see the final status without its
  // data and error.
  job_->Update([&](JobResponse& r) {
    r.status = outcome.status;
    r.job_error = outcome.error_response;
    r.data = outcome.data;
    r.finished_at = utils::Clock::now();
  });
  // Comes after the record is written, so whoever wakes when the context ends finds the final
  // outcome. It must stay outside Update, since Cancel takes the same lock.
  job_->Cancel(cause);
  if (panicked && on_panic_) RunContained(ctx, "OnJobPanic", [&] { on_panic_(ctx, job_); });
}

}  // namespace norvane::rpc
