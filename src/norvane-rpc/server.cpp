#include "norvane-rpc/server.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "http/gin_engine.hpp"
#include "utils/json.hpp"
#include "utils/strconv.hpp"
#include "utils/time.hpp"

namespace norvane::rpc {

namespace asio = boost::asio;
namespace lg = utils::log;

namespace {

// Callers pass the error itself, not a temporary text: g++ 12 destroys
// class-type temporaries given to a coroutine in a co_await expression twice.
asio::awaitable<void> ErrorJSON(http::Exchange& ex, int code, const utils::Error& err) {
  bj::object body;
  body["error"] = err.Message();
  co_await ex.JSON(code, body);
}

Result<float> ParseFloat32(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  float f = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (digits.empty() || p != digits.data() + digits.size() || ec == std::errc::invalid_argument)
    return utils::Fail(utils::Error::Format("strconv.ParseFloat: parsing \"{}\": invalid syntax", v));
  if (ec == std::errc::result_out_of_range)
    return utils::Fail(utils::Error::Format("strconv.ParseFloat: parsing \"{}\": value out of range", v));
  return f;
}

bool Pending(const Status& s) { return s == kInProgress || s == kEnqueued; }

// The record of a job as it stood when it was created: what a submit that
// does not wait answers, however far a worker has taken the job since (the
// caller asked not to wait, so the outcome is for a later read).
JobResponse AsCreated(JobResponse rec) {
  rec.status = kEnqueued;
  rec.started_at.reset();
  rec.finished_at.reset();
  rec.job_error = ErrorResponse{};
  rec.data = Data{};
  rec.log.clear();
  rec.metadata = bj::object{};
  return rec;
}

}  // namespace

Result<JobQueryOptions> ParseQueryOptions(const http::Exchange& ex) {
  JobQueryOptions q;
  if (auto v = ex.GetQuery("DeleteAfterFinished"); v && !v->empty()) {
    auto b = utils::ParseBool(*v);
    if (!b) return utils::Fail(b.error());
    q.delete_after_finished = *b;
  }
  if (auto v = ex.GetQuery("ResponseSeconds"); v && !v->empty()) {
    auto f = ParseFloat32(*v);
    if (!f) return utils::Fail(f.error());
    // "inf" and "nan" parse, but no wait can be computed from them.
    if (!std::isfinite(*f))
      return utils::Fail(utils::Error::Format("strconv.ParseFloat: parsing \"{}\": value out of range", *v));
    q.response_seconds.value = *f;
  }
  return q;
}

Result<void> Server::Init(JobProcessor& processor) {
  processor_ = &processor;

  int port = 8091;
  if (const char* p = std::getenv("PORT"); p && *p) {
    std::string_view s(p);
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
      return utils::Fail(utils::Error::Format("strconv.Atoi: parsing \"{}\": invalid syntax", s));
    port = v;
  }

  if (!endpoints) endpoints = std::make_shared<Endpoints>(Endpoints::Initialized());
  if (!endpoints->MutableInternal().HasURL()) {
    if (auto r = endpoints->MutableInternal().Set("http://localhost:" + std::to_string(port)); !r)
      return utils::Fail(r.error());
  }
  processor.endpoints = endpoints;

  if (!router) {
    auto r = http::GinEngine(processor.Logger);
    if (!r) return utils::Fail(r.error());
    router = std::shared_ptr<http::Router>(std::move(*r));
  }
  // Set once here rather than on the first request: every request sees the
  // same value without racing to write it.
  if (info.RPCVersion.empty()) info.RPCVersion = std::string(kDefaultRPCVersion);

  router->Use([this](http::Exchange& ex) { return ServerInfoStep(ex); });
  router->GET("/ping", [this](http::Exchange& ex) { return HandlePing(ex); });
  auto g = router->Group("/norvane_rpc");
  g.POST("", [this](http::Exchange& ex) { return HandlePost(ex); });
  g.GET("/enqueued", [this](http::Exchange& ex) { return HandleStream(ex, processor_->EnqueuedJobs()); });
  g.GET("/in_progress", [this](http::Exchange& ex) { return HandleStream(ex, processor_->InProgressJobs()); });
  g.GET("/finished", [this](http::Exchange& ex) { return HandleStream(ex, processor_->FinishedJobs()); });
  g.GET("/:uuid", [this](http::Exchange& ex) { return HandleJob(ex); });
  g.GET("/:uuid/log", [this](http::Exchange& ex) { return HandleLog(ex); });
  g.DELETE("/:uuid", [this](http::Exchange& ex) { return HandleDelete(ex); });
  return utils::Ok();
}

asio::awaitable<void> Server::ServerInfoStep(http::Exchange& ex) const {
  ex.Header(kHeaderServerVersion,
            "norvane-rpc/" + info.RPCVersion + " (" + std::string(kServerImplementation) + ")");
  if (!info.ServerID.empty()) ex.Header(kHeaderServerInstanceID, info.ServerID);
  co_await ex.Next();
}

asio::awaitable<void> Server::HandlePing(http::Exchange& ex) const {
  std::string name(kServerImplementation);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bj::object body;
  body["message"] = "pong";
  body["server"] = "norvane-rpc-" + name;
  co_await ex.JSON(200, body);
}

asio::awaitable<bool> Server::WriteRecord(http::Exchange& ex, int status, const JobResponse& rec) const {
  auto text = rec.MarshalJSON();
  if (!text) {
    co_await ErrorJSON(ex, 500, text.error());
    co_return false;
  }
  co_await ex.Data(status, "application/json; charset=utf-8", *text);
  co_return true;
}

void Server::DeleteAnswered(const JobPtr& job, const JobResponse& sent, bool delete_after_finished) const {
  // Only a finished record that went out is taken away: a failed answer (an
  // endpoint missing, a record that does not encode) leaves the job to be
  // read again, and a job still running when its record was built is kept
  // even if it has finished since.
  if (delete_after_finished && sent.finished_at) processor_->Delete(job->Id());
}

asio::awaitable<void> Server::HandlePost(http::Exchange& ex) const {
  // ---- the request
  auto body = co_await http::ReadAll(*ex.Req().body, max_request_bytes);
  if (!body) {
    co_await ErrorJSON(ex, 400, body.error());
    co_return;
  }
  auto parsed = utils::json::Parse(*body);
  if (!parsed) {
    co_await ErrorJSON(ex, 400, parsed.error());
    co_return;
  }
  auto decoded = Request::FromJSON(*parsed);
  if (!decoded) {
    co_await ErrorJSON(ex, 400, decoded.error());
    co_return;
  }
  Request req = std::move(*decoded);
  req.http = HTTPRequestInfoFrom(ex);

  float& rs = req.job_settings.response_seconds.value;
  if (rs > 0 && ex.Req().header.Has(kHeaderProxyReceivedAt)) {
    auto at = utils::ParseRFC3339(ex.Req().header.Get(kHeaderProxyReceivedAt));
    if (!at) {
      co_await ErrorJSON(ex, 400, at.error());
      co_return;
    }
    // The proxy has already spent part of the caller's patience.
    double elapsed = std::chrono::duration<double>(utils::Clock::now() - *at).count();
    // A receipt time far in the future must not overflow the narrowing.
    rs = static_cast<float>(std::clamp(rs - elapsed, 0.0, double{utils::FloatSeconds::kMaxSeconds}));
  }
  auto q = ParseQueryOptions(ex);
  if (!q) {
    co_await ErrorJSON(ex, 400, q.error());
    co_return;
  }
  req.query = *q;
  // Removal waits until the record has been answered (DeleteAnswered).
  const bool delete_after_finished = req.query.delete_after_finished;
  req.query.delete_after_finished = false;

  // ---- the job
  Result<JobPtr> job = utils::Fail("unreachable");
  if (rs != 0) {
    job = co_await processor_->AsyncWait(ex.Ctx(), req);
  } else {
    job = processor_->Do(req);
  }
  if (!job) {
    co_await ErrorJSON(ex, 400, job.error());
    co_return;
  }
  Status status = (*job)->GetStatus();
  ex.Header(kHeaderJobUUID, (*job)->Id());
  if (!req.job.empty()) ex.Header(kHeaderJobName, req.job);
  if (!status.empty()) ex.Header(kHeaderJobStatus, status);

  auto rec = processor_->Fulfill(*job, req.http.get());
  if (!rec) {
    co_await ErrorJSON(ex, 500, rec.error());
    co_return;
  }
  if (rs == 0) *rec = AsCreated(std::move(*rec));
  // The job runs on: say the status of the record actually sent.
  if (!rec->status.empty()) ex.Header(kHeaderJobStatus, rec->status);
  // As before, a submit that did not wait leaves its job in place.
  const int http_status = Pending(rec->status) ? 202 : 200;
  if (co_await WriteRecord(ex, http_status, *rec))
    DeleteAnswered(*job, *rec, delete_after_finished && rs != 0);
}

asio::awaitable<void> Server::HandleJob(http::Exchange& ex) const {
  auto q = ParseQueryOptions(ex);
  if (!q) {
    co_await ErrorJSON(ex, 400, q.error());
    co_return;
  }
  std::string id(ex.Param("uuid"));
  const bool delete_after_finished = q->delete_after_finished;
  q->delete_after_finished = false;  // see DeleteAnswered
  auto job = processor_->Load(id, {LoadWithQuery(*q)});
  if (!job) {
    ex.Header(kHeaderJobStatus, std::string(kNotFound));
    JobResponse not_found = JobResponse::NotFound(id);
    co_await WriteRecord(ex, 404, not_found);
    co_return;
  }
  std::string name = (*job)->Name();
  Status status = (*job)->GetStatus();
  if (!name.empty()) ex.Header(kHeaderJobName, name);
  if (!status.empty()) ex.Header(kHeaderJobStatus, status);
  auto info = HTTPRequestInfoFrom(ex);
  auto rec = processor_->Fulfill(*job, info.get());
  if (!rec) {
    co_await ErrorJSON(ex, 500, rec.error());
    co_return;
  }
  if (!rec->status.empty()) ex.Header(kHeaderJobStatus, rec->status);
  if (co_await WriteRecord(ex, 200, *rec)) DeleteAnswered(*job, *rec, delete_after_finished);
}

asio::awaitable<bool> Server::WriteJSONLine(http::Exchange& ex, const std::string& json) const {
  auto& w = ex.Writer();
  auto r = co_await w.Write(json);
  if (r) r = co_await w.Write(std::string_view("\n"));
  if (r) r = co_await w.Flush();
  co_return r.has_value() && !ex.Ctx().Done();
}

asio::awaitable<void> Server::HandleLog(http::Exchange& ex) const {
  std::string id(ex.Param("uuid"));
  auto job = processor_->Load(id);
  if (!job) {
    JobResponse not_found = JobResponse::NotFound(id);
    co_await WriteRecord(ex, 404, not_found);
    co_return;
  }
  ex.Header("Content-Type", "application/x-ndjson");
  ex.Status(200);
  if (auto f = co_await ex.Writer().Flush(); !f) {
    processor_->Logger.ErrorContext(&ex.Ctx(), "Error writing log buffer", lg::Err("error", f.error()));
    co_return;
  }
  // The log as it is now; a running job's later lines are not followed.
  std::string text = (*job)->LogBuffer()->String();
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      processor_->Logger.ErrorContext(&ex.Ctx(), "Error reading log buffer",
                                      lg::Err("error", utils::Error::New("bufio.Scanner: token too long")));
      co_return;
    }
    auto& w = ex.Writer();
    auto r = co_await w.Write(line);
    if (r) r = co_await w.Write(std::string_view("\n"));
    if (r) r = co_await w.Flush();
    if (!r) {
      processor_->Logger.ErrorContext(&ex.Ctx(), "Error writing log buffer", lg::Err("error", r.error()));
      co_return;
    }
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
}

