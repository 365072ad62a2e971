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

#include "cli/age.h"
#include "cli/archive.h"
#include "cli/manifest.h"
#include "cli/storage.h"
#include <quarndb/util/result.h>

namespace quarndb::cli {

// Whether the archive `name` is stored encrypted ("<db>.zip.age").
bool IsEncryptedArchive(const std::string& name);

// Checks the size and SHA-256 of the object read by `r` against `entry`.
[[nodiscard]] util::Error VerifyDigest(ObjectReader& r, const ManifestEntry& entry);

// Checks the archive `name` of `storage`: first its size and SHA-256 against `entry` when there
// is one, then its contents. An encrypted archive is opened with `identities` and every chunk
// of it authenticated before its contents are read. The error says what is wrong.
[[nodiscard]] util::Result<ArchiveContents> VerifyArchive(
    Storage& storage, const std::string& name, const ManifestEntry* entry,
    const std::vector<age::Identity>& identities = {});

// An archive opened once and checked whole: `contents` reads the very object that was checked
// (for an encrypted archive, the plaintext of the header that was authenticated, every chunk of
// which authenticates again as it is read), `sha256` is what its contents were when checked.
struct CheckedArchive {
  std::unique_ptr<ObjectReader> contents;
  ArchiveContents summary;
  std::string sha256;
};

// Opens the archive `name` of `storage` once and checks it as VerifyArchive does, keeping it
// open for what follows (restore sends what it checked, never a second opening of the name).
[[nodiscard]] util::Result<CheckedArchive> OpenCheckedArchive(
    Storage& storage, const std::string& name, const ManifestEntry* entry,
    const std::vector<age::Identity>& identities);

// Opens the archive `name` of `storage` for reading its contents: decrypted with `identities`
// when it is encrypted.
[[nodiscard]] util::Result<std::unique_ptr<ObjectReader>> OpenArchive(
    Storage& storage, const std::string& name, const std::vector<age::Identity>& identities);

// "<name>: <message>", once: `message` as it is when it already starts with `name`.
std::string Named(const std::string& name, const std::string& message);

// The manifest of `storage`, when there is one. Errors: a manifest that exists but cannot be
// read.
[[nodiscard]] util::Result<std::optional<Manifest>> ManifestOf(Storage& storage);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_VERIFY_H_
