#include "http/gin_engine.hpp"

#include <ctime>
#include <mutex>

#include "http/request_logging.hpp"

namespace norvane::http {

namespace asio = boost::asio;

namespace {

std::mutex& ReporterMutex() {
  static std::mutex mu;
  return mu;
}
PanicReporter& Reporter() {
  static PanicReporter r;
  return r;
}

std::string PanicText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void SetPanicReporter(PanicReporter reporter) {
  std::lock_guard lk(ReporterMutex());
  Reporter() = std::move(reporter);
}

HandlerFunc Recovery(const Router& router) {
  return [&router](Exchange& ex) -> asio::awaitable<void> {
    std::exception_ptr panic;
    try {
      co_await ex.Next();
    } catch (...) {
      panic = std::current_exception();
    }
    if (!panic) co_return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
    std::string text = std::string("[Recovery] ") + stamp + " panic recovered:\n" + PanicText(panic) + "\n";
    if (const auto& out = router.ErrorOutput()) (void)out->WriteString(text);
    ex.Abort();
    if (ex.Writer().Written() || ex.Writer().Size() > 0) {
      // Part of another answer is out or buffered: a 500 now would be a lie
      // about what the client got, so the connection is dropped instead.
      ex.Writer().Break();
    } else {
      ex.Writer().WriteHeader(500);
    }
  };
}

HandlerFunc ErrorReporting() {
  return [](Exchange& ex) -> asio::awaitable<void> {
    std::exception_ptr panic;
    try {
      co_await ex.Next();
    } catch (...) {
      panic = std::current_exception();
    }
    if (!panic) co_return;
    PanicReporter r;
    {
      std::lock_guard lk(ReporterMutex());
      r = Reporter();
    }
    if (r) r(panic, ex);
    std::rethrow_exception(panic);
  };
}

utils::Result<std::unique_ptr<Router>> GinEngine(utils::log::Logger logger, std::vector<HandlerFunc> extra) {
  auto router = std::make_unique<Router>();
  router->Use(Recovery(*router));
  router->Use(ErrorReporting());
  router->Use(InboundRequestLogging(std::move(logger)));
  for (auto& h : extra) router->Use(std::move(h));
  return router;
}

}  // namespace norvane::http
