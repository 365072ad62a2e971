/*
 * Simulates a disk in memory by keeping two maps from path to shared Node: entries_ for names as
 * they stand, durable_ for names as of each directory's last flush. Writes through File change
 * only a Node's data; Sync copies data to flushed, and SyncDir copies names from entries_ to
 * durable_. PowerCut builds a separate file system from durable_ and the flushed bytes, so a new
 * file survives only after both its own Sync and a SyncDir of its parent. Faults are armed as
 * absolute values of running counters guarded by mu_, while path locks live in a separate shared
 * object with its own mutex.
 */
#include "server/testing/faultenv.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace quarndb::server {
namespace {

// The text before the last slash: "d/sub/f" gives "d/sub", and a path with no slash gives "".
// SyncDir compares this with the directory's name exactly, so it reaches direct children only.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Owns a copy of the bytes, so a view taken from it stays valid and unchanged while the file is
// appended to, renamed or removed.
class Snapshot : public FileContents {
 public:
  explicit Snapshot(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const override { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

// An open handle bound to a Node rather than to a name: after a Rename or Remove it still writes
// to the same Node. It holds a plain pointer to the FaultEnv, which must outlive it.
class FaultEnv::File : public WritableFile {
 public:
  File(FaultEnv* env, std::string path, std::shared_ptr<Node> node)
      : env_(env), path_(std::move(path)), node_(std::move(node)) {}

  util::Error Append(std::string_view data) override {
    std::lock_guard<std::mutex> lock(env_->mu_);
    if (env_->read_only_) return util::Error::System(EROFS, "write", path_);
    // The counter spans all files and moves on even when the append then fails, so an armed fault
    // fires once. An append of 10 bytes chosen to fail leaves its first 5 in the file.
    if (env_->appends_++ == env_->fail_append_) {
      node_->data.append(data.substr(0, data.size() / 2));
      return util::Error::System(ENOSPC, "write", path_);
    }
    if (env_->capacity_ >= 0) {
      // Clamped at zero because SetCapacity may set a bound below what is already used. With a
      // capacity of 100 and 90 used, an append of 25 bytes writes 10 and fails.
      const int64_t room = std::max<int64_t>(0, env_->capacity_ - env_->UsedLocked());
      if (static_cast<int64_t>(data.size()) > room) {
        node_->data.append(data.substr(0, static_cast<size_t>(room)));
        return util::Error::System(ENOSPC, "write", path_);
      }
    }
    node_->data.append(data);
    return {};
  }

  util::Error Sync() override {
    // Flush runs this step with mu_ already held, so it touches the Node directly and must not
    // lock again.
    return env_->Flush(path_, [this]() -> util::Error {
      node_->flushed = node_->data;
      return {};
    });
  }

  util::Error Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lock(env_->mu_);
    if (env_->cuts_++ == env_->fail_cut_) return util::Error::System(EIO, "ftruncate", path_);
    if (env_->read_only_) return util::Error::System(EROFS, "ftruncate", path_);
    // Only the written bytes change; until the next Sync a power cut still brings back the flushed
    // ones.
    node_->data.resize(size);
    return {};
  }

  const std::string& path() const override { return path_; }

 private:
  FaultEnv* env_;
  std::string path_;
  std::shared_ptr<Node> node_;
};

// Common path of Sync and SyncDir: takes a number, calls the hook, then either fails or runs
// `step` under mu_. The hook runs before `step`, so a PowerCut made inside it sees the state
// without this flush.
util::Error FaultEnv::Flush(const std::string& path, const std::function<util::Error()>& step) {
  std::function<void(int64_t)> hook;
  int64_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = flushes_++;
    // Copied so that it can be called after mu_ is released; a hook that calls back into this
    // object would otherwise deadlock.
    hook = hook_;
  }
  if (hook) hook(n);
  std::lock_guard<std::mutex> lock(mu_);
  if (n == fail_flush_) return util::Error::System(EIO, "fsync", path);
  return step();
}

util::Error FaultEnv::CreateDir(const std::string&) { return {}; }

namespace {
// Runs the given release function when destroyed, so a lock lasts exactly as long as its owner
// keeps this object.
class HeldLock : public FileLock {
 public:
  explicit HeldLock(std::function<void()> release) : release_(std::move(release)) {}
  ~HeldLock() override { release_(); }

