/*
 * Builds outgoing requests from an absolute URL; the string form also fills in the length and a
 * way to produce the body again.
 */
#include "http/message.hpp"

#include <boost/url/parse.hpp>

namespace norvane::http {

utils::Result<RequestPtr> NewRequest(utils::Context ctx, std::string method, std::string_view url, BodyPtr body,
                                     std::int64_t content_length) {
  // parse_uri needs a scheme, so "/path" alone is an error.
  auto u = boost::urls::parse_uri(url);
  if (!u) return utils::Fail(utils::Error::Format("parse \"{}\": {}", url, u.error().message()));
  auto req = std::make_shared<Request>();
  req->method = std::move(method);
  req->url = *u;
  req->url.normalize_scheme();
  if (req->url.path().empty()) req->url.set_path("/");
  req->ctx = std::move(ctx);
  req->body = std::move(body);
  // Without a body the length is 0, whatever was passed, including the default -1.
  req->content_length = req->body ? content_length : 0;
  return req;
}

utils::Result<RequestPtr> NewRequestWithString(utils::Context ctx, std::string method, std::string_view url,
                                               std::string body) {
  auto size = static_cast<std::int64_t>(body.size());
  auto req = NewRequest(std::move(ctx), std::move(method), url, StringBody(body), size);
  // The lambda below reads its own string without using it up, so get_body can be called
  // repeatedly.
  if (!req) return req;
  (*req)->get_body = [copy = std::move(body)]() -> utils::Result<BodyPtr> { return StringBody(copy); };
  return req;
}

}  // namespace norvane::http
