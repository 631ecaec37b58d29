/*
 * Connects the sentry client to the agent: SetupErrorReporting builds the client, makes it the
 * current hub and installs the reporters for panics in HTTP handlers and in jobs.
 * ErrorReportingMiddleware puts a hub tagged with route and method into the request's context,
 * where RequestHub finds it again. Events leave through the function from SendOverHttp, and
 * ReportFatal also waits for them to go out. The reporters look up the current hub when they fire,
 * so they hold no client of their own.
 */
#include "agent/error_reporting.hpp"

#include "http/body.hpp"
#include "http/gin_engine.hpp"
#include "norvane-rpc/job.hpp"

namespace norvane::agent {

namespace sentry = utils::sentry;
inline constexpr std::string_view kHubKey = "sentry-hub";

sentry::SendFn SendOverHttp(std::shared_ptr<http::Doer> client, boost::asio::any_io_executor ex,
                            std::chrono::nanoseconds timeout) {
  // Captured by value, since the returned function is called long after this one's arguments are
  // gone.
  return [client, ex, timeout](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body) -> utils::Result<sentry::SendResult> {
    // This runs on the client's own sender thread, never on ex's threads.
    auto limit = utils::Context::WithTimeout(utils::Context::Background(), timeout);
    auto req = http::NewRequestWithString(limit.first, "POST", url, body);
    if (!req) return utils::Fail(req.error());
    for (const auto& [k, v] : headers) (*req)->header.Set(k, v);
    auto resp = http::DoBlocking(*client, ex, *req);
    limit.second();
    if (!resp) return utils::Fail(resp.error());
    // The two rate-limit headers are handed back with the status, so the client can decide when to
    // send again.
    sentry::SendResult r{resp->status, std::string(resp->header.Get("Retry-After")),
                         std::string(resp->header.Get("X-Sentry-Rate-Limits"))};
    (void)http::ReadAllBlocking(ex, *resp->body, 64 * 1024);
    resp->body->Close();
    return r;
  };
}

namespace {

// Rethrowing is the only way to look inside an exception_ptr. A null pointer and an exception not
// derived from std::exception both end as "unknown panic".
std::string PanicText(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic";
}

}  // namespace

utils::Result<std::shared_ptr<sentry::Client>> SetupErrorReporting(ErrorReportingOptions opts) {
  sentry::Options so;
  so.dsn = opts.dsn;
  so.server_name = opts.server_name;
  so.release = opts.release;
  so.environment = opts.environment;
  so.tags = {{"remote_server_id", std::to_string(opts.remote_server_id)},
             {"site", opts.site},
             {"installed_at", opts.installed_at}};
  auto client = sentry::Client::New(std::move(so), SendOverHttp(opts.client, opts.ex, opts.send_timeout), opts.clock);
  if (!client) return utils::Fail(utils::Join({utils::Error::New("sentry initialization failed"), client.error()}));
  // A null client without an error is passed on as it is, before a hub or a panic reporter is
  // installed; callers must check for both cases.
  if (!*client) return *client;

  sentry::SetCurrentHub(sentry::Hub(*client));
  http::SetPanicReporter([](std::exception_ptr panic, const http::Exchange& ex) {
    // Taken from the request's context, so tags added to its hub there are kept; route and method
    // are set again for requests that never passed the middleware.
    RequestHub(ex.Ctx())
        .WithTags({{"route", ex.FullPath()}, {"method", ex.Req().method}})
        .CaptureError(utils::Error::Kinded("panic", PanicText(panic)));
  });
  rpc::PanicReporter jobs;
  jobs.report = [](const utils::Error& err) { sentry::CurrentHub().CaptureError(err); };
  jobs.report_job = [](const rpc::Context& ctx, const utils::Error& err) {
    std::map<std::string, std::string> tags;
    // Without a job in the context the tags stay empty and the error is still reported.
    if (ctx.job) tags = {{"job", ctx.job->Name()}, {"job_id", ctx.job->Id()}};
    return sentry::CurrentHub().WithTags(tags).CaptureError(err);
  };
  jobs.report_scoped = [](const utils::Error& err, const std::map<std::string, std::string>& tags,
                          const boost::json::object& extras) { sentry::CurrentHub().WithTags(tags).CaptureError(err, extras); };
  rpc::SetPanicReporter(std::move(jobs));
  return *client;
}

// Must run ahead of the handlers whose errors should carry the tags, as they see the new context
// only through ex.Next(). With reporting disabled the context is left alone.
http::HandlerFunc ErrorReportingMiddleware() {
  return [](http::Exchange& ex) -> boost::asio::awaitable<void> {
    auto hub = sentry::CurrentHub();
    if (hub.Enabled()) {
      ex.SetCtx(utils::Context::WithValue(ex.Ctx(), std::string(kHubKey),
                                          hub.WithTags({{"route", ex.FullPath()}, {"method", ex.Req().method}})));
    }
    co_await ex.Next();
  };
}

// Falls back to the current hub, so it also works for contexts the middleware has not touched.
sentry::Hub RequestHub(const utils::Context& ctx) {
  if (auto h = ctx.ValueAs<sentry::Hub>(kHubKey)) return *h;
  return sentry::CurrentHub();
}

void ReportFatal(const utils::Error& err) {
  auto hub = sentry::CurrentHub();
  if (!hub.Enabled()) return;
  // Sending happens on the client's own thread; the flush gives it up to two seconds. An empty
  // result from the capture leaves nothing to wait for.
  if (!hub.CaptureError(err).empty()) hub.GetClient()->Flush(std::chrono::seconds(2));
}

}  // namespace norvane::agent