 private:
  std::function<void()> release_;
};
}  // namespace

util::Result<std::unique_ptr<FileLock>> FaultEnv::LockFile(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (read_only_) return util::Error::System(EROFS, "open", path);
    if (!entries_.count(path)) entries_[path] = std::make_shared<Node>();
  }
  // The release function captures this pointer, not the FaultEnv, so a lock can be dropped after
  // the file system is gone.
  std::shared_ptr<Locks> locks = locks_;
  std::lock_guard<std::mutex> lock(locks->mu);
  // Shared holders are tested first, so a refused call adds nothing to `held`.
  if (locks->shared.count(path) || !locks->held.insert(path).second) {
    return util::Error::Status(
        util::kFailedPrecondition,
        path + " is locked by another server (pid " + std::to_string(::getpid()) + ")");
  }
  return std::unique_ptr<FileLock>(std::make_unique<HeldLock>([locks, path] {
    std::lock_guard<std::mutex> l(locks->mu);
    locks->held.erase(path);
  }));
}

util::Result<std::unique_ptr<FileLock>> FaultEnv::LockFileShared(const std::string& path) {
  // A missing file is not created here, unlike in LockFile: the call succeeds with a null lock.
  if (!FileExists(path)) return std::unique_ptr<FileLock>();
  std::shared_ptr<Locks> locks = locks_;
  std::lock_guard<std::mutex> lock(locks->mu);
  if (locks->held.count(path)) {
    return util::Error::Status(
        util::kFailedPrecondition,
        path + " is locked by another server (pid " + std::to_string(::getpid()) + ")");
  }
  ++locks->shared[path];
  return std::unique_ptr<FileLock>(std::make_unique<HeldLock>([locks, path] {
    std::lock_guard<std::mutex> l(locks->mu);
    // The entry goes with its last holder, since LockFile takes the mere presence of the path as a
    // shared lock.
    if (--locks->shared[path] == 0) locks->shared.erase(path);
  }));
}

FileKind FaultEnv::Kind(const std::string& path) {
  if (path.ends_with("/.")) return FileKind::kDirectory;
  return FileExists(path) ? FileKind::kRegular : FileKind::kMissing;
}

util::Error FaultEnv::Link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (read_only_) return util::Error::System(EROFS, "link", to);
  auto it = entries_.find(from);
  if (it == entries_.end()) return util::Error::System(ENOENT, "link", from);
  if (entries_.count(to)) return util::Error::System(EEXIST, "link", to);
  // Both names share one Node, so a write through either is seen through the other.
  entries_[to] = it->second;
  return {};
}

// Requires mu_ held. Counts each Node once: a 100-byte file linked under two names uses 100 bytes.
int64_t FaultEnv::UsedLocked() const {
  std::set<const Node*> seen;
  int64_t used = 0;
  for (const auto& [path, node] : entries_) {
    if (seen.insert(node.get()).second) used += static_cast<int64_t>(node->data.size());
  }
  return used;
}

int64_t FaultEnv::Used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return UsedLocked();
}

void FaultEnv::SetCapacity(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  capacity_ = bytes;
}

bool FaultEnv::FileExists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.count(path) > 0;
}

util::Result<std::unique_ptr<WritableFile>> FaultEnv::OpenAppend(const std::string& path,
                                                                 bool truncate) {
  std::lock_guard<std::mutex> lock(mu_);
  if (read_only_) return util::Error::System(EROFS, "open", path);
  if (denied_.count(path)) return util::Error::System(EACCES, "open", path);
  // A full disk refuses only new names; an existing file can still be opened, and truncated to
  // make room.
  if (!entries_.count(path) && capacity_ >= 0 && UsedLocked() >= capacity_) {
    return util::Error::System(ENOSPC, "open", path);
  }
  std::shared_ptr<Node>& node = entries_[path];
  if (!node) node = std::make_shared<Node>();
  if (truncate) node->data.clear();
  return std::unique_ptr<WritableFile>(std::make_unique<File>(this, path, node));
}

util::Result<std::unique_ptr<FileContents>> FaultEnv::ReadFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return util::Error::System(ENOENT, "open", path);
  return std::unique_ptr<FileContents>(std::make_unique<Snapshot>(it->second->data));
}

util::Error FaultEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (read_only_) return util::Error::System(EROFS, "rename", from);
  auto it = entries_.find(from);
  if (it == entries_.end()) return util::Error::System(ENOENT, "rename", from);
  // Replaces any file already at `to`. durable_ is untouched, so a power cut before SyncDir undoes
  // the rename.
  entries_[to] = it->second;
  entries_.erase(from);
  return {};
}

