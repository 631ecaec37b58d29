/*
 * Builds the list of candidate file names for a configuration path, reads the first one that
 * opens, and turns its JSON or TOML into one JSON object. Flags are then merged into that object,
 * which is serialized and decoded into the caller's record. Precedence is therefore a changed
 * flag, then the file, then a flag default. A candidate that reads but does not parse ends the
 * load with an error; later candidates are not tried.
 */
#include "agent/config/load_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "agent/config/config_path.hpp"
#include "agent/config/toml.hpp"
#include "utils/json.hpp"

namespace norvane::agent {

namespace {

using utils::Error;
using utils::Fail;
using utils::Result;

using paths::Joined;

std::string ReplaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// Only the file part is rewritten; the directory goes back as Split gave it. For "a_b-c.toml" this
// adds "a-b-c.toml" and then "a_b_c.toml".
void AddSpellings(std::vector<std::string>& out, std::string_view path) {
  auto [dir, file] = paths::Split(path);
  out.push_back(paths::Join(dir, ReplaceAll(file, '_', '-')));
  out.push_back(paths::Join(dir, ReplaceAll(file, '-', '_')));
}

// Reads until end of file rather than trusting a size, so pipes and files that report size 0 work
// too. A directory may open but fails in read, which makes it an unreadable candidate.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(paths::SystemError("open", path, errno));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(paths::SystemError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Numbers that JSON cannot carry (a TOML nan or inf) stop the encoding.
Result<void> CheckEncodable(const boost::json::value& v) {
  // Recurses depth first and returns the first bad number found. Strings, integers, booleans and
  // null pass.
  if (v.is_double()) {
    double d = v.get_double();
    if (std::isnan(d)) return Fail("json: unsupported value: NaN");
    if (std::isinf(d)) return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  } else if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (auto r = CheckEncodable(e); !r) return r;
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object())
      if (auto r = CheckEncodable(kv.value()); !r) return r;
  }
  return {};
}

// Where a JSON text stops parsing, as "line L, column C" (1-based; columns
// count bytes).
std::string JSONErrorPlace(std::string_view text) {
  boost::json::parse_options po;
  po.max_depth = 64;
  boost::json::stream_parser p({}, po);
  boost::system::error_code ec;
  std::size_t at = p.write_some(text.data(), text.size(), ec);
  if (!ec) {
    p.finish(ec);
    at = text.size();
  }
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

}  // namespace

std::vector<std::string> ConfigCandidates(std::string_view path) {
  std::vector<std::string> out;
  if (paths::Ext(path) == ".json") {
    // Drops the five characters of ".json", so "x.json" becomes "x.toml".
    std::string toml_path = std::string(path.substr(0, path.size() - 5)) + ".toml";
    out.push_back(toml_path);
    AddSpellings(out, toml_path);
  }
  out.emplace_back(path);
  AddSpellings(out, path);
  return out;
}

Result<void> LoadConfig(const CLI::App& cmd, const FlagRegistry& registry, std::string_view path, Config& cfg) {
  const auto candidates = ConfigCandidates(path);
  std::string loaded_path;
  std::string content;
  Error first_error;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto abs = paths::Abs(candidates[i]);
    // A path that cannot be made absolute counts as one more failed candidate, so the search goes
    // on.
    Result<std::string> data = abs ? ReadWholeFile(*abs) : Result<std::string>(Fail(abs.error()));
    if (data) {
      loaded_path = *abs;
      content = std::move(*data);
      break;
    }
    // Only the first failure is kept, since the final message names the first candidate. For a
    // missing "x.json" that is "x.toml".
    if (i == 0) first_error = data.error();
  }
  if (loaded_path.empty())
    return Fail(Joined(fmt::format("failed to load config - {}", candidates.front()), first_error));

  // Every later error names the file that was read, and says so when it is
  // a twin of the one named (x.toml read for --config x.json).
  std::string where = " - " + loaded_path;
  if (auto named = paths::Abs(path); named && *named != loaded_path)
    where += fmt::format(" (read in place of {}, which was named)", path);

  boost::json::object merged;
  // Taken from the file actually read, which may differ in extension from the path that was named.
  const std::string ext = paths::Ext(loaded_path);
  if (ext == ".json") {
    auto v = utils::json::Parse(content);
    if (!v) {
      return Fail(Joined("failed to load config (json)" + where,
                         Error::New(fmt::format("json: {}: {}", JSONErrorPlace(content), v.error().Message()))));
    }
    if (v->is_object()) {
      merged = std::move(v->get_object());
    } else if (!v->is_null()) {
      // A top-level null is let through and leaves the object empty, so flags and defaults still
      // apply; other non-objects are refused.
      return Fail(Joined("failed to load config (json)" + where,
                         Error::New(fmt::format("json: cannot unmarshal {} into the configuration object",
                                                utils::json::KindName(*v)))));
    }
  } else if (ext == ".toml") {
    auto t = ParseTOMLToJSON(content);
    if (!t) return Fail(Joined("failed to load config (toml)" + where, t.error()));
    merged = std::move(*t);
  } else {
    return Fail("config file must be in .json or .toml format" + where);
  }

  for (const auto& [name, info] : registry.Flags()) {
    // The flag name doubles as the top-level key. A changed flag overwrites the file's value,
    // while a default only fills a key the file lacks. Flags with an empty default text add
    // nothing unless changed.
    if (FlagChanged(cmd, name)) {
      merged[name] = info.storage->ToJSON();
    } else if (!info.default_text.empty() && !merged.contains(name)) {
      merged[name] = info.storage->ToJSON();
    }
  }

  if (auto r = CheckEncodable(merged); !r) return Fail(Joined("failed to config/flags" + where, r.error()));
  std::string encoded = utils::json::Serialize(merged);
  if (auto r = cfg.UnmarshalJSON(std::string_view(encoded)); !r)
    return Fail(Joined("failed to load flags" + where, r.error()));

  // Set after decoding so that values for these fields from the file or flags cannot survive.
  cfg.major_minor_version = std::string(kMajorMinorVersion);
  cfg.patch_version = std::string(kPatchVersion);
  cfg.config_loaded_path = loaded_path;
  return {};
}

}  // namespace norvane::agent
