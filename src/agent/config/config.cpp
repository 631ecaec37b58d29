/*
 * Decodes, checks, completes and writes back the agent's configuration record, and derives its
 * identity and service addresses from it. JSON fills the fields, after which the environment is
 * set from its name; Validate then fills defaults in place and, when asked, ends in
 * WriteConfigFile, while CheckStartable makes the stricter checks without changing anything. The
 * order matters: Validate's dns rule needs the environment, and the warning about unwritten
 * development keys needs the dns it settled. Each route to the file passes through FileCopy, so
 * development settings stay in memory.
 */
#include "agent/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "agent/config/config_path.hpp"
#include "agent/config/openssh_key.hpp"
#include "agent/config/toml.hpp"
#include "utils/json.hpp"

namespace norvane::agent {

namespace {

using utils::Error;
using utils::Fail;
using utils::Result;

// Both overloads put a failure into ConfigValidationError, which lets a caller tell a
// configuration problem from other failures. Validate, CheckStartable and WriteConfigFile return
// their errors through them; the decoding and key methods return plain errors.
Error Invalid(Error e) { return ConfigValidationError::Wrap(std::move(e)); }
Error Invalid(std::string text) { return ConfigValidationError::Wrap(Error::New(std::move(text))); }
using paths::Joined;

// Two spaces per level, so depth 3 gives six. depth must not be negative: the cast to size_t would
// turn it into a huge count.
void AppendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// JSON indented by two spaces per level, "key": value, in key order.
void AppendIndented(std::string& out, const boost::json::value& v, int depth) {
  // The opening bracket goes where the output already stands, after "key": or after an indent, so
  // only members and the closing bracket are indented here. Empty containers stay on one line as
  // {} or [].
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (const auto& kv : o) {
      AppendIndent(out, depth + 1);
      utils::json::AppendString(out, kv.key());
      out += ": ";
      AppendIndented(out, kv.value(), depth + 1);
      // The increment happens inside the comparison: with two members, i becomes 1 and a comma
      // follows, then 2 and only the line break does. JSON allows no comma after the last member.
      out += ++i < o.size() ? ",\n" : "\n";
    }
    AppendIndent(out, depth);
    out += '}';
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a.size(); ++i) {
      AppendIndent(out, depth + 1);
      AppendIndented(out, a[i], depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    AppendIndent(out, depth);
    out += ']';
  } else {
    utils::json::AppendValue(out, v);
  }
}

// The record as it goes to a file: without the development settings.
Config FileCopy(const Config& c) {
  // Works on a copy so that the running agent keeps its development settings. The reset values are
  // all empty, false or zero, and their fields are marked omit_empty; the environment member has
  // no field entry at all.
  Config copy = c;
  copy.development = DevelopmentConfig{};
  return copy;
}

}  // namespace

std::string_view EnvironmentName(Environment env) { return SettingsFor(env).name; }

// The match is exact and case-sensitive: "Staging" or an empty name gives production.
Environment EnvironmentFromName(std::string_view name) {
  if (name == "staging") return Environment::kStaging;
  if (name == "development") return Environment::kDevelopment;
  return Environment::kProduction;
}

// ---- AddrInfo ----------------------------------------------------------

boost::json::value AddrInfo::ToJSON() const {
  boost::json::object o;
  o["ID"] = id.ToString();
  boost::json::array a;
  for (const auto& ma : addrs) a.emplace_back(ma.ToString());
  // A record without addresses still gets an "Addrs" key, holding an empty list.
  o["Addrs"] = std::move(a);
  return o;
}

// Takes the text form first, then the object form. The first bad part fails the whole record, so a
// caller never gets a partly filled address list.
Result<AddrInfo> AddrInfo::FromJSON(const boost::json::value& v) {
  AddrInfo out;
  if (v.is_string()) {
    std::string_view text = v.get_string();
    auto ma = p2p::Multiaddr::Parse(text);
    if (!ma) return Fail(Joined(fmt::format("invalid proxy address \"{}\"", text), ma.error()));
    auto [transport, peer] = ma->SplitP2P();
    if (!peer) return Fail(fmt::format("invalid proxy address \"{}\": no /p2p/ peer id at its end", text));
    out.id = *peer;
    // A text that is nothing but /p2p/<peer id> leaves an empty transport part. That is accepted,
    // and gives a record with an id and no addresses.
    if (!transport.Empty()) out.addrs.push_back(std::move(transport));
    return out;
  }
  if (!v.is_object()) return Fail("invalid proxy address record: want an object with \"id\" and \"addrs\"");
  const auto& o = v.get_object();
  const auto* id = utils::detail::Lookup(o, "id");
  if (!id || !id->is_string()) return Fail("invalid proxy address record: \"id\" must be a peer id text");
  auto pid = p2p::PeerId::Parse(id->get_string());
  if (!pid) return Fail(Joined(fmt::format("invalid peer id \"{}\"", std::string_view(id->get_string())), pid.error()));
  out.id = *pid;
  // A missing or null "addrs" counts as an empty list; a value of another type is an error.
  if (const auto* addrs = utils::detail::Lookup(o, "addrs"); addrs && !addrs->is_null()) {
    if (!addrs->is_array()) return Fail("invalid proxy address record: \"addrs\" must be a list of multiaddrs");
    for (const auto& a : addrs->get_array()) {
      if (!a.is_string()) return Fail("invalid proxy address record: \"addrs\" must be a list of multiaddrs");
      auto ma = p2p::Multiaddr::Parse(a.get_string());
      if (!ma) return Fail(Joined(fmt::format("invalid multiaddr \"{}\"", std::string_view(a.get_string())), ma.error()));
      out.addrs.push_back(std::move(*ma));
    }
  }
  return out;
}

// ---- decoding ----------------------------------------------------------

Result<void> Config::UnmarshalJSON(std::string_view json) {
  auto v = utils::json::Parse(json);
  if (!v) return Fail(v.error());
  return UnmarshalJSON(*v);
}

Result<void> Config::UnmarshalJSON(const boost::json::value& json) {
  // null is let through along with objects; arrays, texts, numbers and booleans are refused with
  // their kind named.
  if (!json.is_object() && !json.is_null())
    return Fail(fmt::format("json: cannot unmarshal {} into the configuration object", utils::json::KindName(json)));
  auto r = utils::FromJSONObject(json, *this, "");
  // environment has no entry in Fields(), so decoding cannot set it and it must be derived here.
  // Code that changes environment_str in another way has to repeat this step, or Validate and
  // Endpoint work with the old environment.
  environment = EnvironmentFromName(development.environment_str);
  return r;
}

// ---- Validate ----------------------------------------------------------

Result<void> Config::Validate() {
  if (root.empty())
    return Fail(Invalid(fmt::format("root is missing from config. {} - {}", R"({"root": "/path/to/root"})",
                                    config_loaded_path)));
  // The cleaned path replaces the configured one, so later checks and a rewritten file use the
  // same form.
  root = paths::Clean(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // errno is saved at once, because building the error text may overwrite it. Existence is all
    // that is asked of root here; CheckStartable checks that it is a readable directory.
    int err = errno;
    Error sys = paths::SystemError("stat", root, err);
    if (err == ENOENT) return Fail(Invalid(Joined(fmt::format("root path '{}' does not exist", root), sys)));
    if (err == EACCES || err == EPERM)
      return Fail(Invalid(Joined(fmt::format("permission denied for accessing root path '{}'", root), sys)));
    return Fail(Invalid(Joined(fmt::format("unable to access root path '{}'", root), sys)));
  }
  if (permission_set.empty())
    return Fail(Invalid(fmt::format(
        "permission_set is missing from config (e.g., read_only, read_write, write_only) - {}", config_loaded_path)));
  // Anything but the three names would reach the job gate and the transfer
  // routes as a set nobody chose; a typo must stop the agent, not guess.
  if (permission_set != "read_only" && permission_set != "read_write" && permission_set != "write_only")
    return Fail(Invalid(fmt::format("permission_set '{}' is not one of read_only, read_write, write_only - {}",
                                    permission_set, config_loaded_path)));
  // One of the two is enough, since Endpoint can build a URL from either; the override wins when
  // both are set.
  if (subdomain.empty() && endpoint_override.empty())
    return Fail(Invalid(fmt::format("subdomain/endpoint_overide is missing from config - {}", config_loaded_path)));
  // Checks presence only. Whether the text parses as a key is left to CheckStartable.
  if (private_key_str.empty())
    return Fail(Invalid(fmt::format("private_key is missing from config - {}", config_loaded_path)));

  // The default comes before the environment rule, so an empty dns in staging goes from "" to
  // "auto" to "system". An explicit "doh" is kept in every environment.
  if (dns.empty()) dns = "auto";
  if (dns == "auto" && environment != Environment::kProduction) dns = "system";
  if (dns != "auto" && dns != "doh" && dns != "system")
    return Fail(Invalid(fmt::format("dns is invalid from config - {}", config_loaded_path)));
  // Listening on public addresses is a development aid, never a deployment.
  if (development.allow_public_listeners && environment != Environment::kDevelopment)
    return Fail(Invalid(fmt::format(
        "allow_public_listeners is for development only: set environment to \"development\" or remove it - {}",
        config_loaded_path)));

  // "stdout" is a reserved word here and must not be turned into a path. Other values become
  // absolute; the configured text is kept for the error message.
  if (log_file != "stdout") {
    const std::string configured = log_file;
    if (log_file.empty()) log_file = "norvane-agent.log";
    auto abs = paths::Abs(log_file);
    if (!abs) return Fail(Invalid(Joined(fmt::format("unable to access log file '{}'", configured), abs.error())));
    log_file = *abs;
  }

  if (convert_config_json_to_toml && paths::Ext(config_loaded_path) == ".json") {
    // Cuts the five characters of ".json", so "agent.json" becomes "agent.toml". This must come
    // before the write below, because WriteConfigFile picks the format from the extension of this
    // path.
    config_loaded_path = config_loaded_path.substr(0, config_loaded_path.size() - 5) + ".toml";
    update_config_file = true;
  }
  // A failed write fails validation too, although the fields have already been normalised by then.
  if (update_config_file) return WriteConfigFile();
  return {};
}

Result<void> Config::CheckStartable() const {
  auto key = GetEd25519PrivateKey();
  if (!key) {
    // The hint is guessed from the shape of the text and is one of a few fixed phrases, so it
    // copies nothing of private_key_str into the message.
    std::string hint;
    const std::string& k = private_key_str;
    // Without a BEGIN line, "ssh-ed25519 ..." is taken for a public key, and a single line such as
    // "~/.ssh/id_ed25519" for a path. Text with a line break never gets the path hint.
    if (k.find("-----BEGIN") == std::string::npos) {
      if (k.starts_with("ssh-") || k.starts_with("ecdsa-"))
        hint = " (this is a public key: use the private half)";
      else if (k.find('\n') == std::string::npos && (k.starts_with('/') || k.starts_with('~') || k.starts_with('.')))
        hint = " (this looks like a file path: paste the file's content)";
    } else if (k.find("ENCRYPTED") != std::string::npos ||
               key.error().Message().find("passphrase") != std::string::npos) {
      // Two signs lead here: older PEM keys carry the word ENCRYPTED in plain text, while the
      // OpenSSH format records encryption inside its base64 body, where only the parser's message
      // can tell.
      hint = " (remove the passphrase: ssh-keygen -p -N '' -f KEYFILE)";
    }
    return Fail(Invalid(fmt::format(
        "private_key: must hold an unencrypted OpenSSH Ed25519 private key's text, not a path ({}){} - {}",
        key.error().Message(), hint, config_loaded_path)));
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    return Fail(Invalid(Joined(fmt::format("unable to access root path '{}'", root),
                               paths::SystemError("stat", root, errno))));
  }
  // stat follows symbolic links, so a link to a directory passes.
  if (!S_ISDIR(st.st_mode))
    return Fail(Invalid(fmt::format("root: '{}' is not a directory; root must name the folder to share - {}", root,
                                    config_loaded_path)));
  // On a directory, read permission lists the names and execute permission reaches the entries;
  // sharing needs both.
  if (::access(root.c_str(), R_OK | X_OK) != 0)
    return Fail(Invalid(Joined(fmt::format("root: the folder '{}' cannot be read by this user", root),
                               paths::SystemError("open", root, errno))));
  if (!log_level.empty()) {
    std::string lower;
    // Compares in lower case, so "INFO" passes. The cast to unsigned char is needed because
    // tolower is undefined for negative char values. An empty level skips the check.
    for (char c : log_level) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "debug" && lower != "info" && lower != "warn" && lower != "error")
      return Fail(Invalid(fmt::format("log_level: unrecognized level: \"{}\" (choose debug, info, warn or error) - {}",
                                      log_level, config_loaded_path)));
  }
  return {};
}