util::Error FaultEnv::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Removing a missing path succeeds, even when read-only.
  if (read_only_ && entries_.count(path)) return util::Error::System(EROFS, "unlink", path);
  entries_.erase(path);
  return {};
}

util::Error FaultEnv::SyncDir(const std::string& dir) {
  return Flush(dir, [&]() -> util::Error {
    // Names are dropped before the current ones are copied, so that files removed or renamed away
    // since the last flush disappear from durable_ too.
    for (auto it = durable_.begin(); it != durable_.end();) {
      it = Parent(it->first) == dir ? durable_.erase(it) : std::next(it);
    }
    for (const auto& [path, node] : entries_) {
      if (Parent(path) == dir) durable_[path] = node;
    }
    return {};
  });
}

std::unique_ptr<FaultEnv> FaultEnv::PowerCut(size_t keep_unflushed) const {
  auto after = std::make_unique<FaultEnv>();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [path, node] : durable_) {
    auto n = std::make_shared<Node>();
    n->data = node->flushed;
    // A write torn part way: some of what followed the last flush reached the disk.
    if (keep_unflushed > 0 && node->data.starts_with(node->flushed)) {
      n->data += node->data.substr(node->flushed.size(), keep_unflushed);
    }
    n->flushed = n->data;
    after->entries_[path] = n;
    after->durable_[path] = n;
  }
  return after;
}

// `keep` is called with mu_ held, so it must not call locking methods of this object.
std::unique_ptr<FaultEnv> FaultEnv::PowerCut(const KeepPage& keep) const {
  auto after = std::make_unique<FaultEnv>();
  after->page_size_ = page_size_;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [path, node] : durable_) {
    auto n = std::make_shared<Node>();
    n->data = node->flushed;
    if (node->data.size() > node->flushed.size() && node->data.starts_with(node->flushed)) {
      // Each page written after the flush reached the disk or not, in any order.
      const uint64_t from = node->flushed.size(), to = node->data.size();
      std::string tail(to - from, '\0');
      uint64_t end = from;
      // With 4096-byte pages, 5000 bytes flushed and 10000 written, pages 1 and 2 are asked about.
      // The first is clipped to start at 5000, as flushed bytes cannot be lost. Keeping only page
      // 2 gives 10000 bytes with zeros from 5000 to 8191; keeping only page 1 gives 8192 bytes.
      for (uint64_t page = from / page_size_; page * page_size_ < to; ++page) {
        if (!keep(path, page)) continue;
        const uint64_t b = std::max<uint64_t>(from, page * page_size_);
        const uint64_t e = std::min<uint64_t>(to, (page + 1) * page_size_);
        tail.replace(b - from, e - b, node->data, b, e - b);
        end = e;
      }
      n->data += tail.substr(0, end - from);
    }
    n->flushed = n->data;
    after->entries_[path] = n;
    after->durable_[path] = n;
  }
  return after;
}

void FaultEnv::OnFlush(std::function<void(int64_t)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void FaultEnv::FailAppend(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Relative to appends already counted: after 7 of them, 0 picks the very next one. The initial
  // -1 matches none, as the counter starts at 0.
  fail_append_ = appends_ + n;
}

void FaultEnv::FailFlush(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_flush_ = flushes_ + n;
}

void FaultEnv::FailCut(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_cut_ = cuts_ + n;
}

// Checked in OpenAppend alone, so files already open stay writable.
void FaultEnv::DenyWrite(const std::string& path, bool deny) {
  std::lock_guard<std::mutex> lock(mu_);
  if (deny) {
    denied_.insert(path);
  } else {
    denied_.erase(path);
  }
}

void FaultEnv::SetReadOnly(bool read_only) {
  std::lock_guard<std::mutex> lock(mu_);
  read_only_ = read_only;
}

int64_t FaultEnv::flushes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flushes_;
}

std::string FaultEnv::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(path);
  return it == entries_.end() ? std::string() : it->second->data;
}

void FaultEnv::SetContents(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // A fresh Node, so files opened earlier keep writing to the old one and cannot alter these
  // bytes. It enters both maps, so it survives a power cut without any flush.
  auto n = std::make_shared<Node>();
  n->data = std::move(bytes);
  n->flushed = n->data;
  entries_[path] = n;
  durable_[path] = n;
}

}  // namespace quarndb::server
