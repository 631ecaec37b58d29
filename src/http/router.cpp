/*
 * Finds the handler chain for a request and works out the client's address behind a trusted proxy.
 * AddRoute cuts a pattern at its slashes and grows one node tree per method; Match walks that tree
 * for a request path, and ServeHTTP runs the chain it finds or the not-found chain. Chains are put
 * together at registration, so groups are not consulted while serving. The trees are read without
 * a lock and must be complete before serving starts, while the trust settings sit in a Trust
 * object that setters replace whole under trust_mu_.
 */
#include "http/router.hpp"

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "http/tcp.hpp"

namespace norvane::http {

namespace asio = boost::asio;

std::string RemoteIP(std::string_view remote_addr) {
  auto hp = SplitHostPort(remote_addr);
  std::string host = hp ? hp->first : std::string(remote_addr);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return {};
  return ip.to_string();
}

// ---- route tree -------------------------------------------------------------

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;
  bool has_route = false;
  std::string full_path;
  HandlersChain handlers;
};

namespace {

// Empty segments are kept: "/a//b/" gives "a", "", "b", "", so a trailing slash makes a different
// route, while "/" gives none. The views point into path, whose text must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return segs;
  for (;;) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// Joins with a single slash: "/api" or "/api/" with "v1" or "/v1" gives "/api/v1". An empty rel
// returns base unchanged, with no slash added.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  bool base_slash = !out.empty() && out.back() == '/';
  bool rel_slash = rel.front() == '/';
  if (base_slash && rel_slash) {
    rel.remove_prefix(1);
  } else if (!base_slash && !rel_slash) {
    out.push_back('/');
  }
  out.append(rel);
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Tries an exact segment, then a parameter, then the catch-all, and falls back when a deeper step
// fails. With "/a/b" and "/:x/c" registered, "/a/c" enters "a", finds no "c", and then matches
// with x set to "a".
template <typename Node>
const Node* Match(const Node* n, const std::vector<std::string_view>& segs, std::size_t i, std::string_view path,
                  Params& params) {
  if (i == segs.size()) return n->has_route ? n : nullptr;
  std::string_view seg = segs[i];
  if (auto it = n->statics.find(seg); it != n->statics.end()) {
    if (auto* hit = Match(it->second.get(), segs, i + 1, path, params)) return hit;
  }
  if (n->param && !seg.empty()) {
    params.emplace_back(n->param_name, std::string(seg));
    if (auto* hit = Match(n->param.get(), segs, i + 1, path, params)) return hit;
    params.pop_back();
  }
  if (n->catch_all && n->catch_all->has_route) {
    // The rest of the path, with its leading slash.
    std::size_t offset = static_cast<std::size_t>(seg.data() - path.data());
    // segs and path view the same string, so the distance between their pointers is the segment's
    // position: in "files/a/b" the segment "a" is at 6 and the value becomes "/a/b".
    params.emplace_back(n->catch_all_name, "/" + std::string(path.substr(offset)));
    return n->catch_all.get();
  }
  return nullptr;
}

}  // namespace

// ---- groups -------------------------------------------------------------------

void RouterGroup::UseOne(HandlerFunc h) {
  handlers_.push_back(std::move(h));
  // The not-found chain holds a copy of the router's own middleware, so it must be rebuilt when
  // that list grows; a group's list does not affect it.
  if (static_cast<RouterGroup*>(router_) == this) router_->RebuildNoRoute();
}

RouterGroup RouterGroup::MakeGroup(std::string_view relative_path, HandlersChain extra) {
  // A copy: middleware added to the parent later does not reach this group.
  HandlersChain chain = handlers_;
  for (auto& h : extra) chain.push_back(std::move(h));
  return RouterGroup(router_, JoinPaths(base_path_, relative_path), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers) {
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->AddRoute(method, JoinPaths(base_path_, relative_path), std::move(chain));
}

// ---- router -------------------------------------------------------------------

struct Router::Trust {
  std::string platform_header;
  struct Net {
    asio::ip::address addr;
    unsigned prefix = 0;
  };
  std::vector<Net> nets;
  std::vector<std::string> exact;
};

// The base only stores the pointer to this, which is not yet a complete Router. trust_ must be set
// here because readers use it without a null check.
Router::Router() : RouterGroup(this, "/", {}), error_output_(utils::log::StderrWriter()) {
  trust_ = std::make_shared<Trust>();
  RebuildNoRoute();
}

Router::~Router() = default;

// Walks the tree from the root and creates the nodes that are missing. A position has one
// parameter name, so "/u/:id" and "/u/:name/x" conflict, while a fixed "/u/me" can sit beside
// either.
void Router::AddRoute(std::string_view method, const std::string& path, HandlersChain handlers) {
  if (path.empty() || path.front() != '/') throw std::logic_error("route path must begin with '/': " + path);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto segs = SplitPath(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("route parameter without a name in " + path);
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        throw std::logic_error("route parameter :" + name + " in " + path + " conflicts with :" + n->param_name);
      }
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) throw std::logic_error("catch-all must end the route: " + path);
      std::string name(seg.substr(1));
      if (!n->catch_all) {
        n->catch_all = std::make_unique<Node>();
        n->catch_all_name = name;
      } else if (n->catch_all_name != name) {
        throw std::logic_error("catch-all *" + name + " in " + path + " conflicts with *" + n->catch_all_name);
      }
      n = n->catch_all.get();
    } else {
      auto& child = n->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n->has_route) throw std::logic_error("route registered twice: " + std::string(method) + " " + path);
  n->has_route = true;
  n->full_path = path;
  n->handlers = std::move(handlers);
  route_list_.push_back(std::string(method) + " " + path);
}

