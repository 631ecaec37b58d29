/*
 * Connects the Sentry client to the agent: SendOverHttp carries its envelopes out as POSTs, and
 * SetupErrorReporting builds the client and places it in the process-wide hub. The panic reporter,
 * the middleware, RequestHub's fallback and ReportFatal look that hub up when they run, so setup
 * has to come first for their reports to reach this client.
 */
#include "agent/outbound/error_reporting.hpp"

#include "http/body.hpp"
#include "utils/panic_reporter.hpp"

namespace norvane::agent {

namespace sentry = utils::sentry;
inline constexpr std::string_view kHubKey = "sentry-hub";

sentry::SendFn SendOverHttp(std::shared_ptr<http::Doer> client, boost::asio::any_io_executor ex,
                            std::chrono::nanoseconds timeout) {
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
    // An HTTP error status such as 429 is a result, not a failure: it goes back with the rate
    // limit headers for the client to act on. Only a request that got no response returns an
    // error.
    sentry::SendResult r{resp->status, std::string(resp->header.Get("Retry-After")),
                         std::string(resp->header.Get("X-Sentry-Rate-Limits"))};
    (void)http::ReadAllBlocking(ex, *resp->body, 64 * 1024);
    resp->body->Close();
    return r;
  };
}

namespace {

// Extras may hold a request's URL: its query stays out of the report.
boost::json::object ScrubbedExtras(const boost::json::object& extras) {
  boost::json::object out;
  // Strings directly in the object go through ScrubURLs; other values are copied as they are.
  for (const auto& [k, v] : extras)
    out[k] = v.is_string() ? boost::json::value(sentry::ScrubURLs(v.get_string())) : v;
  return out;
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
  // A null client counts as success: reporting is off, and neither the hub nor the panic reporter
  // is replaced.
  if (!*client) return *client;

  sentry::SetCurrentHub(sentry::Hub(*client));
  // Panics of jobs and handlers, and unexpected errors of the file layer, all
  // come through the one process-wide reporter.
  utils::PanicReporter reporter;
  // Captures nothing and asks for the current hub on each report, so a hub set later is used
  // without installing the reporter again.
  reporter.report = [](const utils::Error& err, const std::map<std::string, std::string>& tags,
                       const boost::json::object& extras) {
    return sentry::CurrentHub().WithTags(tags).CaptureError(err, ScrubbedExtras(extras));
  };
  utils::SetPanicReporter(std::move(reporter));
  return *client;
}

http::HandlerFunc ErrorReportingMiddleware() {
  return [](http::Exchange& ex) -> boost::asio::awaitable<void> {
    auto hub = sentry::CurrentHub();
    if (hub.Enabled()) {
      // Must happen before Next, or the handlers that follow would not find the hub. The tagged
      // hub lives in this request's context, so the process-wide one does not take on its route
      // and method.
      ex.SetCtx(utils::Context::WithValue(ex.Ctx(), std::string(kHubKey),
                                          hub.WithTags({{"route", ex.FullPath()}, {"method", ex.Req().method}})));
    }
    co_await ex.Next();
  };
}

sentry::Hub RequestHub(const utils::Context& ctx) {
  if (auto h = ctx.ValueAs<sentry::Hub>(kHubKey)) return *h;
  return sentry::CurrentHub();
}

void ReportFatal(const utils::Error& err) {
  auto hub = sentry::CurrentHub();
  if (!hub.Enabled()) return;
  // An empty result means no event was captured, so there is nothing to wait for.
  if (!hub.CaptureError(err).empty()) hub.GetClient()->Flush(std::chrono::seconds(2));
}

}  // namespace norvane::agent
