// Backup archives on disk: their digests, the check of their contents, and durable renames.
// An archive is a zip file with one entry "<collection>.jsonl" per collection, holding the
// collection's document envelopes one per line.
//
// Thread-safety: the functions keep no state; call them from any thread.
#ifndef QUARNDB_CLI_ARCHIVE_H_
#define QUARNDB_CLI_ARCHIVE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/archivenames.h"
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace quarndb::cli {

// The suffix of an archive entry holding a collection.
inline constexpr std::string_view kEntrySuffix = util::kArchiveEntrySuffix;

// The size of a file and its SHA-256 in lower-case hexadecimal.
struct FileDigest {
  int64_t size = 0;
  std::string sha256;
};

// Reads the file at `path` once and returns its digest. With `sync` the file's data is also
// flushed to disk before returning. Errors name the path.
[[nodiscard]] util::Result<FileDigest> DigestFile(const std::string& path, bool sync);

// What a sound archive holds.
struct ArchiveContents {
  std::vector<std::string> collections;  // in the archive's order
  int64_t documents = 0;
};

// Opens the archive at `path` and reads every entry: the zip structure must be consistent,
// every entry's CRC must match, every entry must be named "<collection>.jsonl" by the rule the
// server's restore applies (util::EntryCollection: no directories, names valid UTF-8), and every
// non-empty line must be a document envelope (an object with "meta" holding a "ts" time and a
// "doc" object with an "_id"). The error names the entry and line of the first fault.
[[nodiscard]] util::Result<ArchiveContents> CheckArchive(const std::string& path);

class ObjectReader;

// The same check of an archive read through `reader` (see storage.h): its end first, then its
// entries in order, in large ranged reads.
[[nodiscard]] util::Result<ArchiveContents> CheckArchive(ObjectReader& reader);

// Renames `from` to `to` and flushes the directory holding them, so the new name survives a
// crash. Errors name the paths.
[[nodiscard]] util::Error RenameDurably(const std::string& from, const std::string& to);

// Writes `data` to `path` + ".part", flushes it, and renames it to `path` durably: a reader
// sees the old file or the whole new one, never a part.
[[nodiscard]] util::Error WriteFileDurably(const std::string& path, std::string_view data);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_ARCHIVE_H_
