// UPnP IGD: SSDP discovery and the XML parsers come from libminiupnpc; the
// HTTP exchanges (description, SOAP calls) go through our client with
// bounded reads (see nat_gateway.hpp for why).

#include <arpa/inet.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <random>
#include <utility>
#include <vector>

#include "http/body.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "p2p/nat_gateway.hpp"

namespace norvane::p2p {

namespace asio = boost::asio;
using utils::Error;
using utils::Result;

namespace {

// The services an IGD offers for IPv4 port mapping. The type goes into the
// SOAP envelope and header, so only these exact texts are taken.
constexpr std::array<std::string_view, 3> kWanServices = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// UPnP error codes (WANIPConnection:2, section 2.4).
constexpr int kConflictInMappingEntry = 718;
// Answered by routers that refuse a timed lease. Map then asks again for the same port with lease
// 0, a mapping that stays until it is deleted.
constexpr int kOnlyPermanentLeasesSupported = 725;

// Exchange reports any HTTP status as a completed exchange, so a SOAP fault sent with status 500
// still reaches Call with its body. Judging the status is left to the callers.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP exchange on an io_context of this thread's own, within the time
// limit, reading at most the option's head and body sizes.
Result<HttpAnswer> Exchange(const UpnpOptions& opts, std::string method, const std::string& url,
                            std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  // Run by the calling thread in run_for below, which is what makes this function block. It is
  // declared outside the inner block so that the transport and client handles built on its
  // executor go first.
  asio::io_context io;
  http::TransportOptions topts;
  topts.max_idle_per_host = 0;
  topts.dial_timeout = opts.http_timeout;
  topts.max_response_header_bytes = opts.max_header_bytes;
  // One deadline covers dialling, head and body together; the dial timeout above has the same
  // length and so adds no time of its own.
  auto [ctx, cancel] = utils::Context::WithTimeout({}, opts.http_timeout);
  // Stays empty until the coroutine stores a result or an error, which is how a wait that ran out
  // is told apart from an exchange that failed.
  std::optional<Result<HttpAnswer>> out;
  {
    auto transport = http::Transport::New(io.get_executor(), topts);
    http::Client client(transport);
    Result<http::RequestPtr> req = method == "GET" ? http::NewRequest(ctx, method, url)
                                                   : http::NewRequestWithString(ctx, method, url, std::move(body));
    if (!req) {
      cancel();
      return std::unexpected(req.error());
    }
    for (auto& [k, v] : headers) (*req)->header.Set(k, v);
    const std::size_t limit = opts.max_body_bytes;
    // The coroutine makes its progress inside run_for below, while client and out are still in
    // scope, so both are captured by reference. The request pointer and the limit are copied into
    // it.
    asio::co_spawn(
        io,
        [&client, r = *req, limit, &out]() -> asio::awaitable<void> {
          auto resp = co_await client.Do(r);
          if (!resp) {
            out = std::unexpected(resp.error());
            co_return;
          }
          auto text = co_await http::ReadAll(*resp->body, limit);
          if (!text) {
            out = std::unexpected(text.error());
            co_return;
          }
          out = HttpAnswer{resp->status, std::move(*text)};
        },
        asio::detached);
    // The context's limit ends the exchange; the bound here only guards
    // against a wait the client forgot to tie to it.
    io.run_for(opts.http_timeout + std::chrono::seconds(1));
    // The io_context ends with this call, so no connection could be reused by a later exchange.
    transport->CloseIdleConnections();
  }
  cancel();
  if (!out) return utils::Fail(fmt::format("no answer from {} within {} ms", url, opts.http_timeout.count()));
  return std::move(*out);
}

// The local IPv4 address the kernel would use towards host:port (a UDP
// socket's connect sends nothing).
Result<std::string> LocalAddressTowards(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return utils::Fail(fmt::format("bad control URL {}", url));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(std::string(u->host_address()), ec);
  if (ec) return utils::Fail(fmt::format("control URL {} does not name an IPv4 address", url));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return utils::Fail("socket failed");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Without a port in the URL the HTTP default applies. Port and address are both converted to
  // network byte order, as sockaddr_in requires.
  to.sin_port = htons(u->has_port() ? u->port_number() : 80);
  to.sin_addr.s_addr = htonl(ip.to_uint());
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // connect fixes the route and with it the local address, so getsockname has to come second;
  // before it the socket would still report 0.0.0.0.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  ::close(s);
  if (!ok) return utils::Fail(fmt::format("no route to {}", ip.to_string()));
  return asio::ip::address_v4(ntohl(local.sin_addr.s_addr)).to_string();
}

// The values of a SOAP answer, parsed by libminiupnpc from a bounded buffer.
class SoapValues {
 public:
  // The parser builds a list of name and value pairs owned by data_, which the destructor frees.
  // Copying is deleted because two objects would free the same list.
  explicit SoapValues(const std::string& body) { ParseNameValue(body.data(), static_cast<int>(body.size()), &data_); }
  ~SoapValues() { ClearNameValueList(&data_); }
  SoapValues(const SoapValues&) = delete;
  SoapValues& operator=(const SoapValues&) = delete;
  // Returns a copy, since the pointer from the library points into the list and ends with this
  // object. A name that is not in the answer gives nullopt, not an empty string.
  std::optional<std::string> Get(const char* name) {
    const char* v = GetValueFromNameValueList(&data_, name);
    if (!v) return std::nullopt;
    return std::string(v);
  }

