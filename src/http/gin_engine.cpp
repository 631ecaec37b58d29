#include "http/gin_engine.hpp"

#include <ctime>
#include <mutex>

#include "http/request_logging.hpp"
#include "utils/panic_reporter.hpp"

namespace norvane::http {

namespace asio = boost::asio;

namespace {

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
    if (auto rep = utils::GetPanicReporter(); rep.report) {
      // The route's pattern, never the path as it came: paths hold tokens
      // ("/downloads/<token>") and queries presigned credentials.
      const std::string route = ex.FullPath().empty() ? std::string("(no route)") : ex.FullPath();
      std::map<std::string, std::string> tags{{"method", ex.Req().method}, {"path", route}};
      if (auto id = ex.GetHeader("X-Request-ID"); !id.empty()) tags["request-id"] = std::string(id);
      try {
        (void)rep.report(utils::Error::New("panic: " + PanicText(panic)), tags, boost::json::object{{"route", route}});
      } catch (...) {
        // A failing reporter must not replace the panic being handled.
      }
    }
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