asio::awaitable<void> Server::HandleDelete(http::Exchange& ex) const {
  std::string id(ex.Param("uuid"));
  auto& states = processor_->States();
  auto job = states.Get(id);
  bool was_running = states.Cancel(id, APIDeleteRequest());
  bool existed = states.Delete(id);
  if (was_running && job) {
    // The canceled job may file its finished record between the cancel and
    // the removal, which would then take that record away. Once it has
    // ended (its record is filed before it counts as finished), put the
    // record back if it is missing, so that the job can be read later.
    // (A weak reference: a job removed before it ever ran may never finish,
    // and must not keep itself alive through its own callback.)
    JobProcessor* p = processor_;
    std::weak_ptr<Job> weak = *job;
    (*job)->OnFinished([p, weak] {
      auto j = weak.lock();
      if (j && !p->States().Get(j->Id())) p->States().MoveToFinished(j);
    });
  }
  if (!existed) {
    JobResponse not_found = JobResponse::NotFound(id);
    co_await WriteRecord(ex, 404, not_found);
    co_return;
  }
  ex.Status(was_running ? 202 : 200);
}

asio::awaitable<void> Server::HandleStream(http::Exchange& ex, QueueIterator it) const {
  ex.Header("Content-Type", "application/x-ndjson");
  ex.Status(200);
  if (auto f = co_await ex.Writer().Flush(); !f) co_return;
  auto info = HTTPRequestInfoFrom(ex);
  while (auto job = it.Next()) {
    auto rec = processor_->Fulfill(*job, info.get());
    if (!rec) {
      bj::object err;
      err["error"] = rec.error().Message();
      std::string line = utils::json::Serialize(err);
      (void)co_await WriteJSONLine(ex, line);
      co_return;
    }
    auto text = rec->MarshalJSON();
    if (!text) {
      processor_->Logger.ErrorContext(&ex.Ctx(), "Job Set",
                                      lg::Group("error", lg::String("message", text.error().Message()),
                                                lg::String("kind", text.error().Kind())));
      co_return;
    }
    bool more = co_await WriteJSONLine(ex, *text);
    if (!more) co_return;
  }
}

}  // namespace norvane::rpc