 private:
  NameValueParserData data_{};
};

class UpnpError {
 public:
  static Error New(std::string_view action, int code, std::string_view text) {
    return Error::New(fmt::format("UPnP {}: error {} ({})", action, code, text));
  }
};

// Keeps no connection and no record of its mappings: each operation is one SOAP call with its own
// HTTP exchange, made from the fields set at construction. Map goes through Add, and all
// operations end in Call, which reports UPnP error codes apart from other failures so that Map can
// react to them.
class UpnpGateway final : public NatGateway {
 public:
  UpnpGateway(UpnpOptions opts, std::string control_url, std::string service, std::string lan_addr)
      : opts_(std::move(opts)),
        control_url_(std::move(control_url)),
        service_(std::move(service)),
        lan_addr_(std::move(lan_addr)) {}

  std::string_view Method() const override { return "upnp"; }

  // Only checks that the text parses as IPv4. A router behind another NAT may well report a
  // private address, so a caller that wants to announce the result has to test it with
  // IsPublicIPv4.
  Result<asio::ip::address_v4> ExternalAddress() override {
    int code = 0;
    auto values = Call("GetExternalIPAddress", {}, &code);
    if (!values) return std::unexpected(values.error());
    auto text = (*values)->Get("NewExternalIPAddress");
    if (!text) return utils::Fail("UPnP GetExternalIPAddress: no address in the answer");
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(*text, ec);
    // The text comes from the router, so it is printed quoted and with control characters escaped.
    if (ec) return utils::Fail(fmt::format("UPnP GetExternalIPAddress: {:?} is not an IPv4 address", *text));
    return ip;
  }

