// Database and collection names as the server accepts them: the rule of util::NameFault
// (util/archivenames.h), which backups and restores share. A name becomes an archive entry name
// in backups, a key of the write-ahead log and part of log lines, so it must be safe in all
// three: valid UTF-8, not empty, not "." or "..", and without "/", "\" or control characters.
//
// Thread-safety: stateless.
#ifndef QUARNDB_SERVER_STORAGE_NAMES_H_
#define QUARNDB_SERVER_STORAGE_NAMES_H_

#include <string>
#include <string_view>

#include <quarndb/util/error.h>

namespace quarndb::server {

// Null when `name` is a valid database or collection name; otherwise an INVALID_ARGUMENT
// status error naming `what` ("database", "collection") and the fault, with the name quoted.
[[nodiscard]] util::Error CheckName(std::string_view what, std::string_view name);

// Null when `name` may name a lock of a shield: a collection name, or a collection name, "_"
// and any document identifier Set accepts ("/" and "\" included). Otherwise an
// INVALID_ARGUMENT status error: the name is empty or not valid UTF-8.
[[nodiscard]] util::Error CheckLockName(std::string_view name);

// `name` as a quoted JSON string, control characters escaped: safe to put in a log line.
std::string QuoteName(std::string_view name);

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_STORAGE_NAMES_H_
