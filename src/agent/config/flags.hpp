#pragma once
// Command-line flags from field descriptors (on CLI11).
//
// Every field with a JSON key becomes a flag of that name: booleans, integers
// (the default item read as a number), 64-bit integers, lists of text
// (comma separated, repeatable) and text for everything else. Help is the
// field's help text, followed by " [options]" when it has options. Internal
// fields are hidden from help unless INTERNAL_FLAGS is set, and still
// accepted. Names use "_"; the "-" spelling is accepted as the same flag.
//
// One FlagRegistry is shared by all commands: a name registered on several
// commands shares one storage, so whichever command runs leaves its values
// there for the configuration loader.

#include <CLI/CLI.hpp>

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/error.hpp"
#include "utils/fields.hpp"

namespace norvane::agent {

enum class FlagKind { kBool, kInt, kInt64, kString, kStringList };

// The current value of one flag, shared by every command that has it.
struct FlagStorage {
  FlagKind kind = FlagKind::kString;
  bool b = false;
  int i = 0;
  std::int64_t i64 = 0;
  std::string s;
  std::vector<std::string> list;

  // The value as JSON: bool, number, text or list of text.
  boost::json::value ToJSON() const;
  // The value as text: text as given, "true"/"false", decimal numbers, and
  // lists as their items comma separated inside square brackets.
  std::string Text() const;
};

struct FlagInfo {
  FlagKind kind = FlagKind::kString;
  std::shared_ptr<FlagStorage> storage;
  // The default in text form: "false" for booleans, the number for integers,
  // "[]" for lists, and the default item (maybe empty) for text.
  std::string default_text;
  // Annotations, as shell completion reads them ("enum": the options).
  std::map<std::string, std::vector<std::string>> annotations;
};

class FlagRegistry {
 public:
  FlagInfo* Find(std::string_view name);
  const FlagInfo* Find(std::string_view name) const;
  const std::map<std::string, FlagInfo, std::less<>>& Flags() const { return flags_; }
  FlagInfo& Add(std::string name, FlagInfo info);

 private:
  std::map<std::string, FlagInfo, std::less<>> flags_;
};

// What one field contributes: its flag's name, kind and texts.
struct FlagSpec {
  std::string name;
  FlagKind kind = FlagKind::kString;
  std::string help;
  std::string def;
  std::string options;  // comma separated
  bool internal = false;
};

// Registers one flag on cmd (see the rules at the top).
utils::Result<void> RegisterFlag(CLI::App& cmd, FlagRegistry& registry, const FlagSpec& spec);

// "--a_b,--a-b": the names under which CLI11 accepts a flag, the underscore
// spelling first (it is the one help shows).
std::string FlagNames(std::string_view name);
// Help that lists each flag once, under its underscore spelling. A command
// may carry a subclass of it; UseUnderscoreFlagHelp keeps that one.
class FlagHelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override;
};

// Makes help list each flag once, under its underscore spelling. Registration
// installs it on the command; flags added later should use FlagNames.
void UseUnderscoreFlagHelp(CLI::App& cmd);

// True when the flag was given on cmd's command line.
bool FlagChanged(const CLI::App& cmd, std::string_view name);

template <typename M>
constexpr FlagKind FlagKindOf() {
  if constexpr (std::is_same_v<M, bool>) return FlagKind::kBool;
  else if constexpr (std::is_integral_v<M> && std::is_signed_v<M> && sizeof(M) == 8) return FlagKind::kInt64;
  else if constexpr (std::is_integral_v<M>) return FlagKind::kInt;
  else if constexpr (utils::IsVector<M>::value) return FlagKind::kStringList;
  else return FlagKind::kString;
}

namespace detail {

template <typename M>
struct NestedRecord {
  using type = void;
};
template <utils::Described M>
struct NestedRecord<M> {
  using type = M;
};
template <utils::Described M>
struct NestedRecord<M*> {
  using type = M;
};
template <utils::Described M>
struct NestedRecord<std::shared_ptr<M>> {
  using type = M;
};
template <utils::Described M>
struct NestedRecord<std::unique_ptr<M>> {
  using type = M;
};
template <utils::Described M>
struct NestedRecord<std::optional<M>> {
  using type = M;
};

template <utils::Described T>
utils::Result<void> RegisterRecordFlags(CLI::App& cmd, FlagRegistry& registry);

template <typename M>
utils::Result<void> RegisterNested(CLI::App& cmd, FlagRegistry& registry) {
  using N = typename NestedRecord<M>::type;
  auto r = RegisterRecordFlags<N>(cmd, registry);
  if (!r) return utils::Fail(utils::Join({utils::Error::New("failed to load struct config flags"), r.error()}));
  return {};
}

template <utils::Described T>
utils::Result<void> RegisterRecordFlags(CLI::App& cmd, FlagRegistry& registry) {
  utils::Result<void> res;
  utils::ForEachField<T>([&](const auto& f) {
    if (!res) return;
    if (f.key.empty() || f.key == "-" || f.tags.no_flag) return;
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (!std::is_void_v<typename NestedRecord<M>::type>) {
      res = RegisterNested<M>(cmd, registry);
    } else {
      FlagSpec spec;
      std::string_view name = f.tags.flag.empty() ? f.key : f.tags.flag;
      spec.name = std::string(name.substr(0, name.find(',')));
      spec.kind = FlagKindOf<M>();
      spec.help = std::string(f.tags.help);
      spec.def = std::string(f.tags.def);
      spec.options = std::string(f.tags.options);
      spec.internal = f.tags.internal;
      res = RegisterFlag(cmd, registry, spec);
    }
  });
  return res;
}

}  // namespace detail

// Registers a flag for every field of the record on cmd. A null pointer
// registers nothing.
template <utils::Described T>
utils::Result<void> CommandFlagFromStructTags(const T& /*record*/, CLI::App& cmd, FlagRegistry& registry) {
  auto r = detail::RegisterRecordFlags<T>(cmd, registry);
  UseUnderscoreFlagHelp(cmd);
  return r;
}

template <utils::Described T>
utils::Result<void> CommandFlagFromStructTags(const T* record, CLI::App& cmd, FlagRegistry& registry) {
  if (!record) return {};
  return CommandFlagFromStructTags(*record, cmd, registry);
}

template <typename T>
  requires(!utils::Described<std::remove_cvref_t<T>> && !utils::Described<std::remove_cvref_t<std::remove_pointer_t<T>>>)
utils::Result<void> CommandFlagFromStructTags(const T& /*value*/, CLI::App& /*cmd*/, FlagRegistry& /*registry*/) {
  return utils::Fail("provided value is not a struct or a pointer to a struct");
}

}  // namespace norvane::agent
