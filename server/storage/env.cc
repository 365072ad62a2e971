#include "server/storage/env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "util/file.h"

namespace quarndb::server {
namespace {

class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(util::File file) : file_(std::move(file)) {}
  util::Error Append(std::string_view data) override { return file_.WriteAll(data); }
  util::Error Sync() override { return file_.DataSync(); }
  util::Error Truncate(uint64_t size) override { return file_.Truncate(size); }
  const std::string& path() const override { return file_.path(); }

 private:
  util::File file_;
};

class MappedContents : public FileContents {
 public:
  explicit MappedContents(util::FileMap map) : map_(std::move(map)) {}
  std::string_view bytes() const override { return map_.bytes(); }
  // Pages of a private read-only map that were read count in the process's memory until given
  // back; a replay reads each once, so behind it they are dropped (read from the file again if
  // ever touched).
  void Release(uint64_t upto) override {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    upto = std::min<uint64_t>(upto, map_.bytes().size());
    const uint64_t len = upto / static_cast<uint64_t>(page) * static_cast<uint64_t>(page);
    if (len == 0) return;
    (void)::madvise(const_cast<char*>(map_.bytes().data()), len, MADV_DONTNEED);
  }

 private:
  util::FileMap map_;
};

// Held by an open descriptor with flock(2): the kernel releases it when the descriptor closes,
// also when the process dies.
class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(util::File file) : file_(std::move(file)) {}

 private:
  util::File file_;
};

// The pid of a process that holds a flock(2) lock on the file open as `f`, as the kernel lists
// it in /proc/locks; "" when it lists none (the pid a lock file holds may be a stale one of an
// earlier holder, so it is never taken on trust).
std::string HolderPid(const util::File& f) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return "";
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return "";
  std::string pid;
  char line[256];
  while (pid.empty() && std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are marked "->".
    char kind[16], mode[16], access[16];
    long holder = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &holder, &maj,
                    &min, &ino) != 7) {
      continue;
    }
    if (std::string_view(kind) != "FLOCK" || holder <= 0 || ino != st.st_ino ||
        maj != major(st.st_dev) || min != minor(st.st_dev)) {
      continue;
    }
    pid = std::to_string(holder);
  }
  std::fclose(locks);
  return pid;
}

util::Error LockedByAnother(const std::string& path, const std::string& pid) {
  return util::Error::Status(util::kFailedPrecondition,
                             path + " is locked by another " +
                                 (pid.empty() ? "process" : "server (pid " + pid + ")") +
                                 ": one data directory serves one server at a time");
}

class PosixEnv : public Env {
 public:
  util::Error CreateDir(const std::string& dir) override {
    // The missing directories, outermost first; each is created and its parent flushed, so
    // the new entry survives a power cut.
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
         !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
        return util::Error::System(errno, "mkdir", it->string());
      }
      std::filesystem::path parent = it->parent_path();
      if (util::Error err = util::SyncDir(parent.empty() ? "." : parent.string())) return err;
    }
    return {};
  }

  util::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) override {
    util::Result<util::File> f = util::File::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (!f.ok()) return f.error();
    if (::flock(f->fd(), LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e != EWOULDBLOCK) return util::Error::System(e, "flock", path);
      return LockedByAnother(path, HolderPid(*f));
    }
    // Ours now: tell the next one who holds it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Best effort: on a full disk the lock holds without it.
    if (!f->Truncate(0)) (void)!::pwrite(f->fd(), pid.data(), pid.size(), 0);
    return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(std::move(*f)));
  }

  util::Result<std::unique_ptr<FileLock>> LockFileShared(const std::string& path) override {
    util::Result<util::File> f = util::File::Open(path, O_RDONLY | O_NOFOLLOW);
    if (!f.ok()) {
      if (f.error().code() == ENOENT) return std::unique_ptr<FileLock>();
      return f.error();
    }
    if (::flock(f->fd(), LOCK_SH | LOCK_NB) != 0) {
      const int e = errno;
      if (e != EWOULDBLOCK) return util::Error::System(e, "flock", path);
      return LockedByAnother(path, HolderPid(*f));
    }
    return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(std::move(*f)));
  }

  bool FileExists(const std::string& path) override { return Kind(path) != FileKind::kMissing; }

  FileKind Kind(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return FileKind::kMissing;
    if (S_ISREG(st.st_mode)) return FileKind::kRegular;
    if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
    if (S_ISLNK(st.st_mode)) return FileKind::kSymlink;
    return FileKind::kOther;
  }

  util::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                         bool truncate) override {
    util::Result<util::File> f = util::File::Open(
        path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | (truncate ? O_TRUNC : 0), 0666);
    if (!f.ok()) return f.error();
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(std::move(*f)));
  }

  util::Result<std::unique_ptr<FileContents>> ReadFile(const std::string& path) override {
    util::Result<util::FileMap> map = util::FileMap::MapFile(path);
    if (!map.ok()) return map.error();
    return std::unique_ptr<FileContents>(std::make_unique<MappedContents>(std::move(*map)));
  }

  util::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return util::Error::System(errno, "rename", from);
    return {};
  }

  util::Error Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return util::Error::System(errno, "link", to);
    return {};
  }

  util::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return util::Error::System(errno, "unlink", path);
    }
    return {};
  }

  util::Error SyncDir(const std::string& dir) override { return util::SyncDir(dir); }
};

}  // namespace

Env* DefaultEnv() {
  static PosixEnv env;  // holds no state: safe to use until the process ends
  return &env;
}

}  // namespace quarndb::server
