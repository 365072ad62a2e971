// Checking backup archives before they are trusted: against the manifest of their directory
// (size and SHA-256) and by reading them whole (see CheckArchive). Used by verify and, before
// it sends anything, by restore.
//
// Thread-safety: functions without state.
#ifndef QUARNDB_CLI_VERIFY_H_
#define QUARNDB_CLI_VERIFY_H_

#include <optional>
#include <string>

#include "cli/archive.h"
#include "cli/manifest.h"
#include <quarndb/util/result.h>

namespace quarndb::cli {

// Checks the archive at `path`: first its size and SHA-256 against `entry` when there is one,
// then its contents. The error says what is wrong.
[[nodiscard]] util::Result<ArchiveContents> VerifyArchive(const std::string& path,
                                                          const ManifestEntry* entry);

// The manifest in the directory of the archive `path`, when there is one. Errors: a manifest
// that exists but cannot be read.
[[nodiscard]] util::Result<std::optional<Manifest>> ManifestBeside(const std::string& path);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_VERIFY_H_
