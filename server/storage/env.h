// The file operations of the store, behind one small interface: the write-ahead log creates,
// appends to, flushes, truncates, renames and reads its files only through an Env, so that a
// test can put an Env of its own underneath and cut the power or fail a chosen write or flush
// (see server/testing/faultenv.h). DefaultEnv() is the real file system.
//
// Errors are system errors naming the operation and the path.
//
// Thread-safety: an Env may be used from several threads; one WritableFile or FileContents
// by one thread at a time.
#ifndef QUARNDB_SERVER_STORAGE_ENV_H_
#define QUARNDB_SERVER_STORAGE_ENV_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <quarndb/util/result.h>

namespace quarndb::server {

// A file open for appending. Closed by the destructor.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the end of the file.
  [[nodiscard]] virtual util::Error Append(std::string_view data) = 0;
  // Flushes the file's data to the disk (what a power cut cannot take back).
  [[nodiscard]] virtual util::Error Sync() = 0;
  // Cuts the file to `size` bytes.
  [[nodiscard]] virtual util::Error Truncate(uint64_t size) = 0;
  virtual const std::string& path() const = 0;
};

// The whole content of a file as it was when read.
class FileContents {
 public:
  virtual ~FileContents() = default;
  virtual std::string_view bytes() const = 0;
  // Tells that the first `upto` bytes will not be read again, so the memory holding them may be
  // given back (they stay readable, at the cost of reading them from the disk again).
  virtual void Release(uint64_t upto) { (void)upto; }
};

// An exclusive lock on a file, held until the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// What a path names, as lstat(2) sees it (a symbolic link is not followed).
enum class FileKind { kMissing, kRegular, kDirectory, kSymlink, kOther };

class Env {
 public:
  virtual ~Env() = default;
  // Creates `dir` and its parents when missing, and flushes the entry of each directory it
  // creates in its parent, so that the directory survives a power cut.
  [[nodiscard]] virtual util::Error CreateDir(const std::string& dir) = 0;
  // Takes an exclusive lock on `path` (created when missing) without waiting, and writes the
  // process id into it. Errors: the lock is held by another owner (a status error of code
  // FAILED_PRECONDITION whose message names the path and, when the system tells it, the pid of
  // the holder), or the file cannot be created (a system error: EROFS on a read-only file
  // system).
  [[nodiscard]] virtual util::Result<std::unique_ptr<FileLock>> LockFile(
      const std::string& path) = 0;
  // Takes a shared lock on `path` without waiting, opening it for reading only and writing
  // nothing: several shared locks go together, an exclusive one excludes them. Null when the
  // file does not exist. Errors: an exclusive lock is held (FAILED_PRECONDITION, as LockFile).
  [[nodiscard]] virtual util::Result<std::unique_ptr<FileLock>> LockFileShared(
      const std::string& path) = 0;
  // Whether `path` names anything (a dangling symbolic link included).
  virtual bool FileExists(const std::string& path) = 0;
  // What `path` names; a symbolic link is not followed.
  virtual FileKind Kind(const std::string& path) = 0;
  // Opens `path` for appending, creating it when missing; `truncate` empties it first. A
  // symbolic link is never followed (ELOOP).
  [[nodiscard]] virtual util::Result<std::unique_ptr<WritableFile>> OpenAppend(
      const std::string& path, bool truncate) = 0;
  [[nodiscard]] virtual util::Result<std::unique_ptr<FileContents>> ReadFile(
      const std::string& path) = 0;
  // Replaces `to` by `from` in one step.
  [[nodiscard]] virtual util::Error Rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` a second name `to` (which must not exist); both name the same bytes.
  [[nodiscard]] virtual util::Error Link(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual util::Error Remove(const std::string& path) = 0;
  // Flushes the entries of `dir` to the disk, so that files created or renamed in it survive
  // a power cut.
  [[nodiscard]] virtual util::Error SyncDir(const std::string& dir) = 0;
};

// The real file system; lives as long as the process.
Env* DefaultEnv();

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_STORAGE_ENV_H_
