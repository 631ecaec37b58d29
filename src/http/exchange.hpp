#pragma once
// One request and its answer as handlers see them, in the manner of a gin
// context: route parameters, query, headers and streamed body of the request;
// status, headers and body of the answer; the handler chain (Next, Abort);
// errors collected by handlers; values set by middleware.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/response_writer.hpp"
#include "utils/error.hpp"

namespace norvane::http {

class Exchange;
class Router;

using HandlerFunc = std::function<boost::asio::awaitable<void>(Exchange&)>;
using HandlersChain = std::vector<HandlerFunc>;

class Exchange {
 public:
  Exchange(Request& request, ResponseWriter& writer) : request_(request), writer_(writer) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& Req() { return request_; }
  const Request& Req() const { return request_; }
  ResponseWriter& Writer() { return writer_; }

  // The request's context: ends when the client goes away or the answer is
  // complete. Middleware may replace it with a derived one (values).
  const utils::Context& Ctx() const { return request_.ctx; }
  void SetCtx(utils::Context ctx) { request_.ctx = std::move(ctx); }

  // A route parameter (":uuid" gives Param("uuid")); "" when absent.
  std::string_view Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  // The matched route pattern ("/norvane_rpc/:uuid"); "" when no route matched.
  const std::string& FullPath() const { return full_path_; }

  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(std::string()); }

  // The client's address: the trusted platform header when the connection
  // comes from a trusted proxy, else the connection's IP ("" when it is not
  // an IP connection).
  std::string ClientIP() const;
  // Whether the connection comes from a trusted proxy (false without a router).
  bool FromTrustedProxy() const;

  // Runs the rest of the handler chain.
  boost::asio::awaitable<void> Next();
  // Stops the chain after the current handler.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void AbortWithStatus(int code) {
    writer_.WriteHeader(code);
    aborted_ = true;
  }
  boost::asio::awaitable<void> AbortWithStatusJSON(int code, const boost::json::value& body);

  // Errors noted by handlers for the request log.
  void AddError(utils::Error err) { errors_.push_back(std::move(err)); }
  const std::vector<utils::Error>& Errors() const { return errors_; }
  // The collected errors' texts, one per line.
  std::string ErrorsText() const;

  // Values shared along the chain.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;

  // Answer helpers. Each sets the status and Content-Type and writes the
  // body; a failed write is kept in Writer().Err().
  void Status(int code) { writer_.WriteHeader(code); }
  boost::asio::awaitable<void> JSON(int code, const boost::json::value& body);
  boost::asio::awaitable<void> String(int code, std::string_view text);
  boost::asio::awaitable<void> Data(int code, std::string_view content_type, std::string_view data);
  // The header to answer with (shortcut for Writer().Header().Set).
  void Header(std::string_view name, std::string_view value) { writer_.Header().Set(name, value); }
  std::string_view GetHeader(std::string_view name) const { return request_.header.Get(name); }

 private:
  friend class Router;

  Request& request_;
  ResponseWriter& writer_;
  const Router* router_ = nullptr;
  const HandlersChain* handlers_ = nullptr;
  std::size_t index_ = 0;
  bool started_ = false;
  bool aborted_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string full_path_;
  std::vector<utils::Error> errors_;
  std::vector<std::pair<std::string, std::any>> values_;
};

}  // namespace norvane::http
