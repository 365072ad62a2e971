// The manifest of a backup directory, "manifest.json": which server the backup came from, when
// it started and ended, and for every complete archive its file name, size and SHA-256. It is
// rewritten (durably, whole) each time an archive is complete, so after a crash it lists
// exactly the archives that were finished; "ended" is null until the backup is over. A backup
// that ended without some of the databases it was asked for lists them under "failed": it
// ended, but it is not complete.
//
// Thread-safety: plain values and functions without state.
#ifndef QUARNDB_CLI_MANIFEST_H_
#define QUARNDB_CLI_MANIFEST_H_

#include <cstdint>
#include <string>
#include <vector>

#include <quarndb/util/result.h>

namespace quarndb::cli {

inline constexpr char kManifestName[] = "manifest.json";

struct ManifestEntry {
  std::string db;      // database name
  std::string file;    // archive file name inside the backup directory
  int64_t size = 0;    // bytes
  std::string sha256;  // lower-case hexadecimal
};

struct Manifest {
  std::string addr;               // the server's address
  std::string serverVersion;      // as its handshake reported it
  std::string dataLayoutVersion;  // likewise
  std::string started;            // RFC 3339, UTC
  std::string ended;              // RFC 3339, UTC; empty while the backup runs
  std::vector<ManifestEntry> databases;
  std::vector<std::string> failed;  // databases asked for and not backed up

  // Whether the backup ended with every database it was asked for.
  bool complete() const { return !ended.empty() && failed.empty(); }

  // The entry whose file is `file`, or null.
  const ManifestEntry* Find(const std::string& file) const;
};

// The manifest as indented JSON text.
std::string ManifestJSON(const Manifest& m);

// Reads and checks the manifest at `path`. Errors name the path and what is wrong (not JSON,
// a missing member, a file name that is not a plain name, a malformed SHA-256).
[[nodiscard]] util::Result<Manifest> ReadManifest(const std::string& path);

// Checks the manifest text `text`, as ReadManifest; errors name it `path`.
[[nodiscard]] util::Result<Manifest> ParseManifest(const std::string& text,
                                                   const std::string& path);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_MANIFEST_H_
