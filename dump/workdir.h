// Where a run of the dump tool writes its archives before they replace the previous dump: a
// working directory beside the dump directory, on the same file system, swapped in only once
// every backup of the run has succeeded. A failed run thus leaves the previous dump exactly as
// it was, and an interrupted one leaves only the working directory, which the next run removes.
#ifndef QUARNDB_DUMP_WORKDIR_H_
#define QUARNDB_DUMP_WORKDIR_H_

#include <string>

#include <quarndb/util/error.h>

namespace quarndb::dump {

// The two siblings of the dump directory `dumpDir` (its trailing slashes ignored): the working
// directory ("<parent>/.<name>.incomplete") and the place of the previous dump while it is
// being replaced on file systems that cannot exchange two directories at once
// ("<parent>/.<name>.previous").
struct DumpPaths {
  std::string dump;
  std::string work;
  std::string previous;
};
DumpPaths PathsOf(const std::string& dumpDir);

// Puts back a previous dump that an interrupted replacement left aside (no dump directory, but
// the previous one beside it). Called before the dump directory is created.
[[nodiscard]] util::Error RecoverPrevious(const DumpPaths& paths);

// Removes what an earlier run left beside the dump directory and creates an empty working
// directory with the dump directory's permission bits.
[[nodiscard]] util::Error PrepareWorkDir(const DumpPaths& paths);

// Syncs every file of the working directory and the directory itself, then puts the working
// directory in place of the dump directory (one atomic exchange where the file system offers
// it, else two renames), syncs the parent, and removes the previous dump. On an error before
// the exchange the dump directory is unchanged.
[[nodiscard]] util::Error ReplaceDump(const DumpPaths& paths);

// Removes the working directory and everything in it; errors are ignored (the next run tries
// again).
void DiscardWorkDir(const DumpPaths& paths);

}  // namespace quarndb::dump

#endif  // QUARNDB_DUMP_WORKDIR_H_
