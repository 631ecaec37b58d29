#pragma once
// Requests and responses, shared by the server (a request as received) and
// the client (a request to send, a response as received), in the manner of
// one Request type for both directions.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/body.hpp"
#include "http/headers.hpp"
#include "utils/context.hpp"

namespace norvane::http {

struct Request {
  std::string method = "GET";
  // Server: the request target as a URL (origin form: path and query only).
  // Client: the absolute URL to send to.
  boost::urls::url url;
  // Server: the request target exactly as received.
  std::string target;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers header;
  // Server: the Host header (or the host of an absolute target).
  // Client: a Host to send instead of the URL's host; empty means the URL's.
  std::string host;
  // The body length; -1 when unknown (chunked). A client request with a body
  // and -1 is sent chunked.
  std::int64_t content_length = 0;
  // Server: never null (an empty body when there is none). Client: may be null.
  BodyPtr body;
  // Client: produces a fresh copy of the body, for sending the request again
  // (for example through another route after a failed attempt). Optional.
  std::function<utils::Result<BodyPtr>()> get_body;
  // Server: ends when the client goes away or the handler returns.
  // Client: cancels the exchange (and the response body) when it ends.
  utils::Context ctx;
  // Server: the peer's address ("127.0.0.1:5000", or a peer id).
  std::string remote_addr;

  // The URL's path, percent-decoded.
  std::string Path() const { return std::string(url.path()); }
};

using RequestPtr = std::shared_ptr<Request>;

// A new client request with an absolute URL; fails on a malformed URL.
utils::Result<RequestPtr> NewRequest(utils::Context ctx, std::string method, std::string_view url,
                                     BodyPtr body = nullptr, std::int64_t content_length = -1);

// A client request carrying a string body (replayable: get_body is set).
utils::Result<RequestPtr> NewRequestWithString(utils::Context ctx, std::string method, std::string_view url,
                                               std::string body);

struct Response {
  int status = 0;
  std::string reason;
  int version = 11;
  Headers header;
  // The body length; -1 when unknown.
  std::int64_t content_length = -1;
  // Never null. Reading it to the end (or closing it) releases the connection.
  BodyPtr body;
  // The request this answers.
  RequestPtr request;
};

}  // namespace norvane::http
