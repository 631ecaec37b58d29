/*
 * Parses, joins and writes out the service's base URLs. Text from request headers or the
 * environment goes through UnmarshalHeaders into Endpoint::Set, and MarshalHeaders writes it back
 * under the same names. HostHeader needs the public URL that Endpoints::Public() and Internal()
 * copy into the endpoint they return, so take an endpoint from there before asking for it.
 */
#include "norvane-rpc/endpoints.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace norvane::rpc {

const utils::Error& ErrInternalEndpointEmpty() {
  static const utils::Error e = utils::Error::New("internal endpoint is empty");
  return e;
}

utils::Result<void> Endpoint::Set(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) {
    // A failed parse also drops the URL set before.
    url_.reset();
    return utils::Fail(fmt::format("parse \"{}\": {}", text, r.error().message()));
  }
  // The parse result is only a view into text; the url made from it owns its characters.
  url_ = boost::urls::url(*r);
  return {};
}

namespace {

// Clean a slash-separated path: resolve "." and "..", collapse slashes.
std::string CleanPath(const std::string& p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped: /a/../../b becomes /b.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

}  // namespace

Endpoint Endpoint::JoinPath(const std::vector<std::string>& segments) const {
  Endpoint out = *this;
  if (!url_) return out;
  std::string path = std::string(url_->path());
  std::string joined = path;
  for (const auto& s : segments) {
    joined += '/';
    joined += s;
  }
  // CleanPath drops a final slash, so it is noted first: /api with v1 and jobs/ joins to
  // /api/v1/jobs/, cleans to /api/v1/jobs and gets its slash back. Without segments the path's own
  // ending counts.
  bool trailing = !segments.empty() ? (!segments.back().empty() && segments.back().back() == '/')
                                    : (!path.empty() && path.back() == '/');
  std::string cleaned = CleanPath(joined);
  if (trailing && cleaned != "/") cleaned += '/';
  boost::urls::url u = *url_;
  u.set_path(cleaned);
  out.url_ = std::move(u);
  return out;
}

HeaderMap Endpoint::HostHeader() const {
  std::string host;
  if (public_url_) {
    host = std::string(public_url_->encoded_host_and_port());
  }
  return {{"Host", host}};
}

Endpoints Endpoints::Initialized() {
  Endpoints e;
  e.public_.SetEmpty();
  e.internal_.SetEmpty();
  return e;
}

utils::Result<void> Endpoints::UnmarshalHeaders(const std::function<std::string(std::string_view)>& get) {
  if (auto v = get(kPublicBaseURL); !v.empty()) {
    if (auto r = public_.Set(v); !r) return r;
  }
  if (auto v = get(kInternalBaseURL); !v.empty()) {
    if (auto r = internal_.Set(v); !r) return r;
  }
  return {};
}

HeaderMap Endpoints::MarshalHeaders() const {
  HeaderMap h;
  // HasURL rather than Empty: a present but empty URL is still written, as an empty value.
  if (public_.HasURL()) h[std::string(kPublicBaseURL)] = public_.String();
  if (internal_.HasURL()) h[std::string(kInternalBaseURL)] = internal_.String();
  return h;
}

utils::Result<void> Endpoints::LoadENV() {
  return UnmarshalHeaders([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    // getenv gives null for an unset name, and a std::string must not be built from null.
    return v ? std::string(v) : std::string();
  });
}

boost::json::value HeaderURL::ToJSON() const {
  boost::json::object h;
  for (const auto& [k, v] : headers) h[k] = v;
  return boost::json::object{{"url", url}, {"headers", std::move(h)}};
}

}  // namespace norvane::rpc
