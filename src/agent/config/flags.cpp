/*
 * Turns field descriptions into CLI11 options whose parsed values land in storage shared across
 * commands. Registration normalises the name to underscores, finds or creates its registry entry,
 * resets the entry's storage to the default and binds a new option to one member of it, chosen by
 * kind. Parsing then writes straight into that storage, where it can be read back as JSON or text.
 * CLI11 keeps references into the storage, so the registry has to outlive parsing.
 */
#include "agent/config/flags.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>

namespace norvane::agent {

namespace {

using utils::Fail;
using utils::Result;

std::string Underscored(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and empty input gives one empty item, which is
// why RegisterFlag calls this only when there are options.
std::vector<std::string> SplitOptions(std::string_view options) {
  std::vector<std::string> out;
  while (true) {
    auto comma = options.find(',');
    out.emplace_back(options.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    options.remove_prefix(comma + 1);
  }
}

int DefaultInt(std::string_view def) {
  int v = 0;
  auto [p, ec] = std::from_chars(def.data(), def.data() + def.size(), v);
  // The whole text must be a number that fits an int. "12x" stops at the x and gives 0, as do
  // empty and overflowing text.
  if (ec != std::errc() || p != def.data() + def.size()) return 0;
  return v;
}

// Any non-empty value counts, even "0". The variable is read at each registration, so setting it
// afterwards does not reveal flags already registered.
bool ShowInternalFlags() {
  const char* v = std::getenv("INTERNAL_FLAGS");
  return v != nullptr && *v != '\0';
}

}  // namespace

// Lists each flag once: a long name that is only the "-" spelling of another
// long name of the same option is left out.
std::string FlagHelpFormatter::make_option_name(const CLI::Option* opt, bool is_positional) const {
  if (is_positional) return CLI::Formatter::make_option_name(opt, is_positional);
  const auto& lnames = opt->get_lnames();
  std::vector<std::string> names;
  for (const auto& s : opt->get_snames()) names.push_back("-" + s);
  for (const auto& l : lnames) {
    // With both a_b and a-b present only a_b is listed; a-b on its own is kept, so the option
    // still has a name in help.
    bool alias = l.find('-') != std::string::npos && l != Underscored(l) &&
                 std::find(lnames.begin(), lnames.end(), Underscored(l)) != lnames.end();
    if (!alias) names.push_back("--" + l);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

boost::json::value FlagStorage::ToJSON() const {
  switch (kind) {
    case FlagKind::kBool:
      return boost::json::value(b);
    case FlagKind::kInt:
      return boost::json::value(static_cast<std::int64_t>(i));
    case FlagKind::kInt64:
      return boost::json::value(i64);
    case FlagKind::kString:
      return boost::json::value(s);
    case FlagKind::kStringList: {
      boost::json::array a;
      for (const auto& e : list) a.emplace_back(e);
      return a;
    }
  }
  return nullptr;
}

std::string FlagStorage::Text() const {
  switch (kind) {
    case FlagKind::kBool:
      return b ? "true" : "false";
    case FlagKind::kInt:
      return std::to_string(i);
    case FlagKind::kInt64:
      return std::to_string(i64);
    case FlagKind::kString:
      return s;
    // Items are joined without quoting: x and y give [x,y], and an empty list gives [], the same
    // text as the list default.
    case FlagKind::kStringList: {
      std::string out = "[";
      for (std::size_t k = 0; k < list.size(); ++k) {
        if (k) out += ',';
        out += list[k];
      }
      return out + "]";
    }
  }
  return "";
}

// The match is exact. RegisterFlag stores a-b under a_b, so looking up a-b finds nothing.
FlagInfo* FlagRegistry::Find(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const FlagInfo* FlagRegistry::Find(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

FlagInfo& FlagRegistry::Add(std::string name, FlagInfo info) {
  return flags_.insert_or_assign(std::move(name), std::move(info)).first->second;
}

std::string FlagNames(std::string_view name) {
  std::string under = Underscored(name);
  std::string out = "--" + under;
  // "a-b" yields "--a_b,--a-b", while "port" has no second spelling and yields just "--port".
  std::string hyphen = under;
  std::replace(hyphen.begin(), hyphen.end(), '_', '-');
  if (hyphen != under) out += ",--" + hyphen;
  return out;
}

void UseUnderscoreFlagHelp(CLI::App& cmd) {
  if (!std::dynamic_pointer_cast<FlagHelpFormatter>(cmd.get_formatter()))
    cmd.formatter(std::make_shared<FlagHelpFormatter>());
}

// Asks this command's own option rather than the shared storage, so a default or another command's
// value does not count. A flag cmd lacks reads as not given.
bool FlagChanged(const CLI::App& cmd, std::string_view name) {
  const CLI::Option* opt = cmd.get_option_no_throw("--" + Underscored(name));
  return opt != nullptr && opt->count() > 0;
}

Result<void> RegisterFlag(CLI::App& cmd, FlagRegistry& registry, const FlagSpec& spec) {
  const std::string name = Underscored(spec.name);
  std::string default_text;
  // Only kInt and kString use spec.def; the other kinds start at false, 0 or an empty list
  // whatever it says.
  switch (spec.kind) {
    case FlagKind::kBool:
      default_text = "false";
      break;
    case FlagKind::kInt:
      default_text = std::to_string(DefaultInt(spec.def));
      break;
    case FlagKind::kInt64:
      default_text = "0";
      break;
    case FlagKind::kString:
      default_text = spec.def;
      break;
    case FlagKind::kStringList:
      default_text = "[]";
      break;
  }

  FlagInfo* info = registry.Find(name);
  // Checked before the storage is touched: commands sharing a name must bind the same member, or
  // readers going by kind would look at the wrong one.
  if (info && info->kind != spec.kind)
    return Fail(fmt::format("flag {} is already registered with a different kind", name));
  if (!info) info = &registry.Add(name, FlagInfo{spec.kind, std::make_shared<FlagStorage>(), default_text, {}});

  // A later registration (another command) starts again from the default.
  FlagStorage& st = *info->storage;
  st.kind = spec.kind;
  st.b = false;
  st.i = spec.kind == FlagKind::kInt ? DefaultInt(spec.def) : 0;
  st.i64 = 0;
  st.s = spec.kind == FlagKind::kString ? spec.def : std::string();
  st.list.clear();

  std::string help = spec.help;
  if (!spec.options.empty()) help += " [" + spec.options + "]";

  // CLI11 throws on an invalid name or one cmd already has; callers get a failed Result instead.
  try {
    const std::string names = FlagNames(name);
    CLI::Option* opt = nullptr;
    switch (spec.kind) {
      case FlagKind::kBool:
        opt = cmd.add_flag(names, st.b, help);
        break;
      case FlagKind::kInt:
        opt = cmd.add_option(names, st.i, help)->default_str(default_text);
        break;
      case FlagKind::kInt64:
        opt = cmd.add_option(names, st.i64, help)->default_str(default_text);
        break;
      case FlagKind::kString:
        opt = cmd.add_option(names, st.s, help);
        if (!default_text.empty()) opt->default_str(default_text);
        break;
      case FlagKind::kStringList:
        // One value per occurrence, split at commas; occurrences add up.
        opt = cmd.add_option(names, st.list, help)->delimiter(',')->allow_extra_args(false);
        break;
    }
    // A flag given twice takes its last value (a wrapper script may add a
    // flag the stored command line already has); lists keep adding up.
    if (spec.kind != FlagKind::kStringList) opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // An empty group hides an option from CLI11's help but leaves it parseable.
    if (spec.internal && !ShowInternalFlags()) opt->group("");
  } catch (const CLI::Error& e) {
    return Fail(fmt::format("failed to register flag {}: {}", name, e.what()));
  }
  // Records the choices only; no validator is attached, so parsing accepts other values too.
  if (!spec.options.empty()) info->annotations["enum"] = SplitOptions(spec.options);
  return {};
}

}  // namespace norvane::agent
