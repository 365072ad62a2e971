// The write-ahead log of a server with a data directory: one file "wal.log" that starts with the
// header "QDBWAL" + a format version byte + "\n", followed by frames. A frame is one flush of the
// store (the writes of one group commit):
//
//   payload length   8 bytes, little-endian
//   payload CRC-32   4 bytes, little-endian (zlib's CRC-32 of the payload)
//   head CRC-32      4 bytes, little-endian (of the 12 bytes before it)
//   payload          the records (JSON objects without new lines) joined by "\n"
//
// A frame is flushed to disk (fdatasync) before any write in it is answered.
//
// Because the length carries a checksum of its own, damage is never mistaken for a torn tail.
// Replay applies every good frame in order. Only the end of the file may be torn, as a crash
// mid-append leaves it (the sectors written since the last flush reach the disk in any subset,
// the others read as zeros): a frame head or payload cut short by the end of the file, a last
// frame with a bad payload CRC where a whole sector of it reads as zeros (a sector that never
// reached the disk; a payload of JSON text holds no zero byte) and nothing but zeros after it,
// a partial head followed only by zeros, a head whose sector was lost with no whole frame
// anywhere after it, or zeros where the file was extended. That tail is first copied to a side
// file beside the log ("wal.log.torn-at-<offset>", flushed; a side file already holding the same
// bytes is used again), then cut off. Anything else that does not check out (a bad head, a bad
// payload with data after it, a bad payload with no lost sector: a flipped bit in written data)
// is damage: opening fails, naming the offset and the bytes that would be lost, and leaves the
// log as it is, rather than silently dropping acknowledged writes. The data directory is held
// with a lock file ("LOCK", flock) from Open until the log is destroyed, so two servers never
// share it. Its files are regular files: a symbolic link, directory or other kind of file where
// one of them belongs refuses the start (the directory itself may be a link).
//
// A failed or short append (a full disk) is cut back to the end of the last good frame, so a
// write reported as failed never comes back at the next start. A failed flush may have left
// anything on the disk, and the kernel may report as written pages it dropped: the write's
// outcome is unknown (a status error of code UNKNOWN says so), and the log refuses every later
// append and rewrite until it is opened again, when what the disk holds decides.
//
// Opened read-only, the log takes a shared lock on an existing "LOCK" (no file is created or
// written), replays what is there, leaves a torn tail where it is, and refuses every append
// (FAILED_PRECONDITION).
//
// Logs of older formats (version 2, whose frames have one CRC over length and payload, and the
// JSON-lines log, each write's records closed by {"c":1}) are still read, as strictly: in
// version 2 a length that runs past the end of the file is a torn tail only when no whole frame
// follows and the frame does not check out with the length that remains; in the JSON-lines log
// every whole line must be a JSON object. They are not appended to: Compact writes the log in
// the current format beside them and keeps the old file under a name of its own
// ("wal.log.format<N>.old", see kept_old()).
//
// Every file operation goes through an Env (server/storage/env.h), so tests can cut the power or
// fail a chosen write or flush.
//
// Thread-safety: not thread-safe; the store calls it from one writer at a time.
#ifndef QUARNDB_SERVER_STORAGE_WAL_H_
#define QUARNDB_SERVER_STORAGE_WAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/storage/env.h"
#include <quarndb/util/result.h>

