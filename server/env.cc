/*
 * Implements Env on the POSIX file system and hands out one shared instance through DefaultEnv.
 * OpenAppend and ReadFile wrap a util::File or a file mapping in the abstract types callers use,
 * and each wrapper owns its handle. Failures come back as util::Error values. Writing, renaming
 * and syncing are separate calls, so a caller that needs durability must order them itself.
 */
#include "server/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "util/file.h"

namespace quarndb::server {
namespace {

class PosixWritableFile : public WritableFile {
 public:
  explicit PosixWritableFile(util::File file) : file_(std::move(file)) {}
  util::Error Append(std::string_view data) override { return file_.WriteAll(data); }
  util::Error Sync() override { return file_.DataSync(); }
  // The file is opened with O_APPEND, so the next Append lands at the new end and leaves no gap
  // after a cut.
  util::Error Truncate(uint64_t size) override { return file_.Truncate(size); }
  const std::string& path() const override { return file_.path(); }

 private:
  util::File file_;
};

class MappedContents : public FileContents {
 public:
  explicit MappedContents(util::FileMap map) : map_(std::move(map)) {}
  // The view points into the mapping and is valid only while this object lives.
  std::string_view bytes() const override { return map_.bytes(); }

 private:
  util::FileMap map_;
};

class PosixEnv : public Env {
 public:
  util::Error CreateDir(const std::string& dir) override {
    std::error_code ec;
    // Creates missing parents too, and a directory that already exists is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) return util::Error::System(ec.value(), "mkdir", dir);
    return {};
  }

  bool FileExists(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }

  util::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path,
                                                         bool truncate) override {
    util::Result<util::File> f =
        util::File::Open(path, O_RDWR | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0), 0666);
    if (!f.ok()) return f.error();
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(std::move(*f)));
  }

  util::Result<std::unique_ptr<FileContents>> ReadFile(const std::string& path) override {
    util::Result<util::FileMap> map = util::FileMap::MapFile(path);
    if (!map.ok()) return map.error();
    return std::unique_ptr<FileContents>(std::make_unique<MappedContents>(std::move(*map)));
  }

  util::Error Rename(const std::string& from, const std::string& to) override {
    // An existing file at the target is replaced in one step: other processes see the old file or
    // the new one, never a mixture.
    if (::rename(from.c_str(), to.c_str()) != 0) return util::Error::System(errno, "rename", from);
    return {};
  }

  util::Error Remove(const std::string& path) override {
    // A file that is already gone counts as removed, so a cleanup can be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return util::Error::System(errno, "unlink", path);
    }
    return {};
  }

  util::Error SyncDir(const std::string& dir) override { return util::SyncDir(dir); }
};

}  // namespace

Env* DefaultEnv() {
  // The caller gets a borrowed pointer and must not delete it.
  static PosixEnv env;  // holds no state: safe to use until the process ends
  return &env;
}

}  // namespace quarndb::server
