#pragma once
// The agent's configuration record: what an administrator writes in the
// configuration file (JSON or TOML) or passes as flags. The field list below
// drives JSON encoding and decoding, the command-line flags, the commented
// TOML file and the log form (private_key never reaches a log).

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/config/config_settings.hpp"
#include "agent/config/config_time.hpp"
#include "p2p/keys.hpp"
#include "p2p/multiaddr.hpp"
#include "p2p/peer_id.hpp"
#include "utils/error.hpp"
#include "utils/fields.hpp"
#include "utils/time.hpp"

namespace norvane::agent {

// The version this build stamps on loaded configurations.
inline constexpr std::string_view kMajorMinorVersion = "2.0";
inline constexpr std::string_view kPatchVersion = "1846";

// "production", "staging", "development".
std::string_view EnvironmentName(Environment env);
// "staging" and "development" name those; anything else is production.
Environment EnvironmentFromName(std::string_view name);

// A proxy's peer id and addresses as given in a configuration file: an
// object {"id": peer id, "addrs": [multiaddr, ...]} (keys in any case), or,
// as a flag gives it, one multiaddr text ending in /p2p/<peer id>. Written
// in the libp2p form {"ID": ..., "Addrs": [...]}.
struct AddrInfo : p2p::AddrInfo {
  boost::json::value ToJSON() const;
  static utils::Result<AddrInfo> FromJSON(const boost::json::value& v);
};

// Settings for development and testing; never written back to a file.
struct DevelopmentConfig {
  std::string environment_str;
  std::vector<AddrInfo> custom_addrinfo;
  bool allow_public_listeners = false;
  int public_listener_port = 0;
  std::string public_listener;
  bool generate_jwt = false;
  bool libp2p_logging = false;
  // In the development environment only: the DNS-over-HTTPS resolver and the
  // peer id the proxies present, in place of the compiled-in ones (a
  // loopback fixture plays both in end-to-end runs).
  std::string doh_url;
  std::string proxy_peer_id;

  static constexpr auto Fields() {
    using utils::Field;
    using D = DevelopmentConfig;
    return std::make_tuple(
        Field("environment", &D::environment_str,
              {.omit_empty = true,
               .help = "environment for the agent",
               .def = "production",
               .options = "production,staging,development",
               .internal = true}),
        Field("custom_addrinfo", &D::custom_addrinfo,
              {.omit_empty = true, .help = "custom addresses to connect to a proxy server", .internal = true}),
        Field("allow_public_listeners", &D::allow_public_listeners,
              {.omit_empty = true, .help = "allow public listeners for the agent", .internal = true}),
        Field("public_listener_port", &D::public_listener_port,
              {.omit_empty = true, .help = "public listener port", .internal = true}),
        Field("public_listener", &D::public_listener,
              {.omit_empty = true, .help = "public listener address (e.g., '/ip4/10.247.65.158').", .internal = true}),
        Field("generate_jwt", &D::generate_jwt,
              {.omit_empty = true, .help = "generate a JWT token for testing", .internal = true}),
        Field("libp2p_logging", &D::libp2p_logging,
              {.omit_empty = true, .help = "enable libp2p logs", .internal = true}),
        Field("doh_url", &D::doh_url,
              {.omit_empty = true, .help = "DNS-over-HTTPS resolver URL (development only)", .internal = true}),
        Field("proxy_peer_id", &D::proxy_peer_id,
              {.omit_empty = true, .help = "peer id of the agent proxies (development only)", .internal = true}));
  }
};

inline constexpr std::string_view kTransferRateLimitHelp =
    "file transfer (upload/download) rate limit\n"
    " <limit>-<period>, with the given periods:\n"
    "* 'S': second\n"
    "* 'M': minute\n"
    "* 'H': hour\n"
    "* 'D': day\n"
    "Examples:\n"
    "* 5 requests/second: '5-S'\n"
    "* 10 requests/minute: '10-M'\n"
    "* 1000 requests/hour: '1000-H'\n"
    "* 2000 requests/day: '2000-D'";

struct Config {
  std::int64_t id = 0;
  std::string root;
  bool follow_links = false;
  std::string permission_set;  // read_only, read_write, write_only
  std::string private_key_str;
  // Keys a caller may set to skip deriving them from private_key_str.
  std::optional<p2p::Ed25519PrivateKey> private_key;
  std::optional<p2p::PublicKey> public_key;
  std::string prefer_protocol;
  std::string use_security_protocol;
  std::string dns;
  bool proxy_all_outbound = false;
  std::string subdomain;
  std::string endpoint_override;
  Environment environment = Environment::kProduction;
  std::string log_level;
  std::string log_file;
  int log_rotate_num = 0;
  int log_rotate_size = 0;  // MB
  bool log_compliance = false;
  int max_concurrent_jobs = 0;
  std::string transfer_rate_limit;
  std::string patch_version;
  std::string major_minor_version;
  std::string config_loaded_path;  // absolute path of the file this was read from
  Timestamp installed_at;
  bool update_config_file = false;
  bool convert_config_json_to_toml = false;
  int graceful_shutdown_timeout = 0;  // seconds
  DevelopmentConfig development;

