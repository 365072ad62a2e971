/*
 * Gives one run exclusive use of a directory and swaps finished archives into it, addressing
 * entries relative to a single open directory descriptor. Lock creates the object that owns this
 * descriptor and the lock; Tidy then clears leftovers, and each Put streams, flushes and renames
 * one archive and notes its name. RemoveOthers deletes the archives whose names were not noted, so
 * it belongs after the last Put of a run that succeeded. Tidy must not run from inside a producer,
 * because it would delete the temporary file being written.
 */
#include "dump/dumpdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "dump/util.h"

namespace quarndb::dump {

namespace {

constexpr std::string_view kTempPrefix = ".quarndb-dump-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kArchiveSuffix = ".zip";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The name must be longer than the 14 and 4 characters of prefix and suffix together, so at least
// one character stands between them. The lock file does not qualify: it has a dot where the prefix
// ends in a hyphen.
bool IsTempName(std::string_view name) {
  return name.size() > kTempPrefix.size() + kTempSuffix.size() &&
         name.substr(0, kTempPrefix.size()) == kTempPrefix && EndsWith(name, kTempSuffix);
}

// A name that can only stand for one entry of the directory itself.
bool IsPlainFileName(std::string_view name) {
  // A slash would lead into another directory, and a NUL would cut the name short once it is
  // passed as a C string. The explicit length 2 keeps the NUL in the search set, which would
  // otherwise end at it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A file descriptor closed on every path.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two owners would close the same number twice, and by then it might belong to another file.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1, so the destructor does nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct DirStreamCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The process that holds a lock on the file `fd` refers to, as the kernel's lock table shows
// it ("1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"); none when it cannot tell.
std::optional<long> LockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  char want[64];
  // Builds the device and inode as the lock table prints them: major 253, minor 1 and inode 5678
  // give "fd:01:5678".
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, dev;
    long pid = 0;
    // The kind is read on its own first, because a waiter's line has an arrow in that place and
    // its later fields are shifted by one.
    if (!(fields >> id >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not the holder
    if (!(fields >> mode >> access >> pid >> dev)) continue;
    if (dev == want && pid > 0 && pid != ::getpid()) return pid;
  }
  return std::nullopt;
}

util::Error Busy(int fd, const std::string& path) {
  // The lookup comes after the failed lock attempt, so the holder may have ended meanwhile; the
  // message then does without the pid.
  const std::optional<long> pid = LockHolder(fd);
  std::string msg = "Another run of quarndb-dump";
  if (pid) msg += " (pid " + std::to_string(*pid) + ")";
  msg += " is writing into " + path;
  return util::Error::Make(util::ErrorKind::kPlain, std::move(msg), kLockBusy);
}

}  // namespace

bool IsArchiveName(std::string_view name) {
  // The strict comparison rules out a bare ".zip". Temporary names end in ".tmp" and so never
  // count as archives.
  return name.size() > kArchiveSuffix.size() && EndsWith(name, kArchiveSuffix);
}

bool IsLockBusy(const util::Error& err) {
  // The kind is tested too, because the code is an errno value that an error from a system call
  // could also carry.
  return err.kind() == util::ErrorKind::kPlain && err.code() == kLockBusy;
}

std::string TempNameOf(std::string_view name) {
  std::string tmp(kTempPrefix);
  tmp += name;
  tmp += kTempSuffix;
  return tmp;
}

util::Result<DumpDir> DumpDir::Lock(const std::string& path) {
  // Close-on-exec matters for the lock: a program started by this process would otherwise inherit
  // the descriptor and could keep the lock after the run ends.
  FdCloser dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return util::Error::System(errno, "open", path);
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) return DumpDir(dir.release(), -1, path);
  // Only this errno means that someone else holds the lock; any other failure leads to the lock
  // file.
  if (errno == EWOULDBLOCK) return Busy(dir.get(), path);
  // Some file systems (network ones among them) lock only files opened for writing: lock a
  // file of our own inside the directory instead.
  const std::string lockPath = JoinPath(path, kLockFileName);
  FdCloser lock(
      ::openat(dir.get(), kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (lock.get() < 0) return util::Error::System(errno, "open", lockPath);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Busy(lock.get(), path);
    return util::Error::System(errno, "flock", lockPath);
  }
  return DumpDir(dir.release(), lock.release(), path);
}

// The source is left with -1 in both descriptors, so destroying it does not release the lock that
// has moved here.
DumpDir::DumpDir(DumpDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lockFd_(std::exchange(other.lockFd_, -1)),
      path_(std::move(other.path_)),
      written_(std::move(other.written_)) {}

DumpDir::~DumpDir() {
  if (lockFd_ >= 0) ::close(lockFd_);
  if (fd_ >= 0) ::close(fd_);
}

std::string DumpDir::Show(std::string_view name) const { return JoinPath(path_, name); }

// A duplicate of fd_ would share its read position, and a second listing would start where the
// first stopped. The names are gathered in full before returning, so callers can delete entries
// while they walk the list.
util::Result<std::vector<std::string>> DumpDir::Names() const {
  // A descriptor of its own for the listing: closedir closes it.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Error::System(errno, "open", path_);
  std::unique_ptr<DIR, DirStreamCloser> d(::fdopendir(fd));
  if (!d) {
    // Saved first because close may overwrite errno. The descriptor is still ours here, as
    // fdopendir takes it over only on success.
    const int e = errno;
    ::close(fd);
    return util::Error::System(e, "open", path_);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return util::Error::System(errno, "readdirent", path_);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

util::Result<std::vector<std::string>> DumpDir::Tidy() {
  util::Result<std::vector<std::string>> names = Names();
  if (!names.ok()) return names.error();
  std::vector<std::string> foreign;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished after the listing, which leaves nothing to tidy.
      if (errno == ENOENT) continue;
      return util::Error::System(errno, "stat", Show(name));
    }
    // Unlinking a symbolic link removes the link and not its target. A directory with a temporary
    // name is left alone and reported as foreign.
    const bool file = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    if (IsTempName(name) && file) {
      if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
        return util::Error::System(errno, "unlinkat", Show(name));
      }
      continue;
    }
    if ((IsArchiveName(name) || name == kLockFileName) && S_ISREG(st.st_mode)) continue;
    foreign.push_back(name);
  }
  return foreign;
}

util::Error DumpDir::Put(const std::string& name, const Producer& produce) {
  if (!IsPlainFileName(name)) {
    return util::Error::New("open " + Show(name) + ": not a file name in the dump directory");
  }
  const std::string tmp = TempNameOf(name);
  // A leftover of the same name has to go first, since O_EXCL below refuses an existing file.
  if (::unlinkat(fd_, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return util::Error::System(errno, "unlinkat", Show(tmp));
  }
  FdCloser file(
      ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return util::Error::System(errno, "open", Show(tmp));

  // From here on a failure removes the temporary file; the archive stays as it was.
  auto fail = [&](util::Error err) {
    ::close(file.release());
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return err;
  };
  struct stat prev {};
  // Owner comes before mode because changing the owner can clear the set-id bits. The mask drops
  // the file type, so 0100640 becomes 0640.
  if (::fstatat(fd_, name.c_str(), &prev, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(prev.st_mode)) {
    // Best effort: the archive matters more than its attributes.
    (void)::fchown(file.get(), prev.st_uid, prev.st_gid);
    (void)::fchmod(file.get(), prev.st_mode & 07777);
  }
  const Sink sink = [&](std::string_view chunk) -> util::Error {
    // One write may take only part of the chunk: if 4096 of 10000 bytes are accepted, the loop
    // goes on with the remaining 5904.
    while (!chunk.empty()) {
      const ssize_t n = ::write(file.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error::System(errno, "write", Show(tmp));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  if (util::Error err = produce(sink)) return fail(err);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. The error is built from errno before fail closes and unlinks.
  if (::fsync(file.get()) != 0) return fail(util::Error::System(errno, "fsync", Show(tmp)));
  // Closing can still report a failed write. The descriptor is released beforehand and must not be
  // closed again, so this branch only unlinks.
  if (::close(file.release()) != 0) {
    const int e = errno;
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return util::Error::System(e, "close", Show(tmp));
  }
  if (::renameat(fd_, tmp.c_str(), fd_, name.c_str()) != 0) {
    const int e = errno;
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return util::Error::System(e, "rename", Show(tmp));
  }
  // Noted as soon as the rename has taken effect, so RemoveOthers spares the new archive even if
  // the directory flush below returns an error.
  written_.insert(name);
  if (::fsync(fd_) != 0) return util::Error::System(errno, "fsync", path_);
  return {};
}

util::Error DumpDir::RemoveOthers() {
  util::Result<std::vector<std::string>> names = Names();
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    if (!IsArchiveName(name) || written_.count(name) != 0) continue;
    struct stat st {};
    // Links, directories and entries that can no longer be examined are passed over, even under an
    // archive name.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
      return util::Error::System(errno, "unlinkat", Show(name));
    }
  }
  if (::fsync(fd_) != 0) return util::Error::System(errno, "fsync", path_);
  return {};
}

}  // namespace quarndb::dump
