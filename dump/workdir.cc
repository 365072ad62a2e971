/*
 * Replaces a whole dump directory in one step by a work directory filled beside it. The order is
 * PathsOf, RecoverPrevious, PrepareWorkDir, the caller's writing into the work directory, then
 * ReplaceDump, or DiscardWorkDir to give up. RecoverPrevious has to precede PrepareWorkDir, which
 * deletes the previous dump that the former would restore. The functions share nothing but the
 * three paths in DumpPaths and what is on disk.
 */
#include "dump/workdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "dump/util.h"

namespace quarndb::dump {

namespace {

// A file descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would close the same number twice, and the second close could hit a descriptor
  // opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct WorkDirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

util::Error SyncPath(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return util::Error::System(errno, "open", path);
  if (::fsync(fd.get()) != 0) return util::Error::System(errno, "fsync", path);
  return {};
}

// A missing path counts as success, and a symbolic link is removed itself, not what it points to.
util::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return util::Error::System(ec.value(), "unlinkat", path);
  return {};
}

// Uses lstat, so a dangling link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The directory that holds `path`, "." when it names none.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

DumpPaths PathsOf(const std::string& dumpDir) {
  std::string dir = dumpDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A dump directory that is a symbolic link is replaced where it points, so the link stays.
  std::error_code ec;
  // If the target cannot be resolved, `dir` keeps the path of the link itself.
  if (std::filesystem::is_symlink(dir, ec)) {
    const std::filesystem::path target = std::filesystem::canonical(dir, ec);
    if (!ec) dir = target.string();
  }
  // "./dump" gives "./.dump.incomplete" and "./.dump.previous". Both are siblings of the dump
  // because rename cannot cross file systems.
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : dir.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  return DumpPaths{dir, parent + "." + name + ".incomplete", parent + "." + name + ".previous"};
}

util::Error RecoverPrevious(const DumpPaths& paths) {
  // An existing dump wins; a leftover previous one beside it is then removed by PrepareWorkDir.
  if (Exists(paths.dump) || !Exists(paths.previous)) return {};
  if (::rename(paths.previous.c_str(), paths.dump.c_str()) != 0) {
    return util::Error::System(errno, "rename", paths.previous);
  }
  return {};
}

util::Error PrepareWorkDir(const DumpPaths& paths) {
  if (util::Error err = RemoveAll(paths.work)) return err;
  // A leftover with entries in it would make the fallback rename in ReplaceDump fail.
  if (util::Error err = RemoveAll(paths.previous)) return err;
  if (::mkdir(paths.work.c_str(), 0777) != 0) {
    return util::Error::System(errno, "mkdir", paths.work);
  }
  // The work directory itself becomes the dump, so it takes over the old permission bits;
  // otherwise each run would reset them to the umask default.
  struct stat st {};
  if (::stat(paths.dump.c_str(), &st) == 0) {
    (void)::chmod(paths.work.c_str(), st.st_mode & 07777);  // best effort: the archives matter
  }
  return {};
}

util::Error ReplaceDump(const DumpPaths& paths) {
  {
    // Entries are flushed first, then the directory, and only then is anything renamed, so that a
    // power loss cannot leave the dump's name on files whose data was not yet written. Only the
    // top level is walked.
    std::unique_ptr<DIR, WorkDirCloser> d(::opendir(paths.work.c_str()));
    if (!d) return util::Error::System(errno, "open", paths.work);
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (errno != 0) return util::Error::System(errno, "readdirent", paths.work);
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      if (util::Error err = SyncPath(JoinPath(paths.work, name), O_RDONLY)) return err;
    }
  }
  if (util::Error err = SyncPath(paths.work, O_RDONLY | O_DIRECTORY)) return err;

  // The exchange needs both names to exist. Without a dump directory it fails with ENOENT, which
  // is not among the fallback codes below, and the error is returned.
  if (::renameat2(AT_FDCWD, paths.work.c_str(), AT_FDCWD, paths.dump.c_str(), RENAME_EXCHANGE) ==
      0) {
    (void)SyncPath(ParentOf(paths.dump), O_RDONLY | O_DIRECTORY);
    // The working name now holds the previous dump.
    (void)RemoveAll(paths.work);
    // The new dump is in place, so a failed sync or removal above does not fail the call;
    // PrepareWorkDir clears what is left over.
    return {};
  }
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) {
    return util::Error::System(e, "rename", paths.work);
  }
  // No exchange on this file system: move the previous dump aside, then the new one in. Should
  // the process end between the two, the next run puts the previous one back.
  if (::rename(paths.dump.c_str(), paths.previous.c_str()) != 0) {
    return util::Error::System(errno, "rename", paths.dump);
  }
  if (::rename(paths.work.c_str(), paths.dump.c_str()) != 0) {
    // Saved before the rename back can overwrite it. If that rename fails too, the old dump stays
    // under the previous name for RecoverPrevious.
    const int e2 = errno;
    (void)::rename(paths.previous.c_str(), paths.dump.c_str());
    return util::Error::System(e2, "rename", paths.work);
  }
  (void)SyncPath(ParentOf(paths.dump), O_RDONLY | O_DIRECTORY);
  (void)RemoveAll(paths.previous);
  return {};
}

// Leaves the dump untouched; an error is dropped because PrepareWorkDir removes the remains
// anyway.
void DiscardWorkDir(const DumpPaths& paths) { (void)RemoveAll(paths.work); }

}  // namespace quarndb::dump