  static constexpr auto Fields() {
    using utils::Field;
    using C = Config;
    return std::make_tuple(
        Field("id", &C::id, {.omit_empty = true, .help = "The remote server ID of the agent", .toml = "id"}),
        Field("root", &C::root, {.omit_empty = true, .help = "The root directory for the agent", .toml = "root"}),
        Field("follow_links", &C::follow_links,
              {.omit_empty = true, .help = "Follow symlinks when traversing directories", .toml = "follow_links"}),
        Field("permission_set", &C::permission_set,
              {.omit_empty = true,
               .help = "The permission set for the agent",
               .options = "read_only,read_write,write_only",
               .toml = "permission_set"}),
        Field("private_key", &C::private_key_str,
              {.log_hidden = true,
               .omit_empty = true,
               .help = "The private key for the agent",
               .toml = "private_key,omitempty"}),
        Field("prefer_protocol", &C::prefer_protocol,
              {.omit_empty = true,
               .help = "Preferred network protocol",
               .def = "udp",
               .options = "tcp,udp",
               .toml = "prefer_protocol"}),
        Field("use_security_protocol", &C::use_security_protocol,
              {.omit_empty = true,
               .help = "[Deprecated] security protocol option",
               .def = "noise",
               .options = "noise",
               .toml = "use_security_protocol,omitempty"}),
        Field("dns", &C::dns,
              {.omit_empty = true,
               .help = "DNS lookup method",
               .def = "auto",
               .options = "auto,doh,system",
               .toml = "dns"}),
        Field("proxy_all_outbound", &C::proxy_all_outbound,
              {.omit_empty = true,
               .help = "Proxy all outbound traffic through norvane proxy server",
               .toml = "proxy_all_outbound"}),
        Field("subdomain", &C::subdomain,
              {.omit_empty = true, .help = "Norvane subdomain site name", .toml = "subdomain,omitempty"}),
        Field("endpoint_override", &C::endpoint_override,
              {.help = "Custom endpoint URL", .toml = "endpoint_override"}),
        Field("log_level", &C::log_level,
              {.omit_empty = true,
               .help = "Log level for the agent logs",
               .def = "info",
               .options = "debug,info,warn,error,fatal",
               .toml = "log_level"}),
        Field("log_file", &C::log_file,
              {.omit_empty = true,
               .help = "Log file name and location",
               .def = "norvane-agent.log",
               .toml = "log_file"}),
        Field("log_rotate_num", &C::log_rotate_num,
              {.omit_empty = true, .help = "log route for agent logs. (default 5)", .toml = "log_rotate_num,omitempty"}),
        Field("log_rotate_size", &C::log_rotate_size,
              {.omit_empty = true,
               .help = "log route size in MB for agent logs. (default 20MB)",
               .toml = "log_rotate_size,omitempty"}),
        Field("log_compliance", &C::log_compliance,
              {.omit_empty = true,
               .help = "Log customer facing compliance logs to local log file",
               .toml = "log_compliance,omitempty"}),
        Field("max_concurrent_jobs", &C::max_concurrent_jobs,
              {.help = "maximum number of concurrent jobs (default CPU Count * 4)",
               .toml = "max_concurrent_jobs,omitempty"}),
        Field("transfer_rate_limit", &C::transfer_rate_limit,
              {.help = kTransferRateLimitHelp, .toml = "transfer_rate_limit,omitempty"}),
        Field("installed_at", &C::installed_at,
              {.help = "time when the agent was installed", .internal = true, .toml = "installed_at,omitempty"}),
        Field("update_config_file", &C::update_config_file,
              {.omit_empty = true, .help = "updates the config file with the applied flags and defaults"}),
        Field("convert_config_json_to_toml", &C::convert_config_json_to_toml,
              {.omit_empty = true, .help = "converts json formatted config file to toml format"}),
        Field("graceful_shutdown_timeout", &C::graceful_shutdown_timeout,
              {.omit_empty = true, .def = "15", .toml = "graceful_shutdown_timeout,omitempty"}),
        // Embedded: the development keys sit at the top level of the object.
        Field("", &C::development));
  }