  // Tries up to four external ports, moving on only after a conflict. Asked for port 4001 for 3600
  // s, a 725 repeats 4001 with lease 0; a 718 then moves to a random port, still with lease 0. The
  // port and lease returned are those of the request that succeeded, and can differ from those
  // asked for.
  Result<GrantedMapping> Map(PortProtocol proto, std::uint16_t internal_port, std::uint16_t external_port,
                             std::chrono::seconds lease) override {
    std::uint16_t ext = external_port;
    Error last;
    // A port another client holds: a few random ones instead.
    for (int attempt = 0; attempt < 4; ++attempt) {
      int code = 0;
      auto r = Add(proto, internal_port, ext, lease, &code);
      if (!r && code == kOnlyPermanentLeasesSupported && lease.count() != 0) {
        // Overwrites the parameter on purpose of the later attempts: they start with lease 0 and
        // skip the refused timed request, so at most five requests are sent in all.
        lease = std::chrono::seconds(0);
        r = Add(proto, internal_port, ext, lease, &code);
      }
      if (r) return GrantedMapping{ext, lease};
      last = r.error();
      // The code is that of the latest Add. It is 0 when the failure carried no UPnP code, such as
      // a timeout, so those end the loop at once instead of being repeated on other ports.
      if (code != kConflictInMappingEntry) break;
      thread_local std::mt19937 rng{std::random_device{}()};
      // Both bounds are included, which keeps the choice clear of the privileged ports below 1024.
      ext = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, 60000)(rng));
    }
    return std::unexpected(last);
  }

  // The mapping is identified by protocol and external port alone, so the caller must pass the
  // port Map granted, which after a conflict is not the one it asked for.
  Result<void> Unmap(PortProtocol proto, std::uint16_t, std::uint16_t external_port) override {
    int code = 0;
    auto r = Call("DeletePortMapping",
                  {{"NewRemoteHost", ""},
                   {"NewExternalPort", std::to_string(external_port)},
                   {"NewProtocol", std::string(PortProtocolName(proto))}},
                  &code);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  Result<void> Add(PortProtocol proto, std::uint16_t internal_port, std::uint16_t external_port,
                   std::chrono::seconds lease, int* code) {
    // The arguments are sent in the order listed here, which is the order the service defines for
    // AddPortMapping; keep it when editing.
    auto r = Call("AddPortMapping",
                  {{"NewRemoteHost", ""},
                   {"NewExternalPort", std::to_string(external_port)},
                   {"NewProtocol", std::string(PortProtocolName(proto))},
                   {"NewInternalPort", std::to_string(internal_port)},
                   {"NewInternalClient", lan_addr_},
                   {"NewEnabled", "1"},
                   {"NewPortMappingDescription", opts_.description},
                   {"NewLeaseDuration", std::to_string(lease.count())}},
                  code);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // One SOAP call. Arguments are ours (numbers, our address, our
  // description); a fault sets *code to its UPnP error code.
  Result<std::unique_ptr<SoapValues>> Call(std::string_view action,
                                           std::vector<std::pair<std::string, std::string>> args, int* code) {
    *code = 0;
    std::string body = fmt::format(
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<s:Body><u:{0} xmlns:u=\"{1}\">",
        action, service_);
    // Each pair becomes one element, for example NewExternalPort and 4001 give
    // <NewExternalPort>4001</NewExternalPort>. Values are inserted as they are, without XML
    // escaping.
    for (auto& [k, v] : args) body += fmt::format("<{0}>{1}</{0}>", k, v);
    body += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action);
    auto answer = Exchange(opts_, "POST", control_url_,
                           {{"Content-Type", "text/xml; charset=\"utf-8\""},
                            {"SOAPAction", fmt::format("\"{}#{}\"", service_, action)}},
                           std::move(body));
    if (!answer) return std::unexpected(Error::Wrap(answer.error(), fmt::format("UPnP {}", action)));
    auto values = std::make_unique<SoapValues>(answer->body);
    // Looked at before the HTTP status because SOAP faults arrive with status 500; testing the
    // status first would lose the code that Map needs for its retries.
    if (auto err = values->Get("errorCode")) {
      *code = std::atoi(err->c_str());
      auto text = values->Get("errorDescription").value_or("");
      return std::unexpected(UpnpError::New(action, *code, text));
    }
    if (answer->status != 200)
      return utils::Fail(fmt::format("UPnP {}: HTTP status {}", action, answer->status));
    return values;
  }

  UpnpOptions opts_;
  std::string control_url_;
  std::string service_;
  // Our own address as seen from the router's side, sent as NewInternalClient: the host the router
  // forwards to.
  std::string lan_addr_;
};

// Reads one root description and finds its port-mapping service.
Result<NatGatewayPtr> GatewayFromDescription(const UpnpOptions& opts, const std::string& desc_url) {
  auto answer = Exchange(opts, "GET", desc_url, {}, {});
  if (!answer) return std::unexpected(Error::Wrap(answer.error(), "fetching the UPnP description"));
  if (answer->status != 200)
    return utils::Fail(fmt::format("UPnP description {}: HTTP status {}", desc_url, answer->status));
  // Zeroed first, so a body without usable services leaves both service types empty and ends in
  // the error below; the parser itself reports no failure.
  IGDdatas data{};
  parserootdesc(answer->body.data(), static_cast<int>(answer->body.size()), &data);
  const IGDdatas_service* service = nullptr;
  for (const IGDdatas_service* s : {&data.first, &data.second}) {
    // The type sits in a fixed-size array, so the length search is bounded by the array's size.
    std::string_view type(s->servicetype, ::strnlen(s->servicetype, sizeof(s->servicetype)));
    // The first of the two entries that has a known type and a control URL wins; a matching type
    // without a URL is passed over.
    if (std::find(kWanServices.begin(), kWanServices.end(), type) != kWanServices.end() && s->controlurl[0]) {
      service = s;
      break;
    }
  }
  if (!service) return utils::Fail(fmt::format("{} describes no WANIPConnection or WANPPPConnection", desc_url));
  // GetUPNPUrls makes the control URL absolute (urlBase or the description's).
  UPNPUrls urls{};
  if (service == &data.second) std::swap(data.first, data.second);
  GetUPNPUrls(&urls, &data, desc_url.c_str(), 0);
  // Copied into a string before FreeUPNPUrls releases the library's buffer.
  std::string control = urls.controlURL ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  // Refuses an empty result as well as other schemes. The default port 80 in LocalAddressTowards
  // relies on plain http.
  if (!control.starts_with("http://")) return utils::Fail(fmt::format("{}: unusable control URL", desc_url));
  // Measured towards the control URL, so a machine with several interfaces gives the address on
  // the router's network.
  auto lan = LocalAddressTowards(control);
  if (!lan) return std::unexpected(lan.error());
  return std::make_unique<UpnpGateway>(opts, control, std::string(service->servicetype), *lan);
}

}  // namespace