namespace quarndb::server {

// What a replay found.
struct WalReplay {
  uint64_t writes = 0;         // frames (flushes of committed writes) applied
  uint64_t good_bytes = 0;     // length of the log up to the end of the last good frame
  uint64_t dropped_bytes = 0;  // bytes of a torn tail that were cut off (0: none)
  int format = 0;              // format version read (1: JSON lines); 0: a new or empty log
  std::string kept_as;         // the side file holding the dropped bytes, when any
  std::string keep_error;      // why they could not be kept aside (then nothing was cut)
  bool removed_tmp = false;    // a rewrite left unfinished (wal.log.tmp) was removed
};

// The records of one frame, laid out in place: room for the frame's head, then the records
// joined by "\n". Records are written straight into it, so a write's text is copied once.
class WalFrameBuffer {
 public:
  WalFrameBuffer();
  // Starts a new record and returns the buffer to append its text to (no new lines).
  std::string& NewRecord();
  bool empty() const { return records_ == 0; }
  size_t records() const { return records_; }
  size_t payload_size() const { return buf_.size() - kHead; }
  // Where the next record would start; Rewind(mark) drops every record added after it.
  size_t mark() const { return buf_.size(); }
  void Rewind(size_t mark, size_t records);
  // Fills in the head and returns the whole frame; the records stay until Clear().
  std::string_view Seal();
  void Clear();

  static constexpr size_t kHead = 16;

 private:
  std::string buf_;
  size_t records_ = 0;
};

class Wal;

// A rewrite of the log under way: the records of a state are written to a new file beside the
// log while the log goes on taking appends; Wal::FinishRewrite adds the frames appended since
// it began and puts the new file in the log's place. Add may run on another thread than the
// log's, one thread at a time.
class WalRewrite {
 public:
  ~WalRewrite();
  WalRewrite(const WalRewrite&) = delete;
  WalRewrite& operator=(const WalRewrite&) = delete;
  // Adds one record of the state (no new lines). The first error is kept; later adds do nothing.
  void Add(const std::string& record);

 private:
  friend class Wal;
  WalRewrite() = default;
  // Writes the records added since the last frame as one frame.
  void Flush();

  Env* env_ = nullptr;
  std::string path_;
  std::unique_ptr<WritableFile> file_;
  WalFrameBuffer frame_;
  uint64_t written_ = 0;  // bytes written to the new file
  uint64_t from_ = 0;     // size of the log when the state was taken
  util::Error err_;
};

class Wal {
 public:
  // Called once per record, in order.
  using ApplyFn = std::function<util::Error(std::string_view record)>;
  // Called by Compact's emitter once per record.
  using EmitFn = std::function<void(const std::function<void(const std::string&)>&)>;
  // Called during a replay with the offset up to which the bytes were read and applied.
  using ProgressFn = std::function<void(uint64_t)>;

  // File operations go through `env` (the real file system by default), which must outlive
  // the log.
  explicit Wal(Env* env = DefaultEnv());
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  // Replays the log held in `bytes` (the whole content of a log file, named `name` in errors)
  // by calling `apply` on each record of every good frame. Errors: an unknown header or format
  // version, damage that is not the tail, a record that `apply` refuses (the error names the
  // frame's offset). Needs no file: the fuzzer and the tests call it on a buffer.
  [[nodiscard]] static util::Result<WalReplay> Replay(std::string_view bytes,
                                                      const std::string& name, const ApplyFn& apply,
                                                      const ProgressFn& progress = {});

  // Creates `dir` when missing, takes its lock file (an error naming the directory, and the pid
  // of the holder when known, when another server holds it; one saying the directory is
  // read-only on a read-only file system), removes a rewrite left unfinished, replays its log
  // (see Replay), opens the log for appending, keeps a torn tail in a side file and cuts it
  // off. Rewrites nothing. A log of an older format is read but not appended to: Compact() must
  // run first. When the torn tail cannot be kept aside (a full disk), nothing is cut and every
  // append and rewrite is refused (WalReplay::keep_error says why). With `read_only` nothing is
  // created, removed or written (see the class comment); `dir` must exist.
  [[nodiscard]] util::Result<WalReplay> Open(const std::string& dir, const ApplyFn& apply,
                                             bool read_only = false);

