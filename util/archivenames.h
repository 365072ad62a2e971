// Names of databases and collections, and of the backup archive entries that hold collections.
// One rule for everyone who reads or writes them (the server's requests, its backups and
// restores, the operator's verify), so that an archive one of them accepts is accepted by all.
//
// A name becomes an archive entry name, a key of the write-ahead log and part of log lines, so
// it must be safe in all three: valid UTF-8, not empty, not "." or "..", and without "/", "\"
// or control characters (bytes below 0x20 and 0x7F, NUL included).
//
// An archive holds one entry "<collection>.jsonl" per collection, and nothing else: no
// directories, no other files.
//
// Thread-safety: stateless.
#ifndef QUARNDB_UTIL_ARCHIVENAMES_H_
#define QUARNDB_UTIL_ARCHIVENAMES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quarndb/util/result.h>

namespace quarndb::util {

// The suffix of the archive entry of a collection.
inline constexpr std::string_view kArchiveEntrySuffix = ".jsonl";

// Why `name` cannot name a database or collection ("is not valid UTF-8", ...); empty when it
// can.
std::string NameFault(std::string_view name);

// The collection held by the archive entry named `entry` (its bytes as stored in the archive).
// Errors name the entry (quoted by ShowName) and the fault: an unsafe name, one that is not
// "<collection>.jsonl", or a collection name that NameFault refuses.
[[nodiscard]] Result<std::string> EntryCollection(std::string_view entry);

// `name` quoted for a message: quotes, backslashes, control characters and bytes that are not
// valid UTF-8 as \xHH, so two different names never look alike.
std::string ShowName(std::string_view name);

// The entry names of the zip archive `zip` exactly as its central directory stores them
// (libzip hands names out as C strings, NUL bytes turned into spaces). Empty when no central
// directory is found; the archive is then left to the zip reader to refuse. `zip` may also be
// only the archive's last bytes, from offset `base` on, as long as they hold the whole central
// directory (see ZipDirectoryStart).
std::vector<std::string_view> ZipEntryNames(std::string_view zip, uint64_t base = 0);

// The offset from which the archive must be read for ZipEntryNames to see its whole central
// directory, learnt from its last bytes `tail` (from offset `base` on, holding at least its end
// record): `base` or less. Returns `base` when no end record is found.
uint64_t ZipDirectoryStart(std::string_view tail, uint64_t base);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_ARCHIVENAMES_H_
