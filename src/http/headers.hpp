#pragma once
// HTTP header fields: an ordered list of (name, value) pairs looked up without
// regard to ASCII case. Names keep the spelling they were given, so headers
// such as NORVANE_RPC_JOB_UUID go out exactly as written.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane::http {

// ASCII case-insensitive comparison of header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

// True when the comma-separated list value holds token (case-insensitive),
// as in "Connection: keep-alive, Upgrade".
bool HeaderListHasToken(std::string_view value, std::string_view token);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> init) : fields_(init) {}

  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // The first value of name, or nullptr when absent.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every value of name with this one.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of name.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of name.
  void Del(std::string_view name);

  bool Empty() const { return fields_.empty(); }
  std::size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }
  void Reserve(std::size_t n) { fields_.reserve(n); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace norvane::http