void Router::RebuildNoRoute() {
  all_no_route_ = handlers_;
  for (const auto& h : no_route_) all_no_route_.push_back(h);
}

asio::awaitable<void> Router::ServeHTTP(Exchange& ex) const {
  ex.router_ = this;
  std::string path = ex.Req().Path();
  if (path.empty()) path = "/";
  const Node* hit = nullptr;
  if (auto it = trees_.find(ex.Req().method); it != trees_.end()) {
    auto segs = SplitPath(path);
    hit = Match(it->second.get(), segs, 0, std::string_view(path).substr(path.front() == '/' ? 1 : 0), ex.params_);
  }
  if (hit) {
    ex.full_path_ = hit->full_path;
    ex.handlers_ = &hit->handlers;
    co_await ex.Next();
    co_return;
  }
  ex.params_.clear();
  ex.handlers_ = &all_no_route_;
  // Set before the chain runs, so that middleware sees 404 and a handler can replace it; the text
  // below is added only if the status is still 404 and nothing was written.
  ex.Writer().WriteHeader(404);
  co_await ex.Next();
  if (!ex.Writer().Written() && ex.Writer().Size() == 0 && ex.Writer().Status() == 404) {
    if (!ex.Writer().Header().Has("Content-Type")) ex.Writer().Header().Set("Content-Type", "text/plain");
    (void)co_await ex.Writer().Write(std::string_view("404 page not found"));
  }
}

void Router::SetTrustedPlatform(std::string header) {
  std::lock_guard lk(trust_mu_);
  // Published Trust objects are never edited, since a reader may still hold one; a changed copy
  // takes its place.
  auto t = std::make_shared<Trust>(*trust_);
  t->platform_header = std::move(header);
  trust_ = std::move(t);
}

utils::Result<void> Router::SetTrustedProxies(const std::vector<std::string>& proxies) {
  std::vector<Trust::Net> nets;
  std::vector<std::string> exact;
  for (const auto& p : proxies) {
    std::string_view s = p;
    auto slash = s.find('/');
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(std::string(s.substr(0, slash)), ec);
    if (ec) {
      // Text with a slash made up only of digits, hex letters, dots and colons is treated as a
      // malformed network and is an error; anything else is kept for exact comparison.
      if (slash != std::string_view::npos && s.find_first_not_of("0123456789.:abcdefABCDEF/") == std::string_view::npos)
        return utils::Fail(utils::Error::Format("invalid CIDR address: {}", p));
      // Not an IP at all: an exact remote address (a peer id).
      exact.push_back(p);
      continue;
    }
    unsigned max = addr.is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != std::string_view::npos) {
      std::string_view bits = s.substr(slash + 1);
      prefix = 0;
      if (bits.empty() || bits.size() > 3) return utils::Fail(utils::Error::Format("invalid CIDR address: {}", p));
      for (char c : bits) {
        if (c < '0' || c > '9') return utils::Fail(utils::Error::Format("invalid CIDR address: {}", p));
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
      }
      if (prefix > max) return utils::Fail(utils::Error::Format("invalid CIDR address: {}", p));
    }
    nets.push_back({addr, prefix});
  }
  std::lock_guard lk(trust_mu_);
  auto t = std::make_shared<Trust>(*trust_);
  t->nets = std::move(nets);
  t->exact = std::move(exact);
  trust_ = std::move(t);
  return utils::Ok();
}

namespace {

std::vector<unsigned char> AddrBytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto v6 = a.to_v6();
  // An IPv4 address carried inside IPv6 is cut to its 4 bytes, so such a client can match IPv4
  // networks.
  if (v6.is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = v6.to_bytes();
  return {b.begin(), b.end()};
}

bool InNet(const asio::ip::address& ip, const asio::ip::address& net, unsigned prefix) {
  auto a = AddrBytes(ip);
  auto b = AddrBytes(net);
  if (a.size() != b.size()) return false;
  unsigned full = prefix / 8, rest = prefix % 8;
  for (unsigned i = 0; i < full; ++i)
    if (a[i] != b[i]) return false;
  if (rest) {
    // For prefix 20, full is 2 and rest is 4: two bytes must be equal, and mask 0xF0 compares the
    // upper four bits of the third. A prefix of 0 compares nothing and matches every address of
    // that family.
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    if ((a[full] & mask) != (b[full] & mask)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool Router::FromTrustedProxy(const Request& req) const {
  std::shared_ptr<const Trust> t;
  {
    std::lock_guard lk(trust_mu_);
    // Only the pointer is copied under the lock; the snapshot stays alive and unchanged while its
    // lists are searched without it.
    t = trust_;
  }
  for (const auto& e : t->exact)
    if (e == req.remote_addr) return true;
  std::string remote_ip = RemoteIP(req.remote_addr);
  if (remote_ip.empty()) return false;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(remote_ip, ec);
  if (ec) return false;
  for (const auto& n : t->nets)
    if (InNet(ip, n.addr, n.prefix)) return true;
  return false;
}

std::string Router::ClientIP(const Request& req) const {
  std::string header;
  {
    std::lock_guard lk(trust_mu_);
    // The name is copied and the lock released before FromTrustedProxy, which takes the same mutex
    // and would otherwise deadlock.
    header = trust_->platform_header;
  }
  if (!header.empty() && FromTrustedProxy(req)) {
    std::string_view v = Trim(req.header.Get(header));
    if (!v.empty()) return std::string(v);
  }
  return RemoteIP(req.remote_addr);
}

}  // namespace norvane::http
