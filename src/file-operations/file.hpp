#pragma once
// One entry of a listing, or the answer of a metadata query.

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/time.hpp"

namespace norvane::files {

namespace bj = boost::json;

inline constexpr std::string_view kTypeFile = "file";
inline constexpr std::string_view kTypeFolder = "folder";

struct File {
  std::string name;  // relative to the client root
  std::string type;  // "file" or "folder"
  std::optional<std::int64_t> size;  // absent for folders
  std::optional<utils::TimePoint> modified_at;
  bool read_only = false;

  bool IsDir() const { return type == kTypeFolder; }
  const std::string& Path() const { return name; }

  // {"name", "type", "size", "modified_at", "read_only"}; size and
  // modified_at null when absent, the time in UTC ending in "Z".
  bj::value ToJSON() const;
  // The same into a value using the given storage (large listings).
  bj::value ToJSON(bj::storage_ptr sp) const;
  // Appends the text utils::json::Serialize(ToJSON()) would give.
  void AppendJSON(std::string& out) const;
};

// An ordered list of entries; serialises as null while it was never filled.
struct Files {
  std::optional<std::vector<File>> items;

  Files() = default;
  explicit Files(std::vector<File> v) : items(std::move(v)) {}

  bool Filled() const { return items.has_value(); }
  std::size_t size() const { return items ? items->size() : 0; }
  const File& operator[](std::size_t i) const { return (*items)[i]; }

  bj::value ToJSON() const;
  bj::value ToJSON(bj::storage_ptr sp) const;
  // Appends the text utils::json::Serialize(ToJSON()) would give.
  void AppendJSON(std::string& out) const;
};

// A modification time as File writes it: RFC 3339 in UTC, "Z", fractional
// seconds without trailing zeros.
std::string FormatModifiedAt(utils::TimePoint t);

}  // namespace norvane::files
