// The server's log: one line per event, "<RFC 3339 time> <LEVEL> <text>", written to a stream
// below a level filter.
//
// Thread-safety: safe for concurrent use; lines from several threads never interleave.
#ifndef QUARNDB_SERVER_LOGGER_H_
#define QUARNDB_SERVER_LOGGER_H_

#include <ostream>
#include <string_view>

#include "server/server.h"
#include <quarndb/util/threadsafety.h>

namespace quarndb::server {

class Logger {
 public:
  // Lines go to `out`, which must outlive the logger.
  Logger(LogLevel level, std::ostream* out) : level_(level), out_(out) {}
  // Whether a line at level `l` would be written.
  bool Enabled(LogLevel l) const { return l >= level_ && level_ != LogLevel::kOff; }
  // Writes `line` at level `l` and flushes the stream; nothing when the level is filtered out.
  void Log(LogLevel l, std::string_view line);

 private:
  const LogLevel level_;
  std::ostream* const out_;
  util::Mutex mu_;  // one line at a time on out_
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_LOGGER_H_
