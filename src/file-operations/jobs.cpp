/*
 * Builds the default job list, with newly made, default-constructed objects on each call.
 */
#include "file-operations/jobs.hpp"

#include "file-operations/copy-file/copy_file.hpp"
#include "file-operations/delete/delete.hpp"
#include "file-operations/list/list.hpp"
#include "file-operations/metadata/metadata.hpp"
#include "file-operations/mkdir/mkdir.hpp"
#include "file-operations/move-file/move_file.hpp"

namespace norvane::files {

std::vector<FileJobPtr> DefaultJobs() {
  // Seven jobs come from six headers, because the delete header declares both del::Job and
  // del::RmdirRJob.
  return {std::make_shared<list::Job>(),     std::make_shared<metadata::Job>(), std::make_shared<mkdir::Job>(),
          std::make_shared<del::Job>(),      std::make_shared<del::RmdirRJob>(), std::make_shared<movefile::Job>(),
          std::make_shared<copyfile::Job>()};
}

}  // namespace norvane::files