std::vector<std::string> Config::UnwrittenDevelopmentKeys() const {
  std::vector<std::string> keys;
  const DevelopmentConfig& d = development;
  // "production" does not count as lost, since a file without the key gives production anyway.
  if (!d.environment_str.empty() && d.environment_str != "production") keys.push_back("environment");
  if (!d.custom_addrinfo.empty()) keys.push_back("custom_addrinfo");
  if (d.allow_public_listeners) keys.push_back("allow_public_listeners");
  if (d.public_listener_port != 0) keys.push_back("public_listener_port");
  if (!d.public_listener.empty()) keys.push_back("public_listener");
  if (d.generate_jwt) keys.push_back("generate_jwt");
  if (d.libp2p_logging) keys.push_back("libp2p_logging");
  return keys;
}

std::string Config::UnwrittenDevelopmentWarning() const {
  auto keys = UnwrittenDevelopmentKeys();
  if (keys.empty()) return "";
  std::string names;
  for (const auto& k : keys) names += (names.empty() ? "" : ", ") + k;
  std::string text = fmt::format(
      "warning: {} is written without {} (development settings are never written to the file)", config_loaded_path,
      names);
  // Validate turns "auto" into "system" outside production, but the written file lacks the
  // environment key. Read back, it means production with dns "system". Call this after Validate,
  // or the settled dns is not seen.
  if (environment != Environment::kProduction && dns == "system")
    text += "; it keeps dns 'system', chosen for the development environment, so a start from that file alone runs "
            "against production with the system resolver (set dns to auto in it if that is not meant)";
  return text;
}