  // Decodes a JSON object into the record (development keys from the same
  // object; unknown keys ignored; absent keys leave fields as they are) and
  // sets the environment from its name.
  utils::Result<void> UnmarshalJSON(std::string_view json);
  utils::Result<void> UnmarshalJSON(const boost::json::value& json);

  // Normalises and checks the record, and writes it back when asked to.
  // Every error is a ConfigValidationError.
  utils::Result<void> Validate();
  // "<major.minor>.<patch>", stamping "2.0" and "0" where nothing is stamped.
  std::string Version();

  // What start needs beyond Validate, checked the same way by start and by
  // service install before anything is written: the key is an unencrypted
  // OpenSSH Ed25519 key, the root a directory that can be read, the log
  // level one the logger takes. Every error is a ConfigValidationError that
  // names the setting and the fix.
  utils::Result<void> CheckStartable() const;

  // The development keys that are set but that WriteConfigFile never writes
  // ("environment", "custom_addrinfo", ...), in declaration order.
  std::vector<std::string> UnwrittenDevelopmentKeys() const;
  // A warning for a rewrite of the file that drops those keys ("" when none
  // is set): the file keeps what was chosen because of them (a dns settled
  // to "system" for a development environment), so the next start without
  // them runs against production with it.
  std::string UnwrittenDevelopmentWarning() const;

  // The identity from private_key_str; a key of another kind fails with
  // "can't convert <kind> to ed25519.PrivateKey".
  utils::Result<p2p::Ed25519PrivateKey> GetEd25519PrivateKey() const;
  // private_key when set, else derived anew from private_key_str.
  utils::Result<p2p::Ed25519PrivateKey> GetPrivateKey() const;
  // public_key when set, else the public half of GetPrivateKey().
  utils::Result<p2p::PublicKey> GetPublicKey() const;
  utils::Result<p2p::PeerId> PeerID() const;

  // The site's base URL.
  std::string Endpoint() const;
  // The peer id the service's agent proxy presents in this environment.
  utils::Result<p2p::PeerId> DownstreamPeerID() const;

  // Writes the record to config_loaded_path as indented JSON (".json") or
  // commented TOML (".toml"), without the development settings. A new file
  // holding a private key is made readable by its owner only (0600), any
  // other new file 0644. Every error is a ConfigValidationError.
  utils::Result<void> WriteConfigFile();

  // The bytes WriteConfigFile writes for a path with that extension.
  utils::Result<std::string> MarshalJSONFile() const;
  utils::Result<std::string> MarshalTOMLFile() const;
};

// A configuration problem (as opposed to any other failure); its text is the
// wrapped error's text.
class ConfigValidationError : public utils::ErrorObject {
 public:
  explicit ConfigValidationError(utils::Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  std::string Kind() const override { return "*agent.ConfigValidationError"; }
  utils::Error Unwrap() const override { return inner_; }

  static utils::Error Wrap(utils::Error inner) { return utils::MakeError<ConfigValidationError>(std::move(inner)); }

 private:
  utils::Error inner_;
};

}  // namespace norvane::agent
