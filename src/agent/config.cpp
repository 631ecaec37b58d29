/*
 * Decodes the agent's configuration, checks it and fills in defaults, derives the identity and
 * service addresses from it, and writes it back as JSON or TOML. Decoding settles environment from
 * the development settings; Validate, Endpoint and DownstreamPeerID then choose by it, so they
 * need a decoded record. Validate changes the record it checks and may end by rewriting the file
 * through WriteConfigFile. Both file formats start from FileCopy, and the bytes reach the disk
 * through WriteFileBytes.
 */
#include "agent/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "agent/config_path.hpp"
#include "agent/openssh_key.hpp"
#include "agent/toml.hpp"
#include "utils/json.hpp"

namespace norvane::agent {

namespace {

using utils::Error;
using utils::Fail;
using utils::Result;

// Validate and WriteConfigFile pass each failure through Invalid, so their callers meet one kind
// of error whatever went wrong.
Error Invalid(Error e) { return ConfigValidationError::Wrap(std::move(e)); }
Error Invalid(std::string text) { return ConfigValidationError::Wrap(Error::New(std::move(text))); }
using paths::Joined;

void AppendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// JSON indented by two spaces per level, "key": value, in key order.
void AppendIndented(std::string& out, const boost::json::value& v, int depth) {
  if (v.is_object()) {
    const auto& o = v.get_object();
    // Without this case the code below would put a line break between the braces of an empty
    // object.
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
      // i counts the members written so far: of two, the first gets a comma (1 < 2) and the second
      // none, since JSON allows no trailing comma.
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

// Replaces the file at path with bytes as one step: the bytes go to a new
// file beside it, which is synced and renamed over the old one, so a full
// disk or a crash part-way leaves the old file whole (it may hold the only
// copy of the agent's key). A symbolic link at path is kept: its target is
// replaced. mode is the new file's (the umask applies).
Result<void> WriteFileBytes(const std::string& path, std::string_view bytes, mode_t mode) {
  // File operations use target, which may differ from path behind a link; errors keep naming path.
  std::string target = path;
  struct stat st;
  // A failing lstat is no error here: a file that does not exist yet is simply created, and other
  // troubles are left to the open below.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // realpath follows the whole chain of links and fails on one that leads nowhere, so a
      // dangling link is reported rather than filled in. The buffer it returns is malloc'd and
      // must be freed once copied.
      char* real = ::realpath(path.c_str(), nullptr);
      if (!real) return Fail(paths::SystemError("open", path, errno));
      target = real;
      ::free(real);
      // st still describes the link itself; the directory check below needs what it points to.
      if (::stat(target.c_str(), &st) != 0) return Fail(paths::SystemError("open", path, errno));
    }
    if (S_ISDIR(st.st_mode)) return Fail(paths::SystemError("open", path, EISDIR));
  }
  const auto slash = target.rfind('/');
  // The temporary file must share the target's directory, because rename does not work across file
  // systems. "a.toml" gives ".", "/a.toml" gives "/", and "/etc/x/a.toml" gives "/etc/x".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{}-{}.tmp", dir, base, ::getpid(), attempt);
    // O_EXCL refuses a name that already exists, such as a leftover from an earlier run, so its
    // content is never mixed in. The loop then tries the next number, from 0 up to 100, before
    // giving up; any other error ends it at once.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Errors name the file the user knows, not the temporary one.
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return Fail(paths::SystemError("open", path, errno));
  }
  // For failures while fd is still open. The error number comes in as an argument because close
  // and unlink may overwrite errno.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(paths::SystemError(op, path, err));
  };
  std::size_t done = 0;
  // write may take fewer bytes than asked: if it takes 4 of 10, the next round sends the remaining
  // 6 from offset 4. An interrupted call is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // close can still report a late write error. The fail helper is not used from here on, as it
  // would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(paths::SystemError("close", path, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(paths::SystemError("rename", path, err));
  }
  // The rename itself survives a crash only once the directory is synced.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // A directory that could not be opened or synced does not count as failure, since the new file
  // is already in place.
  return {};
}

// The record as it goes to a file: without the development settings.
Config FileCopy(const Config& c) {
  Config copy = c;
  copy.development = DevelopmentConfig{};
  return copy;
}

}  // namespace

std::string_view EnvironmentName(Environment env) { return SettingsFor(env).name; }

// The match is exact: an empty, misspelled or differently cased name means production.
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
  o["Addrs"] = std::move(a);
  return o;
}

