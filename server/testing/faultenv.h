// An in-memory file system for tests of crash safety. It keeps, for every file, the bytes
// written and the bytes flushed, and for every directory its entries as they are and as they
// were at its last flush, so that PowerCut() can give exactly what a power cut would leave:
// files as of their last Sync, entries as of their directory's last SyncDir. It can also fail
// a chosen append (half of it written, then ENOSPC), flush (EIO) or cut (Truncate, EIO), bound
// the space of its disk (an append past it writes what fits and fails with ENOSPC; creating a
// file on a full disk fails with ENOSPC), refuse to open a chosen file for writing (EACCES) or
// act as a read-only file system (EROFS for every change), and calls a hook before every flush
// so a test can cut the power at each of them. A power cut may keep any subset of the pages
// written since a file's last flush. Directories always exist and are never links: Kind tells
// a file or nothing.
//
// Thread-safety: safe for concurrent use; the hook is called with no lock held.
#ifndef QUARNDB_SERVER_TESTING_FAULTENV_H_
#define QUARNDB_SERVER_TESTING_FAULTENV_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "server/storage/env.h"

namespace quarndb::server {

class FaultEnv : public Env {
 public:
  FaultEnv() = default;

  util::Error CreateDir(const std::string& dir) override;
  util::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override;
  util::Result<std::unique_ptr<FileLock>> LockFileShared(const std::string& path) override;
  util::Error Link(const std::string& from, const std::string& to) override;
  bool FileExists(const std::string& path) override;
  FileKind Kind(const std::string& path) override;
  util::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                         bool truncate) override;
  util::Result<std::unique_ptr<FileContents>> ReadFile(const std::string& path) override;
  util::Error Rename(const std::string& from, const std::string& to) override;
  util::Error Remove(const std::string& path) override;
  util::Error SyncDir(const std::string& dir) override;

  // What survives a power cut now, as a new file system: every file as of its last flush
  // plus the first `keep_unflushed` bytes written after it (a write torn part way), every
  // directory as of its last flush. Files opened on this one are not affected.
  std::unique_ptr<FaultEnv> PowerCut(size_t keep_unflushed = 0) const;
  // The same, keeping of what was written after each file's last flush the pages for which
  // `keep(path, page)` is true (page: offset / page_size()). A lost page reads as zeros; the
  // file ends with its last page kept (or where it was flushed).
  using KeepPage = std::function<bool(const std::string& path, uint64_t page)>;
  std::unique_ptr<FaultEnv> PowerCut(const KeepPage& keep) const;
  void set_page_size(size_t bytes) { page_size_ = bytes; }
  size_t page_size() const { return page_size_; }

  // Called before every flush (Sync or SyncDir) with its number, from 0.
  void OnFlush(std::function<void(int64_t)> hook);
  // The append numbered `n` (from 0, counting every append from now) writes half its bytes
  // and fails with ENOSPC; the flush numbered `n` fails with EIO and flushes nothing.
  void FailAppend(int64_t n);
  void FailFlush(int64_t n);
  // The cut (Truncate) numbered `n` (from 0, counting from now) fails with EIO, cutting nothing.
  void FailCut(int64_t n);
  // Opening `path` for writing fails with EACCES (as for a file of another owner), or no longer.
  void DenyWrite(const std::string& path, bool deny = true);
  // While set, every change (a new file, an append, a rename, a lock) fails with EROFS.
  void SetReadOnly(bool read_only);
  // Bounds the bytes of all files to `bytes` (negative: no bound).
  void SetCapacity(int64_t bytes);
  // Bytes of all files now.
  int64_t Used() const;

  int64_t flushes() const;
  // The current content of `path` ("" when missing); Set replaces it as flushed.
  std::string Contents(const std::string& path) const;
  void SetContents(const std::string& path, std::string bytes);

 private:
  struct Node {
    std::string data;     // as written
    std::string flushed;  // as of the last Sync
  };
  class File;
  util::Error Flush(const std::string& path, const std::function<util::Error()>& step);
  int64_t UsedLocked() const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> entries_;  // path -> file, as they are
  std::map<std::string, std::shared_ptr<Node>> durable_;  // as of each directory's last flush
  std::function<void(int64_t)> hook_;
  int64_t appends_ = 0, flushes_ = 0, cuts_ = 0;
  int64_t fail_append_ = -1, fail_flush_ = -1, fail_cut_ = -1;
  std::set<std::string> denied_;
  bool read_only_ = false;
  int64_t capacity_ = -1;
  size_t page_size_ = 4096;
  // Paths locked now; shared with the locks, which may outlive the file system.
  struct Locks {
    std::mutex mu;
    std::set<std::string> held;         // exclusively
    std::map<std::string, int> shared;  // path -> shared holders
  };
  std::shared_ptr<Locks> locks_ = std::make_shared<Locks>();
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_TESTING_FAULTENV_H_
