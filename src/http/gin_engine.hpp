#pragma once
// The shared router as the agent builds it: panic recovery, error
// reporting, the inbound request log, then any extra router-wide handlers.

#include <exception>
#include <functional>
#include <memory>

#include "http/router.hpp"
#include "utils/error.hpp"
#include "utils/log/logger.hpp"

namespace norvane::http {

// Answers a panicking handler with 500 (or drops the connection when part of
// the answer was already produced) and prints the panic to the router's
// error output.
HandlerFunc Recovery(const Router& router);
// Reports a panic to the process-wide reporter (utils/panic_reporter.hpp;
// tags "method", "path" and "request-id", the URL among the extras), then
// lets it go on to the recovery.
HandlerFunc ErrorReporting();

// A new router with, in this order: recovery, error reporting, the inbound
// request log (with request ids) on logger, then the extra handlers.
utils::Result<std::unique_ptr<Router>> GinEngine(utils::log::Logger logger, std::vector<HandlerFunc> extra = {});

}  // namespace norvane::http
