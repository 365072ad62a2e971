// The storage of a local directory: objects are files, written as "<name>.part", flushed, and
// renamed (durably) when committed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "cli/sha256.h"
#include "cli/storage.h"
#include "util/file.h"

namespace quarndb::cli {
namespace {
namespace fs = std::filesystem;

// Writes one object to its ".part" file, hashing and counting the bytes as they pass. It ends
// either by Commit, which gives the file its final name, or by Abort, which removes it.
class DirWriter final : public ObjectWriter {
 public:
  // `file` is already open under the ".part" name, while `final` is the name it gets on commit.
  // `stop` may be null; it is not owned, so it must outlive the writer.
  DirWriter(util::File file, std::string final, const std::atomic<bool>* stop)
      : file_(std::move(file)), final_(std::move(final)), stop_(stop) {}
  // A writer dropped after an error or an early return takes its ".part" file with it; after a
  // successful Commit this does nothing.
  ~DirWriter() override { Abort(); }

  util::Error Write(std::string_view data) override {
    // The flag is looked at once per call, so an interruption takes effect at the next chunk,
    // before any of it is hashed or written.
    if (stop_ != nullptr && stop_->load()) return util::Error::New(final_ + ": interrupted");
    // Hash and size follow the data in the order written, so Commit can return the digest without
    // reading the file back.
    sha_.Update(data);
    size_ += static_cast<int64_t>(data.size());
    return file_.WriteAll(data);
  }

  util::Result<FileDigest> Commit() override {
    const std::string part = file_.path();
    // Syncing has to come before the rename: otherwise a crash could leave the final name on a
    // file whose data never reached the disk. A failure at any of these steps leaves committed_
    // false, so the destructor still removes the ".part" file.
    if (util::Error err = file_.Sync()) return err;
    if (util::Error err = file_.Close()) return err;
    if (util::Error err = RenameDurably(part, final_)) return err;
    committed_ = true;
    return FileDigest{size_, sha_.FinalHex()};
  }

  void Abort() override {
    if (committed_ || aborted_) return;
    aborted_ = true;
    const std::string part = file_.path();
    (void)file_.Close();
    // The error code overload keeps a failed removal from throwing, which matters because the
    // destructor runs this too; the result is ignored.
    std::error_code ec;
    fs::remove(part, ec);
  }

 private:
  util::File file_;
  const std::string final_;
  const std::atomic<bool>* stop_;
  Sha256 sha_;
  int64_t size_ = 0;
  bool committed_ = false, aborted_ = false;
};

class DirReader final : public ObjectReader {
 public:
  DirReader(util::File file, uint64_t size) : file_(std::move(file)), size_(size) {}
  uint64_t size() const override { return size_; }
  // Returns fewer than `n` bytes only at the end of the file. With a 100-byte file, offset 95 and
  // n 10, the first pread gives 5, the next gives 0, and the result is 5. Short reads and EINTR
  // just go round the loop again.
  util::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(file_.fd(), buf + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return util::Error::System(errno, "read", file_.path());
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  util::File file_;
  uint64_t size_;
};

class DirStorage final : public Storage {
 public:
  explicit DirStorage(std::string dir) : dir_(std::move(dir)) {}

  const std::string& location() const override { return dir_; }
  std::string Show(const std::string& name) const override { return Path(name); }

  // A missing directory is created with its parents, and an existing empty one is accepted.
  // `force` only lifts the check for emptiness: files already there are not deleted.
  util::Error PrepareBackup(bool force) override {
    std::error_code ec;
    if (fs::exists(dir_, ec)) {
      if (!fs::is_directory(dir_, ec)) return util::Error::New(dir_ + ": not a directory");
      if (!force && !fs::is_empty(dir_, ec)) {
        return util::Error::New(dir_ +
                                ": directory is not empty; choose a new one with -o (or --force)");
      }
      return {};
    }
    fs::create_directories(dir_, ec);
    if (ec) return util::Error::System(ec.value(), "cannot create directory", dir_);
    return {};
  }

  util::Result<std::unique_ptr<ObjectWriter>> Create(const std::string& name,
                                                     const std::atomic<bool>* stop) override {
    // O_TRUNC lets a ".part" file left by an earlier run be reused from the start. An existing
    // object under the final name stays untouched until Commit.
    util::Result<util::File> f =
        util::File::Open(Path(name) + ".part", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!f.ok()) return f.error();
    return std::unique_ptr<ObjectWriter>(new DirWriter(std::move(*f), Path(name), stop));
  }

  util::Error Put(const std::string& name, std::string_view data) override {
    return WriteFileDurably(Path(name), data);
  }

  util::Result<std::optional<std::string>> Get(const std::string& name) override {
    std::error_code ec;
    // An absent object is an empty optional, not an error, so callers can tell it from one that
    // exists but cannot be read.
    if (!fs::exists(Path(name), ec)) return std::optional<std::string>();
    util::Result<std::string> text = util::ReadFile(Path(name));
    if (!text.ok()) return text.error();
    return std::optional<std::string>(std::move(*text));
  }

  util::Result<std::vector<std::string>> List() override {
    // Directory iteration has no defined order; the set makes the result sorted. Subdirectories
    // and ".part" files are listed as well.
    std::set<std::string> names;
    std::error_code ec;
    // increment(ec) is used because ++ would throw on failure. An error ends the loop and is
    // reported after it, so a partial list is not returned as complete.
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
    if (ec) return util::Error::System(ec.value(), "reading directory", dir_);
    return std::vector<std::string>(names.begin(), names.end());
  }

  util::Result<std::unique_ptr<ObjectReader>> Open(const std::string& name) override {
    util::Result<util::File> f = util::File::Open(Path(name), O_RDONLY | O_CLOEXEC);
    if (!f.ok()) return util::Error::New("cannot read the file: " + f.error().message());
    util::Result<uint64_t> size = f->Size();
    if (!size.ok()) return size.error();
    return std::unique_ptr<ObjectReader>(new DirReader(std::move(*f), *size));
  }

  util::Result<std::vector<std::string>> ListSubs() override {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) names.insert(it->path().filename().string());
    }
    if (ec) return util::Error::System(ec.value(), "reading directory", dir_);
    return std::vector<std::string>(names.begin(), names.end());
  }

  // Only joins the path; nothing is checked or created on disk here.
  std::unique_ptr<Storage> Sub(const std::string& sub) const override {
    return std::make_unique<DirStorage>(Path(sub));
  }

  util::Error RemoveAll() override {
    std::error_code ec;
    // A directory that does not exist is not an error for remove_all, so removing it twice
    // succeeds.
    fs::remove_all(dir_, ec);
    if (ec) return util::Error::System(ec.value(), "cannot remove", dir_);
    return {};
  }

 private:
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  const std::string dir_;
};

}  // namespace

std::unique_ptr<Storage> NewDirStorage(std::string dir) {
  return std::make_unique<DirStorage>(std::move(dir));
}

}  // namespace quarndb::cli
