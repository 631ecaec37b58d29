/*
 * Fetches a small text file, reads a version and a release date from it, and logs a warning when
 * that version differs from the running one. Redirects are followed by hand in a loop that builds
 * a new request for each hop. The coroutine returns nothing: each failure is logged with the same
 * message and ends the check, so callers cannot tell the outcomes apart.
 */
#include "agent/outbound/version_check.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "agent/outbound/exchange_limit.hpp"
#include "http/body.hpp"
#include "utils/time.hpp"

namespace norvane::agent {

namespace log = utils::log;
inline constexpr std::string_view kUnable = "Unable to check for latest version";
inline constexpr int kMaxVersionRedirects = 10;

boost::asio::awaitable<void> VersionCheck(VersionCheckOptions opts) {
  auto ex = co_await boost::asio::this_coro::executor;
  // One limit spans the redirects and the body read, so a long chain gets no extra time. It has no
  // parent to end it early, as it starts from the background context.
  ExchangeLimit limit(ex, utils::Context::Background(), opts.timeout, "version check");
  auto req = http::NewRequest(limit.Ctx(), "GET", opts.url);
  if (!req) {
    opts.logger.Warn(kUnable, log::Err("error", req.error()));
    co_return;
  }
  // The published file may move behind redirects, as a download site's do;
  // followed up to 10, as a browser or Go's client would.
  utils::Result<http::Response> resp = utils::Fail("no request sent");
  for (int hops = 0;; ++hops) {
    resp = co_await opts.client->Do(*req);
    if (!resp) {
      opts.logger.Warn(kUnable, log::Err("error", limit.Ctx().Done() ? limit.Cause() : resp.error()));
      co_return;
    }
    const int st = resp->status;
    const auto location = resp->header.Get("Location");
    // A redirect status without a Location also leaves the loop, and is then reported by its
    // status as not 200.
    if ((st != 301 && st != 302 && st != 303 && st != 307 && st != 308) || location.empty()) break;
    resp->body->Close();
    // With hops at 9 the test is 10 > 10, so the tenth redirect is followed; at 10 it is 11 > 10
    // and the check stops. That makes 11 requests at most.
    if (hops + 1 > kMaxVersionRedirects) {
      opts.logger.Warn(kUnable, log::Err("error", utils::Error::Format("stopped after {} redirects", kMaxVersionRedirects)));
      co_return;
    }
    auto ref = boost::urls::parse_uri_reference(location);
    // Starts from the URL of the current hop, so a relative Location resolves against the latest
    // address and not the first. The scheme is tested after resolving, since a relative reference
    // has none of its own.
    boost::urls::url next = (*req)->url;
    if (!ref || next.resolve(*ref).has_error() || (next.scheme() != "http" && next.scheme() != "https")) {
      opts.logger.Warn(kUnable, log::Err("error", utils::Error::New("redirect to an invalid location")));
      co_return;
    }
    auto hop = http::NewRequest(limit.Ctx(), "GET", next.buffer());
    if (!hop) {
      opts.logger.Warn(kUnable, log::Err("error", hop.error()));
      co_return;
    }
    req = hop;
  }
  if (resp->status != 200) {
    resp->body->Close();
    opts.logger.Warn(kUnable, log::Int("status", resp->status));
    co_return;
  }
  auto body = co_await http::ReadAll(*resp->body, kMaxVersionFile);
  resp->body->Close();
  if (!body) {
    opts.logger.Warn(kUnable, log::Err("error", limit.Ctx().Done() ? limit.Cause() : body.error()));
    co_return;
  }
  std::vector<std::string> parts;
  // Splits at each single space and keeps empty parts: "v  d" with two spaces gives "v", "" and
  // "d", which fails the test for exactly two parts.
  for (std::size_t start = 0;;) {
    auto sp = body->find(' ', start);
    parts.push_back(body->substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  boost::json::array data;
  for (const auto& p : parts) data.emplace_back(p);
  if (parts.size() != 2) {
    opts.logger.Warn(kUnable, log::Any("data", std::move(data)));
    co_return;
  }
  std::string date = parts[1];
  // A line break at the end of the file lands in the second part and would make the date
  // unparsable.
  std::erase(date, '\n');
  std::erase(date, '\r');
  auto released = utils::ParseRFC3339(date);
  if (!released) {
    opts.logger.Warn(kUnable, log::Err("error", released.error()), log::Any("data", std::move(data)));
    co_return;
  }
  // The versions are compared as text, with no notion of order, so any difference is logged.
  if (parts[0] != opts.current_version)
    opts.logger.Warn("Newer version available", log::String("currentVersion", opts.current_version),
                     log::String("latestVersion", parts[0]), log::String("releaseDate", date));
}

}  // namespace norvane::agent
