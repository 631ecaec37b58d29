#pragma once
// The job framework's copy of an HTTP request, made by the job server and by
// the transfer routes alike. Inline: the job framework itself does not link
// the HTTP layer, its users do.

#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "norvane-rpc/job.hpp"

namespace norvane::rpc {

// What the job framework keeps of an HTTP request: a copy of its method,
// path, host, remote address and headers, bound to its context.
inline std::shared_ptr<HTTPRequestInfo> HTTPRequestInfoFrom(const http::Exchange& ex) {
  auto info = std::make_shared<HTTPRequestInfo>();
  const http::Request& r = ex.Req();
  info->method = r.method;
  info->path = r.Path();
  info->host = r.host;
  info->remote_addr = r.remote_addr;
  info->client_ip = ex.ClientIP();
  info->header = [h = r.header](std::string_view name) { return std::string(h.Get(name)); };
  info->context = ex.Ctx();
  return info;
}

}  // namespace norvane::rpc
