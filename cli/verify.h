// Checking backup archives before they are trusted: against the manifest of their backup
// (size and SHA-256) and by reading them whole (see CheckArchive). Used by verify and, before
// it sends anything, by restore. Archives and manifests are read through a Storage, so a
// directory and a bucket are checked alike.
//
// Thread-safety: functions without state.
#ifndef QUARNDB_CLI_VERIFY_H_
#define QUARNDB_CLI_VERIFY_H_

#include <optional>
#include <string>

#include "cli/archive.h"
#include "cli/manifest.h"
#include "cli/storage.h"
#include <quarndb/util/result.h>

namespace quarndb::cli {

// Checks the archive `name` of `storage`: first its size and SHA-256 against `entry` when there
// is one, then its contents. The error says what is wrong.
[[nodiscard]] util::Result<ArchiveContents> VerifyArchive(Storage& storage, const std::string& name,
                                                          const ManifestEntry* entry);

// The manifest of `storage`, when there is one. Errors: a manifest that exists but cannot be
// read.
[[nodiscard]] util::Result<std::optional<Manifest>> ManifestOf(Storage& storage);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_VERIFY_H_
