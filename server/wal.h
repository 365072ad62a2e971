// The write-ahead log of a server with a data directory: one file "wal.log" that starts with the
// header "QDBWAL" + a format version byte + "\n", followed by frames. A frame is one write of the
// store: an 8-byte little-endian payload length, a 4-byte little-endian CRC-32 (zlib's) of the
// length bytes and the payload, then the payload: the write's records (JSON objects without new
// lines) joined by "\n". A frame is flushed to disk (fdatasync) before the write is answered.
//
// A failed or short append (a full disk) is cut back to the end of the last good frame, so a
// write reported as failed never comes back at the next start. Replay applies every good frame
// in order and stops at a torn tail (a last frame cut short or with a bad CRC, or a tail of zero
// bytes, as a crash mid-append leaves it), which is reported and cut off. A bad frame followed
// by other data is damage, not a torn tail: opening then fails rather than silently dropping
// the writes after it.
//
// Logs of the first format (JSON lines, each write's records closed by {"c":1}) are still read;
// the store rewrites them in the current format at once (see Store::Open).
//
// Thread-safety: not thread-safe; the store calls it from one writer at a time.
#ifndef QUARNDB_SERVER_WAL_H_
#define QUARNDB_SERVER_WAL_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"
#include <quarndb/util/result.h>

namespace quarndb::server {

// What a replay found.
struct WalReplay {
  uint64_t writes = 0;         // frames (committed writes) applied
  uint64_t good_bytes = 0;     // length of the log up to the end of the last good frame
  uint64_t dropped_bytes = 0;  // bytes of a torn tail that were cut off (0: none)
  bool legacy = false;         // the log was in the first (JSON lines) format
};

class Wal {
 public:
  // Calls write(2), or a stand-in with the same contract (tests use one to simulate a full
  // disk).
  using WriteFn = std::function<ssize_t(int fd, const void* buf, size_t n)>;
  // Called once per record, in order.
  using ApplyFn = std::function<util::Error(std::string_view record)>;
  // Called by Compact's emitter once per record.
  using EmitFn = std::function<void(const std::function<void(const std::string&)>&)>;

  explicit Wal(WriteFn write = {});
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  // Replays the log held in `bytes` (the whole content of a log file, named `name` in errors)
  // by calling `apply` on each record of every good frame. Errors: an unknown header or format
  // version, a damaged frame that is not the tail, a record that `apply` refuses (the error
  // names the frame's offset). Needs no file: the fuzzer and the tests call it on a buffer.
  [[nodiscard]] static util::Result<WalReplay> Replay(std::string_view bytes,
                                                      const std::string& name,
                                                      const ApplyFn& apply);

  // Creates `dir` when missing, replays its log (see Replay), cuts off a torn tail and opens
  // the log for appending. A legacy log is read but not appended to: Compact() must run first.
  [[nodiscard]] util::Result<WalReplay> Open(const std::string& dir, const ApplyFn& apply);

  // Appends `records` as one frame and flushes it. On any failure the log is cut back to where
  // it was and the error is returned: the write must then not be applied. When even that cut
  // fails, the log refuses every later append. Does nothing when the log is not open.
  [[nodiscard]] util::Error Append(const std::vector<std::string>& records);

  // Replaces the log by the records that `emit` produces (write to a temporary file, flush,
  // rename, flush the directory).
  [[nodiscard]] util::Error Compact(const EmitFn& emit);

  bool is_open() const { return file_.is_open(); }
  // Bytes in the log file.
  uint64_t size() const { return size_; }

 private:
  // Writes all of `data` to `file` through write_.
  util::Error WriteAll(util::File& file, std::string_view data);

  WriteFn write_;
  std::string dir_;
  std::string path_;
  util::File file_;  // the log, open for appending; closed until Open succeeds
  uint64_t size_ = 0;
  bool legacy_ = false;  // opened on a legacy log: no appends until Compact()
  util::Error broken_;   // set when a failed append could not be cut back
};

// Encodes one frame holding `payload` (exposed for tests and the fuzzer's seeds).
std::string WalFrame(std::string_view payload);
// The header of a log of the current format.
std::string_view WalHeader();

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_WAL_H_