// Takes two forms: a single text ending in /p2p/ and the peer id, or an object with "id" and
// "addrs". A text made of transport T followed by /p2p/X gives id X and the one address T.
Result<AddrInfo> AddrInfo::FromJSON(const boost::json::value& v) {
  AddrInfo out;
  if (v.is_string()) {
    std::string_view text = v.get_string();
    auto ma = p2p::Multiaddr::Parse(text);
    if (!ma) return Fail(Joined(fmt::format("invalid proxy address \"{}\"", text), ma.error()));
    auto [transport, peer] = ma->SplitP2P();
    if (!peer) return Fail(fmt::format("invalid proxy address \"{}\": no /p2p/ peer id at its end", text));
    out.id = *peer;
    // A text holding only the /p2p/ part is accepted and leaves the address list empty.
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
  // A missing or null list is allowed and means no addresses, but one bad entry refuses the whole
  // record.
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
  // null passes this check and goes on to the field decoder; texts, numbers, booleans and lists
  // are refused.
  if (!json.is_object() && !json.is_null())
    return Fail(fmt::format("json: cannot unmarshal {} into the configuration object", utils::json::KindName(json)));
  auto r = utils::FromJSONObject(json, *this, "");
  // Has to follow the field decoding, which fills environment_str, and runs even when that
  // reported an error.
  environment = EnvironmentFromName(development.environment_str);
  return r;
}

// ---- Validate ----------------------------------------------------------

Result<void> Config::Validate() {
  // Checks stop at the first failure, and values normalised before it stay changed in the record.
  if (root.empty())
    return Fail(Invalid(fmt::format("root is missing from config. {} - {}", R"({"root": "/path/to/root"})",
                                    config_loaded_path)));
  root = paths::Clean(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // errno is saved first, because building the message may change it.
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
  // Either one is enough; Endpoint prefers the override when both are set.
  if (subdomain.empty() && endpoint_override.empty())
    return Fail(Invalid(fmt::format("subdomain/endpoint_overide is missing from config - {}", config_loaded_path)));
  if (private_key_str.empty())
    return Fail(Invalid(fmt::format("private_key is missing from config - {}", config_loaded_path)));

  // The order matters: an empty value first becomes "auto", which then becomes "system" outside
  // production. So empty ends as "auto" in production and "system" in staging, while "doh" is kept
  // everywhere.
  if (dns.empty()) dns = "auto";
  if (dns == "auto" && environment != Environment::kProduction) dns = "system";
  if (dns != "auto" && dns != "doh" && dns != "system")
    return Fail(Invalid(fmt::format("dns is invalid from config - {}", config_loaded_path)));

  if (log_file != "stdout") {
    // Keeps the text as configured for the error message, since log_file may be replaced by the
    // default name.
    const std::string configured = log_file;
    if (log_file.empty()) log_file = "norvane-agent.log";
    auto abs = paths::Abs(log_file);
    if (!abs) return Fail(Invalid(Joined(fmt::format("unable to access log file '{}'", configured), abs.error())));
    log_file = *abs;
  }

  if (convert_config_json_to_toml && paths::Ext(config_loaded_path) == ".json") {
    // Drops the five characters of ".json", so "/etc/x/a.json" becomes "/etc/x/a.toml". Changing
    // the path is what converts the file, as WriteConfigFile picks the format by extension; the
    // JSON file is not removed here.
    config_loaded_path = config_loaded_path.substr(0, config_loaded_path.size() - 5) + ".toml";
    update_config_file = true;
  }
  // Comes last so that the record being written already has its cleaned root, settled dns and
  // absolute log path.
  if (update_config_file) return WriteConfigFile();
  return {};
}

// Stores the defaults in the record, hence not const. With both parts empty the result is "2.0.0";
// with only patch_version "7" it is "2.0.7".
std::string Config::Version() {
  if (patch_version.empty()) patch_version = "0";
  if (major_minor_version.empty()) major_minor_version = "2.0";
  return fmt::format("{}.{}", major_minor_version, patch_version);
}

// ---- identity ----------------------------------------------------------

Result<p2p::Ed25519PrivateKey> Config::GetEd25519PrivateKey() const {
  auto parsed = ParseSSHPrivateKey(private_key_str);
  if (!parsed) return Fail(parsed.error());
  // Other key types may parse, but the identity needs an ed25519 seed, so they are refused by
  // kind.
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
  // A key already set on the record wins over the text; otherwise the text is parsed again on each
  // call.
  if (private_key) return *private_key;
  return GetEd25519PrivateKey();
}

Result<p2p::PublicKey> Config::GetPublicKey() const {
  if (public_key) return *public_key;
  auto key = GetPrivateKey();
  if (!key) return Fail(key.error());
  return key->PublicKey();
}

// Derived from the private key even when public_key is set, so the id belongs to the key that
// signs.
Result<p2p::PeerId> Config::PeerID() const {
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
  // An empty subdomain is filled in as "app"; a template without the placeholder is returned
  // unchanged.
  if (auto pos = url.find(kPlaceholder); pos != std::string::npos)
    url.replace(pos, kPlaceholder.size(), subdomain.empty() ? std::string("app") : subdomain);
  return url;
}

Result<p2p::PeerId> Config::DownstreamPeerID() const {
  const auto& s = SettingsFor(environment);
  // The configured proxy id counts only in development; elsewhere it is ignored in favour of the
  // environment's own.
  const bool dev = environment == Environment::kDevelopment && !development.proxy_peer_id.empty();
  auto id = p2p::PeerId::Parse(dev ? std::string_view(development.proxy_peer_id) : s.proxy_peer_id);
  if (!id) return Fail(Joined(fmt::format("invalid proxy peer id for environment {}", s.name), id.error()));
  return id;
}

// ---- writing -----------------------------------------------------------

Result<std::string> Config::MarshalJSONFile() const {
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
  Result<std::string> bytes;
  if (ext == ".json") {
    bytes = copy.MarshalJSONFile();
    if (!bytes) return Fail(Invalid(Joined("unable to marshal config to JSON", bytes.error())));
  } else if (ext == ".toml") {
    bytes = copy.MarshalTOMLFile();
    if (!bytes) return Fail(Invalid(Joined("unable to marshal config to TOML", bytes.error())));
  } else {
    // An unsupported extension ends here, before the file on disk is touched.
    return Fail(Invalid(Joined(fmt::format("unable to write config to file '{}'", path),
                               Error::New("config file must be in .json or .toml format"))));
  }
  // The key is the agent's identity: a file holding it is for the owner only.
  const mode_t mode = copy.private_key_str.empty() ? 0644 : 0600;
  // The mode belongs to a newly made file, so it replaces the old permissions: a 0644 file
  // rewritten with a key in it ends up 0600 at most.
  if (auto w = WriteFileBytes(path, *bytes, mode); !w)
    return Fail(Invalid(Joined(fmt::format("unable to write config to file '{}'", path), w.error())));
  return {};
}

}  // namespace norvane::agent