// Fills blank parts in the record itself, which is why it is not const. "2.0" and "1846" give
// "2.0.1846".
std::string Config::Version() {
  if (patch_version.empty()) patch_version = "0";
  if (major_minor_version.empty()) major_minor_version = "2.0";
  return fmt::format("{}.{}", major_minor_version, patch_version);
}

// ---- identity ----------------------------------------------------------

Result<p2p::Ed25519PrivateKey> Config::GetEd25519PrivateKey() const {
  auto parsed = ParseSSHPrivateKey(private_key_str);
  if (!parsed) return Fail(parsed.error());
  // A key of another kind parses without the ed25519 part, so this must be checked before the seed
  // is used.
  if (!parsed->ed25519) return Fail(fmt::format("can't convert {} to ed25519.PrivateKey", parsed->kind));
  auto key = p2p::Ed25519PrivateKey::FromSeed(parsed->ed25519->seed);
  if (!key) return Fail(key.error());
  // A file whose stored public key is not the one of its seed is corrupt;
  // taking either half alone would give a different identity than expected.
  if (key->RawPublicKey() != parsed->ed25519->public_key)
    return Fail("ssh: ed25519 public key does not match the private key");
  return key;
}

Result<p2p::Ed25519PrivateKey> Config::GetPrivateKey() const {
  // A derived key is not stored, so without a preset private_key each call parses the text again
  // and can fail again.
  if (private_key) return *private_key;
  return GetEd25519PrivateKey();
}