// Tries the candidates in order and returns the first whose description yields a service. No SOAP
// call is made, so success does not yet show that the router accepts mappings. Candidates are
// fetched one after another, each with its own time limit: with the defaults, three silent ones
// can add about 15 s to the SSDP wait.
Result<NatGatewayPtr> DiscoverUpnpGateway(const UpnpOptions& opts) {
  std::vector<std::string> candidates;
  if (!opts.root_desc_url.empty()) {
    candidates.push_back(opts.root_desc_url);
  } else {
    int err = 0;
    // A null list, whether from an error or from silence, leaves candidates empty and is reported
    // below; err is not examined separately.
    UPNPDev* devs = upnpDiscover(static_cast<int>(opts.discover_wait.count()),
                                 opts.multicast_if.empty() ? nullptr : opts.multicast_if.c_str(), nullptr,
                                 UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    // The URLs are copied out because the list is freed right after the loop.
    for (UPNPDev* d = devs; d; d = d->pNext)
      if (d->descURL) candidates.emplace_back(d->descURL);
    freeUPNPDevlist(devs);
    if (candidates.empty()) return utils::Fail("no UPnP gateway answered SSDP");
  }
  std::vector<Error> errs;
  for (auto& url : candidates) {
    auto gw = GatewayFromDescription(opts, url);
    if (gw) return gw;
    errs.push_back(gw.error());
  }
  // Reached only when every candidate failed, so the joined error holds one entry for each URL
  // tried.
  return std::unexpected(utils::Join(std::move(errs)));
}

}  // namespace norvane::p2p
