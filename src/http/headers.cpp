/*
 * Implements header lookup and editing as linear scans over one ordered list, with names compared
 * by EqualFold. Get, Find and Values hand out views or pointers into that list, so they must not
 * be kept across a change to it.
 */
#include "http/headers.hpp"

namespace norvane::http {

namespace {
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool IsSpace(char c) { return c == ' ' || c == '\t'; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Compares whole items, so "Up" does not match "Upgrade". In "keep-alive, Upgrade" the comma is at
// 10; 11 characters are dropped, and the space before "Upgrade" is trimmed.
bool HeaderListHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && IsSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsSpace(item.back())) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// An absent header and one with an empty value look alike here; Find tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? std::string_view(*v) : std::string_view();
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return &f.second;
  return nullptr;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

// The first match keeps its place and its spelling and takes the new value; later matches are
// erased. Without a match the field goes to the end.
void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (EqualFold(it->first, name)) {
      if (!placed) {
        it->second.assign(value);
        placed = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace norvane::http
