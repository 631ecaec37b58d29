#include "file-operations/file.hpp"

namespace norvane::files {

bj::value File::ToJSON() const { return ToJSON(bj::storage_ptr()); }

bj::value File::ToJSON(bj::storage_ptr sp) const {
  bj::object o(sp);
  o.reserve(5);
  o.emplace("name", bj::string_view(name));
  o.emplace("type", bj::string_view(type));
  if (size) o.emplace("size", *size);
  else o.emplace("size", nullptr);
  if (modified_at) o.emplace("modified_at", bj::string_view(utils::FormatRFC3339NanoUTC(*modified_at)));
  else o.emplace("modified_at", nullptr);
  o.emplace("read_only", read_only);
  return bj::value(std::move(o));
}

bj::value Files::ToJSON() const { return ToJSON(bj::storage_ptr()); }

bj::value Files::ToJSON(bj::storage_ptr sp) const {
  if (!items) return bj::value(nullptr, sp);
  bj::array a(sp);
  a.reserve(items->size());
  for (const auto& f : *items) a.push_back(f.ToJSON(sp));
  return bj::value(std::move(a));
}

}  // namespace norvane::files
