// File-system helpers of the dump tool.
#ifndef QUARNDB_DUMP_UTIL_H_
#define QUARNDB_DUMP_UTIL_H_

#include <string>
#include <string_view>

#include <quarndb/util/error.h>

namespace quarndb::dump {

// True when `filename` is not empty, its status can be read (symbolic links followed) and it is
// not a directory. Every error of the status query gives false.
bool LocalFileExists(const std::string& filename);

// Removes every entry inside `dir`, recursively, leaving `dir` itself in place. Entries are
// removed in the order the file system lists them; the first failure stops and is returned
// (later entries stay). A path that vanished meanwhile counts as removed.
[[nodiscard]] util::Error RemoveContents(const std::string& dir);

// Creates `path` and any missing parents with permission bits 0777 (before the umask). An
// existing directory is accepted; an existing non-directory fails with "mkdir <path>: not a
// directory".
[[nodiscard]] util::Error MkdirAll(const std::string& path);

// Joins `dir` and `name` with one "/" and cleans the result (repeated slashes, "." and ".."
// elements resolved lexically).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace quarndb::dump

#endif  // QUARNDB_DUMP_UTIL_H_
