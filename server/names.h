// Database and collection names as the server accepts them. A name becomes an archive entry
// name in backups, a key of the write-ahead log and part of log lines, so it must be safe in
// all three: not empty, not "." or "..", and without "/", "\" or control characters (bytes
// below 0x20 and 0x7F, NUL included). Every other byte sequence is a valid name.
//
// Thread-safety: stateless.
#ifndef QUARNDB_SERVER_NAMES_H_
#define QUARNDB_SERVER_NAMES_H_

#include <string>
#include <string_view>

#include <quarndb/util/error.h>

namespace quarndb::server {

// Null when `name` is a valid database or collection name; otherwise an INVALID_ARGUMENT
// status error naming `what` ("database", "collection") and the fault, with the name quoted.
[[nodiscard]] util::Error CheckName(std::string_view what, std::string_view name);

// `name` as a quoted JSON string, control characters escaped: safe to put in a log line.
std::string QuoteName(std::string_view name);

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_NAMES_H_
