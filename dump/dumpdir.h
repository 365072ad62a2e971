// The dump directory as one run of the dump tool uses it. Everything a run writes stays inside
// the directory, which itself is never renamed, replaced or removed: it keeps its owner, mode,
// ACLs and inode, and a mount point, a bind mount, an overlay directory or a symbolic link to a
// directory all work as a plain directory does. The run needs write access to it and nothing
// else.
//
// Each archive streams into a temporary file of its own inside the directory and replaces
// "<db>.zip" in one rename once its backup has completed and the file is flushed. So after any
// failure or crash every "<db>.zip" is a complete archive: this run's where its backup
// completed, else the one an earlier run left. A run needs room for one archive beyond the
// previous dump.
//
// A run holds an exclusive lock on the directory for its whole life (flock on the directory
// itself; on a file system that cannot lock a directory, on the file ".quarndb-dump.lock"
// inside it). The kernel releases it when the process ends, however it ends.
//
// Not thread-safe: one DumpDir per run, used from one thread.
#ifndef QUARNDB_DUMP_DUMPDIR_H_
#define QUARNDB_DUMP_DUMPDIR_H_

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace quarndb::dump {

// The lock file, used only where the directory itself cannot be locked; it is left in place.
inline constexpr char kLockFileName[] = ".quarndb-dump.lock";

// True for "<something>.zip": a name an archive of a run can have.
bool IsArchiveName(std::string_view name);

// The temporary name archive `name` streams into: ".quarndb-dump-<name>.tmp", which no archive
// can have.
std::string TempNameOf(std::string_view name);

// The error code of Lock when another run holds the lock.
inline constexpr int kLockBusy = EWOULDBLOCK;
// True for the error of Lock when another run holds the lock.
bool IsLockBusy(const util::Error& err);

class DumpDir {
 public:
  // Receives the archive one chunk at a time.
  using Sink = std::function<util::Error(std::string_view chunk)>;
  // Streams a whole archive into the sink it is given.
  using Producer = std::function<util::Error(const Sink& sink)>;

  // Opens the directory `path` (a symbolic link to a directory is followed) and takes the run's
  // lock without waiting. When another run holds it, fails with code kLockBusy and the message
  // "Another run of quarndb-dump (pid N) is writing into <path>" (the pid when it can be found).
  [[nodiscard]] static util::Result<DumpDir> Lock(const std::string& path);

  DumpDir(DumpDir&& other) noexcept;
  DumpDir& operator=(DumpDir&& other) = delete;
  DumpDir(const DumpDir&) = delete;
  DumpDir& operator=(const DumpDir&) = delete;
  ~DumpDir();  // closes the directory, which releases the lock

  // Removes the temporary files an interrupted run left. Returns the names of the entries that
  // no run writes (anything but archives, temporary files and the lock file), which stay as
  // they are, sorted.
  [[nodiscard]] util::Result<std::vector<std::string>> Tidy();

  // Writes archive `name` with `produce`: into its temporary file, flushed, then renamed over
  // `name` and the directory flushed. The new archive keeps the owner, group and permission
  // bits of the one it replaces where the process may set them. On any failure the temporary
  // file is removed and `name` stays as it was. A name that is not a file name (empty, with
  // "/" or NUL) fails before anything is written.
  [[nodiscard]] util::Error Put(const std::string& name, const Producer& produce);

  // Removes the archives (regular files with archive names) that Put did not write during
  // this object's life, then flushes the directory: after a run whose every backup succeeded,
  // the directory holds exactly that run's archives besides foreign entries.
  [[nodiscard]] util::Error RemoveOthers();

 private:
  DumpDir(int fd, int lockFd, std::string path)
      : fd_(fd), lockFd_(lockFd), path_(std::move(path)) {}
  std::string Show(std::string_view name) const;  // the entry's path as messages name it
  util::Result<std::vector<std::string>> Names() const;

  int fd_ = -1;      // the directory, opened read-only
  int lockFd_ = -1;  // the lock file where the directory could not be locked, else -1
  std::string path_;
  std::set<std::string> written_;  // archives Put has written
};

}  // namespace quarndb::dump

#endif  // QUARNDB_DUMP_DUMPDIR_H_
