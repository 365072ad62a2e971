// The write-ahead log of a server with a data directory: one file "wal.log" of JSON lines, each
// write of the store appended as a group of records closed by a commit record and flushed to
// disk (fdatasync) before the write is answered. Opening replays every committed group; a torn
// or uncommitted tail left by a crash is dropped. Compact() rewrites the log as the records of
// the current state (write to a temporary file, flush, rename).
//
// Thread-safety: not thread-safe; the store calls it under its own lock.
#ifndef QUARNDB_SERVER_WAL_H_
#define QUARNDB_SERVER_WAL_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quarndb::server {

class Wal {
 public:
  Wal() = default;
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  // Creates `dir` when missing, replays its log by calling `apply` once per record of every
  // committed group, in order, and opens the log for appending. An error of `apply` or a
  // malformed committed record stops the replay with an error naming the line.
  [[nodiscard]] util::Error Open(const std::string& dir,
                                 const std::function<util::Error(std::string_view)>& apply);

  // Appends `records` (each one JSON object without new lines) and a commit record, then
  // flushes. Does nothing when the log is not open.
  [[nodiscard]] util::Error Append(const std::vector<std::string>& records);

  // Replaces the log by the records that `emit` produces (it calls its argument once per
  // record); they form one committed group.
  [[nodiscard]] util::Error Compact(
      const std::function<void(const std::function<void(const std::string&)>&)>& emit);

  bool is_open() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_WAL_H_
