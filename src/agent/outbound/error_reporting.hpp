#pragma once
// The agent's error reporting: the Sentry client of utils/sentry sending its
// envelopes over our HTTP client, the tags the agent puts on every event,
// and the hooks that route panics of HTTP handlers and jobs to it.
//
// Reports never wait for delivery; only a fatal end waits, at most 2 s, so
// its report can leave before the process does.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "http/client.hpp"
#include "http/exchange.hpp"
#include "utils/sentry/sentry.hpp"

namespace norvane::agent {

struct ErrorReportingOptions {
  // The environment's DSN; empty (development) leaves reporting off.
  std::string dsn;
  std::string server_name;  // the user agent
  std::string release;      // the version
  std::string environment;
  std::int64_t remote_server_id = 0;
  std::string site;
  std::string installed_at;  // RFC 3339
  // Sends the envelopes (the agent's outbound client, or a plain one).
  std::shared_ptr<http::Doer> client;
  boost::asio::any_io_executor ex;
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(30);
  utils::sentry::Clock clock;
};

// Envelopes sent as POSTs through client on ex, from the sender thread. The
// reply body is read up to 64 KiB and dropped.
utils::sentry::SendFn SendOverHttp(std::shared_ptr<http::Doer> client, boost::asio::any_io_executor ex,
                                   std::chrono::nanoseconds timeout);

// Creates the client (nullptr when off), makes it the process-wide hub and
// installs it as the process-wide panic reporter (utils/panic_reporter.hpp,
// used by the router's error reporting and the job runner). Fails with
// "sentry initialization failed" joined with the cause.
utils::Result<std::shared_ptr<utils::sentry::Client>> SetupErrorReporting(ErrorReportingOptions opts);

// Router middleware: the request's context carries a hub tagged with the
// route and method (never the URL's query or any header), for handlers
// that report errors of their own.
http::HandlerFunc ErrorReportingMiddleware();
// The hub stored by the middleware (the process-wide one when none).
utils::sentry::Hub RequestHub(const utils::Context& ctx);

// Reports a fatal error and waits at most 2 s for it to leave. Cancellations
// are not reported.
void ReportFatal(const utils::Error& err);

}  // namespace norvane::agent