  // Appends the records of `frame` as one frame and flushes it. On a failed append the log is
  // cut back to where it was and the error is returned: none of the writes may then be
  // applied; a full disk gives a status error of code RESOURCE_EXHAUSTED, and when the cut
  // itself fails the log refuses every later append. On a failed flush the writes may or may
  // not be on disk: the error is a status error of code UNKNOWN that says so, none of the writes
  // may be applied now, and the log refuses every later append and rewrite until it is opened
  // again. A log opened read-only refuses every append (FAILED_PRECONDITION). Does nothing
  // when the log is not open.
  [[nodiscard]] util::Error Append(WalFrameBuffer& frame);

  // Replaces the log by the records that `emit` produces (write to a temporary file, flush,
  // rename, flush the directory). A failure before the rename leaves the old log in use (the
  // error names the file and the cause); a failure to flush the directory after it makes the
  // log refuse later appends, since the rename may not survive a crash. A log of an older
  // format is first given a second name (kept_old()), so it stays on disk whatever happens.
  [[nodiscard]] util::Error Compact(const EmitFn& emit);

  // The same in steps, so that the records can be written while the log takes appends:
  // BeginRewrite opens the new file, the caller adds the records of the state as of now (as of
  // the log's current end) to it, from any thread, and FinishRewrite (on the log's thread)
  // adds the frames appended meanwhile, flushes it and puts it in the log's place (its errors as
  // Compact's); AbandonRewrite removes it. Only for a log of the current format.
  [[nodiscard]] util::Result<std::unique_ptr<WalRewrite>> BeginRewrite();
  [[nodiscard]] util::Error FinishRewrite(WalRewrite& rewrite);
  void AbandonRewrite(WalRewrite& rewrite);

  bool is_open() const { return open_; }
  bool read_only() const { return read_only_; }
  // Whether a rewrite may run: the log is open for appending, and no failed flush or torn tail
  // that could not be kept aside holds it as it is.
  bool can_rewrite() const { return file_ != nullptr && !unknown_ && !tail_unkept_; }
  // Whether the log is of an older format, which Compact must rewrite before any append.
  bool needs_upgrade() const { return old_format_; }
  // The name the last Compact kept a log of an older format under ("" when it had none).
  const std::string& kept_old() const { return kept_old_; }
  const std::string& path() const { return path_; }
  // Bytes in the log file.
  uint64_t size() const { return size_; }

 private:
  std::string FreeName(const std::string& base);
  // Keeps `bytes` in a side file "<base>" (or "<base>.N"): one that already holds them, else a
  // new one, flushed with the directory; returns its path.
  util::Result<std::string> KeepBytes(std::string_view bytes, const std::string& base);
  // Checks that nothing but a regular file (or nothing) is where the file `name` belongs.
  util::Error CheckRegular(const std::string& name);
  // Takes the directory's lock (shared when read-only), with messages that say why not.
  util::Error TakeLock(const std::string& dir);
  // The error of a failed rewrite, naming the log; remembered when the log must be upgraded.
  util::Error Failed(const util::Error& err);

  Env* env_;
  std::unique_ptr<FileLock> lock_;  // the data directory's lock, held while the log lives
  std::string dir_;
  std::string path_;
  std::unique_ptr<WritableFile> file_;  // the log, open for appending; null until Open succeeds
  bool open_ = false;                   // Open succeeded (read-only logs have no file_)
  bool read_only_ = false;
  uint64_t size_ = 0;
  bool old_format_ = false;  // opened on a log of an older format: no appends until Compact()
  int old_format_version_ = 0;
  bool tail_unkept_ = false;   // a torn tail could not be kept aside: the log stays as it is
  bool unknown_ = false;       // a flush failed: appends and rewrites refused until reopened
  util::Error broken_;         // set when the log's state on disk is unknown: appends refused
  util::Error upgrade_error_;  // why the last rewrite of an older format failed
  std::string kept_old_;
};

// Encodes one frame holding `payload` (exposed for tests and the fuzzer's seeds).
std::string WalFrame(std::string_view payload);
// The header of a log of the current format.
std::string_view WalHeader();

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_STORAGE_WAL_H_
