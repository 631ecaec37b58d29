#pragma once
// Directory entries as a listing walks them: the name and kind come from the
// directory read; the full information is read only when asked for.

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "utils/error.hpp"
#include "utils/time.hpp"

namespace norvane::files {

// What a directory entry's information holds (its name is the entry's).
struct FileInfo {
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // st_mode: kind and permission bits
  utils::TimePoint mod_time{};

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

class DirEntry {
 public:
  virtual ~DirEntry() = default;
  virtual std::string_view Name() const = 0;
  virtual bool IsDir() const = 0;
  // The kind bits of st_mode (S_IFDIR, S_IFLNK, ...).
  virtual std::uint32_t Type() const = 0;
  virtual utils::Result<FileInfo> Info() const = 0;
};

}  // namespace norvane::files
