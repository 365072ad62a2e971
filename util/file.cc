/*
 * Wraps POSIX descriptors and read-only maps in owning types, and builds whole-file readers and a
 * directory flush on them. A failed system call comes back as an Error naming the operation and
 * path, and the destructors release what is still held on early returns. Open and the read and
 * write loops retry calls interrupted by a signal.
 */
#include "util/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quarndb::util {

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    // Leaves -1 behind, so the destructor of the moved-from File closes nothing.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Result<File> File::Open(const std::string& path, int flags, unsigned mode) {
  // A NUL byte would silently cut the path short and open another file.
  if (path.find('\0') != std::string::npos) return Error::System(EINVAL, "open", path);
  int fd;
  do {
    // O_CLOEXEC is added for every caller, so the descriptor does not leak into programs started
    // with exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::System(errno, "open", path);
  return File(fd, path);
}

Result<File> File::CreateUnique(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (tmpl.find('\0') != std::string::npos) return Error::System(EINVAL, "mkstemp", tmpl);
  // mkostemp writes the chosen name over the six X's in place, so tmpl is the real path once this
  // succeeds.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::System(errno, "mkstemp", tmpl);
  return File(fd, std::move(tmpl));
}

Error File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // An interrupted call that returns -1 wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Error::System(errno, "write", path_);
    }
    // After a short write only the rest is left: 4 of 10 bytes written leaves 6 for the next
    // round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return Error::System(errno, "fsync", path_);
  return {};
}

Error File::DataSync() {
  if (::fdatasync(fd_) != 0) return Error::System(errno, "fdatasync", path_);
  return {};
}

Error File::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return Error::System(errno, "ftruncate", path_);
  }
  return {};
}

Result<uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Error::System(errno, "fstat", path_);
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t> File::Read(char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::System(errno, "read", path_);
  }
}

Result<size_t> File::ReadFull(char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    Result<size_t> n = Read(buf + got, size - got);
    if (!n.ok()) return n.error();
    // The end of the file is not an error: the caller learns of it from a count below size.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Error File::Close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so a second Close() or the destructor cannot close a number the system
  // has since given to another file.
  const int fd = std::exchange(fd_, -1);
  // close(2) releases the descriptor even when it reports EINTR; never retry it.
  if (::close(fd) != 0) return Error::System(errno, "close", path_);
  return {};
}

FileMap::FileMap(FileMap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMap& FileMap::operator=(FileMap&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMap::~FileMap() {
  if (data_) ::munmap(data_, size_);
}

Result<FileMap> FileMap::Map(const File& file, uint64_t size) {
  FileMap m;
  if (size == 0) return m;  // mmap refuses a length of zero
  // Where size_t has 32 bits, the cast below would cut a larger length short.
  if (size > SIZE_MAX) return Error::System(EFBIG, "mmap", file.path());
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (p == MAP_FAILED) return Error::System(errno, "mmap", file.path());
  m.data_ = p;
  m.size_ = static_cast<size_t>(size);
  return m;
}

Result<FileMap> FileMap::MapFile(const std::string& path) {
  Result<File> f = File::Open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  // The size comes from the open descriptor, not the path, so a rename in between cannot pair one
  // file's size with another's bytes.
  Result<uint64_t> size = f->Size();
  if (!size.ok()) return size.error();
  return Map(*f, *size);
}

Error SyncDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail when the path names something other than a directory.
  Result<File> d = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!d.ok()) return d.error();
  return d->Sync();
}

Result<std::string> ReadFile(const std::string& path) {
  Result<File> f = File::Open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  std::string out;
  char buf[65536];
  // Reads until a read returns 0 instead of relying on the reported size, which is 0 for many
  // files under /proc.
  for (;;) {
    Result<size_t> n = f->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<std::string> ReadSecretFile(const std::string& path, size_t limit) {
  Result<File> f = File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f.ok()) return f.error();
  // Only a hint for the first buffer. A 300-byte file gets 301 bytes: one read fills 300, the next
  // finds the end in the spare byte. If the size is unknown, 4096 is used, still capped at limit +
  // 1.
  Result<uint64_t> size = f->Size();
  // One byte more than the size, so that the end is seen without growing.
  std::string buf(std::min<size_t>(limit + 1, std::max<size_t>(256, size.ok() ? *size + 1 : 4096)),
                  '\0');
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      // The buffer never exceeds limit + 1 bytes, so filling it that far proves the file is too
      // large. With a limit of 1000, a file of exactly 1000 bytes leaves one byte free and passes.
      if (used > limit) {
        explicit_bzero(buf.data(), buf.size());
        return Error::New(path + ": larger than " + std::to_string(limit) + " bytes");
      }
      // A new string is made by hand because resize() could free the old storage with the secret
      // still in it.
      std::string bigger(std::min(limit + 1, buf.size() * 2), '\0');
      std::memcpy(bigger.data(), buf.data(), used);
      // Must come before the swap, after which bigger owns the old storage and frees it at the end
      // of this block.
      explicit_bzero(buf.data(), buf.size());
      buf.swap(bigger);
    }
    Result<size_t> n = f->Read(buf.data() + used, buf.size() - used);
    if (!n.ok()) {
      // Bytes from earlier reads may already be here, so they are wiped before the error is
      // returned.
      explicit_bzero(buf.data(), buf.size());
      return n.error();
    }
    if (*n == 0) break;
    used += *n;
  }
  buf.resize(used);  // shrinking keeps the storage: nothing is copied
  return buf;
}

}  // namespace quarndb::util
