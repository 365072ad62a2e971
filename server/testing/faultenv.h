// An in-memory file system for tests of crash safety. It keeps, for every file, the bytes
// written and the bytes flushed, and for every directory its entries as they are and as they
// were at its last flush, so that PowerCut() can give exactly what a power cut would leave:
// files as of their last Sync, entries as of their directory's last SyncDir. It can also fail
// a chosen append (half of it written, then ENOSPC) or flush (EIO), and calls a hook before
// every flush so a test can cut the power at each of them.
//
// Thread-safety: safe for concurrent use; the hook is called with no lock held.
#ifndef QUARNDB_SERVER_TESTING_FAULTENV_H_
#define QUARNDB_SERVER_TESTING_FAULTENV_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/env.h"

namespace quarndb::server {

class FaultEnv : public Env {
 public:
  FaultEnv() = default;

  util::Error CreateDir(const std::string& dir) override;
  bool FileExists(const std::string& path) override;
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

  // Called before every flush (Sync or SyncDir) with its number, from 0.
  void OnFlush(std::function<void(int64_t)> hook);
  // The append numbered `n` (from 0, counting every append from now) writes half its bytes
  // and fails with ENOSPC; the flush numbered `n` fails with EIO and flushes nothing.
  void FailAppend(int64_t n);
  void FailFlush(int64_t n);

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
  util::Error Flush(const std::function<util::Error()>& step);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> entries_;  // path -> file, as they are
  std::map<std::string, std::shared_ptr<Node>> durable_;  // as of each directory's last flush
  std::function<void(int64_t)> hook_;
  int64_t appends_ = 0, flushes_ = 0;
  int64_t fail_append_ = -1, fail_flush_ = -1;
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_TESTING_FAULTENV_H_
