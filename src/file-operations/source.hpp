#pragma once
// The `src` object every file job carries, and the records decoded from it.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "norvane-rpc/job.hpp"
#include "utils/error.hpp"
#include "utils/fields.hpp"

namespace norvane::files {

namespace bj = boost::json;
using rpc::JobParams;
using utils::Error;
using utils::Result;

// What a client builder needs to know about the requested source.
class ClientSourcer {
 public:
  virtual ~ClientSourcer() = default;
  virtual std::string ServerType() const = 0;
  virtual const JobParams& Source() const = 0;
};

// The service's identifiers of a remote; decoded from `src` and from the top
// level of a job's parameters.
struct Identifiers {
  std::int64_t remote_server_id = 0;
  std::int64_t site_id = 0;

  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("remote_server_id", &Identifiers::remote_server_id),
                           utils::Field("site_id", &Identifiers::site_id));
  }
};

// The decoded `src` object.
struct Source : Identifiers {
  std::string server_type;
  std::string root;  // relative to the client's own root
  std::string name;
  bool charge_bandwidth = false;

  static constexpr auto Fields() {
    return std::tuple_cat(std::make_tuple(utils::Field("server_type", &Source::server_type),
                                          utils::Field("root", &Source::root), utils::Field("name", &Source::name),
                                          utils::Field("charge_bandwidth", &Source::charge_bandwidth)),
                          Identifiers::Fields());
  }
};

// SOCKS5 proxies a job's outbound connections may go through.
struct SocksParams {
  std::vector<std::string> socks_ips;

  static constexpr auto Fields() { return std::make_tuple(utils::Field("socks_ips", &SocksParams::socks_ips)); }
};

// The raw `src` object; every parameter record embeds it first. It is left
// out of logged parameters: it may carry access tokens.
struct ClientSource : ClientSourcer {
  JobParams src;

  static constexpr auto Fields() {
    return std::make_tuple(utils::Field("src", &ClientSource::src, {.log_hidden = true}));
  }

  const JobParams& Source() const override { return src; }
  // `src` decoded; the decoding error when it does not fit.
  Result<files::Source> ToSource() const;

  // Single fields of `src`, decoded afresh; zero values when decoding fails.
  std::string ServerType() const override;
  std::string ServerName() const;
  std::string Root() const;
  std::int64_t RemoteServerID() const;
  std::int64_t SiteID() const;
  bool ChargeBandwidth() const;
};

// A parameter record decoded from job parameters with the service's rules.
template <typename P>
Result<P> DecodeParams(const JobParams& params) {
  P out{};
  auto r = utils::FromJSONObject(bj::value(params), out, "");
  if (!r) return utils::Fail(r.error());
  return out;
}

}  // namespace norvane::files
