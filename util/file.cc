#include "util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarndb::util {

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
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
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::System(errno, "open", path);
  return File(fd, path);
}

Error File::WriteAll(std::string_view data) { return WriteAllFd(fd_, data, path_); }

Error WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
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
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Error File::Close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // close(2) releases the descriptor even when it reports EINTR; never retry it.
  if (::close(fd) != 0) return Error::System(errno, "close", path_);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Result<File> f = File::Open(path, O_RDONLY);
  if (!f.ok()) return f.error();
  std::string out;
  char buf[65536];
  for (;;) {
    Result<size_t> n = f->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace quarndb::util
