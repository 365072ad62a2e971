#include "server/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "util/file.h"

namespace quarndb::server {
namespace {

constexpr std::string_view kCommit = "{\"c\":1}";

}  // namespace

Wal::~Wal() {
  if (fd_ >= 0) ::close(fd_);
}

util::Error Wal::Open(const std::string& dir,
                      const std::function<util::Error(std::string_view)>& apply) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Error::System(ec.value(), "mkdir", dir);
  path_ = dir + "/wal.log";

  std::ifstream in(path_, std::ios::binary);
  if (in) {
    std::vector<std::string> group;
    std::string line;
    long lineno = 0;
    long group_start = 1;
    while (std::getline(in, line)) {
      ++lineno;
      if (line == kCommit) {
        for (size_t i = 0; i < group.size(); ++i) {
          if (util::Error err = apply(group[i])) {
            return util::Error::New(path_ + ": line " + std::to_string(group_start + i) + ": " +
                                    err.message());
          }
        }
        group.clear();
        group_start = lineno + 1;
      } else {
        group.push_back(std::move(line));
      }
    }
    // Records after the last commit belong to a write that was never answered.
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) return util::Error::System(errno, "open", path_);
  return {};
}

util::Error Wal::Append(const std::vector<std::string>& records) {
  if (fd_ < 0) return {};
  std::string buf;
  size_t n = kCommit.size() + 1;
  for (const std::string& r : records) n += r.size() + 1;
  buf.reserve(n);
  for (const std::string& r : records) {
    buf += r;
    buf += '\n';
  }
  buf += kCommit;
  buf += '\n';
  if (util::Error err = util::WriteAllFd(fd_, buf, path_)) return err;
  if (::fdatasync(fd_) != 0) return util::Error::System(errno, "fdatasync", path_);
  return {};
}

util::Error Wal::Compact(
    const std::function<void(const std::function<void(const std::string&)>&)>& emit) {
  if (fd_ < 0) return {};
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::Error::System(errno, "open", tmp);
  util::Error err;
  std::string buf;
  auto flush = [&] {
    if (!err) err = util::WriteAllFd(fd, buf, tmp);
    buf.clear();
  };
  emit([&](const std::string& record) {
    buf += record;
    buf += '\n';
    if (buf.size() >= (1 << 20)) flush();
  });
  buf += kCommit;
  buf += '\n';
  flush();
  if (!err && ::fsync(fd) != 0) err = util::Error::System(errno, "fsync", tmp);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) {
    err = util::Error::System(errno, "rename", tmp);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int nfd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (nfd < 0) return util::Error::System(errno, "open", path_);
  ::close(fd_);
  fd_ = nfd;
  return {};
}

}  // namespace quarndb::server
