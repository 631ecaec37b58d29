#pragma once
// The file jobs the agent serves when it is given no other list.

#include <vector>

#include "file-operations/client.hpp"

namespace norvane::files {

// list, metadata, mkdir, delete, rmdir_r, move_file, copy_file (unbound).
std::vector<FileJobPtr> DefaultJobs();

}  // namespace norvane::files