Result<p2p::PublicKey> Config::GetPublicKey() const {
  // A preset public_key is returned without touching the private key, so this can succeed where
  // GetPrivateKey fails.
  if (public_key) return *public_key;
  auto key = GetPrivateKey();
  if (!key) return Fail(key.error());
  return key->PublicKey();
}

Result<p2p::PeerId> Config::PeerID() const {
  // Goes through the private key and does not consult a preset public_key.
  auto key = GetPrivateKey();
  if (!key) return Fail(key.error());
  return p2p::PeerId::FromPublicKey(key->PublicKey());
}

// ---- service addresses -------------------------------------------------

std::string Config::Endpoint() const {
  if (!endpoint_override.empty()) {
    if (endpoint_override.starts_with("https://") || endpoint_override.starts_with("http://"))
      return endpoint_override;
    return "https://" + endpoint_override;
  }
  std::string url(SettingsFor(environment).endpoint_template);
  constexpr std::string_view kPlaceholder = "{{SUBDOMAIN}}";
  // Replaces the first placeholder only, and a template without one is returned unchanged. An
  // empty subdomain becomes "app".
  if (auto pos = url.find(kPlaceholder); pos != std::string::npos)
    url.replace(pos, kPlaceholder.size(), subdomain.empty() ? std::string("app") : subdomain);
  return url;
}

Result<p2p::PeerId> Config::DownstreamPeerID() const {
  const auto& s = SettingsFor(environment);
  // The configured peer id counts in development only; staging and production use the compiled-in
  // one even when it is set.
  const bool dev = environment == Environment::kDevelopment && !development.proxy_peer_id.empty();
  auto id = p2p::PeerId::Parse(dev ? std::string_view(development.proxy_peer_id) : s.proxy_peer_id);
  if (!id) return Fail(Joined(fmt::format("invalid proxy peer id for environment {}", s.name), id.error()));
  return id;
}

// ---- writing -----------------------------------------------------------

Result<std::string> Config::MarshalJSONFile() const {
  // Strips the development settings itself, so direct callers get the same content as
  // WriteConfigFile, which passes in an already stripped copy.
  auto obj = utils::StructToMap(FileCopy(*this));
  if (!obj) return Fail(obj.error());
  std::string out;
  AppendIndented(out, *obj, 0);
  out += '\n';
  return out;
}

Result<std::string> Config::MarshalTOMLFile() const { return MarshalTOMLWithComments(FileCopy(*this)); }

Result<void> Config::WriteConfigFile() {
  const std::string path = config_loaded_path;
  if (path.empty()) return Fail(Invalid(fmt::format("original_config_path is missing from config - {}", path)));
  Config copy = FileCopy(*this);
  update_config_file = false;

  const std::string ext = paths::Ext(path);
  // The whole content is built in memory first, so an encoding error or an unsupported extension
  // returns before the existing file is touched.
  Result<std::string> bytes;
  if (ext == ".json") {
    bytes = copy.MarshalJSONFile();
    if (!bytes) return Fail(Invalid(Joined("unable to marshal config to JSON", bytes.error())));
  } else if (ext == ".toml") {
    bytes = copy.MarshalTOMLFile();
    if (!bytes) return Fail(Invalid(Joined("unable to marshal config to TOML", bytes.error())));
  } else {
    return Fail(Invalid(Joined(fmt::format("unable to write config to file '{}'", path),
                               Error::New("config file must be in .json or .toml format"))));
  }
  // The key is the agent's identity: a file holding it is for the owner only.
  const mode_t mode = copy.private_key_str.empty() ? 0644 : 0600;
  if (auto w = paths::ReplaceFile(path, *bytes, mode); !w)
    return Fail(Invalid(Joined(fmt::format("unable to write config to file '{}'", path), w.error())));
  return {};
}

}  // namespace norvane::agent
