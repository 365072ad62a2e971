#include "server/wal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>

namespace quarndb::server {
namespace {

constexpr std::string_view kMagic = "QDBWAL";
constexpr char kVersion = 2;  // 1 was the JSON-lines log without checksums
constexpr size_t kHeaderSize = 8;
constexpr size_t kFrameHead = 12;  // length (8) + CRC-32 (4)
constexpr std::string_view kLegacyCommit = "{\"c\":1}";
// Frames written by Compact carry about this many bytes of records each.
constexpr size_t kCompactFrame = 1 << 20;

uint32_t Crc(std::string_view len_bytes, std::string_view payload) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(len_bytes.data()),
            static_cast<uInt>(len_bytes.size()));
  // zlib takes lengths as uInt: feed large payloads in pieces.
  for (size_t off = 0; off < payload.size();) {
    size_t n = std::min<size_t>(payload.size() - off, 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(payload.data() + off), static_cast<uInt>(n));
    off += n;
  }
  return static_cast<uint32_t>(c);
}

uint64_t Load64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint32_t Load32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Calls `apply` on each "\n"-separated record of `payload`.
util::Error ApplyRecords(std::string_view payload, const Wal::ApplyFn& apply) {
  while (!payload.empty()) {
    size_t nl = payload.find('\n');
    std::string_view rec = payload.substr(0, nl);
    if (util::Error err = apply(rec)) return err;
    payload = nl == std::string_view::npos ? std::string_view() : payload.substr(nl + 1);
  }
  return {};
}

// The first log format: JSON lines, each write closed by a commit line; lines after the last
// commit belong to a write that was never answered.
util::Result<WalReplay> ReplayLegacy(std::string_view bytes, const std::string& name,
                                     const Wal::ApplyFn& apply) {
  WalReplay info;
  info.legacy = true;
  size_t group = 0;  // start of the current group
  long lineno = 0, group_line = 1;
  for (size_t at = 0; at < bytes.size();) {
    size_t nl = bytes.find('\n', at);
    if (nl == std::string_view::npos) break;  // a torn last line
    ++lineno;
    if (bytes.substr(at, nl - at) == kLegacyCommit) {
      std::string_view payload = bytes.substr(group, at - group);
      if (!payload.empty()) payload.remove_suffix(1);  // the new line before the commit
      long line = group_line;
      util::Error err = ApplyRecords(payload, [&](std::string_view rec) {
        util::Error e = apply(rec);
        ++line;
        return e;
      });
      if (err) {
        return util::Error::New(name + ": line " + std::to_string(line) + ": " + err.message());
      }
      ++info.writes;
      group = nl + 1;
      group_line = lineno + 1;
    }
    at = nl + 1;
  }
  info.good_bytes = group;
  info.dropped_bytes = bytes.size() - group;
  return info;
}

// A read-only map of a whole file; empty for an empty file.
class Mapping {
 public:
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  util::Error Map(int fd, size_t size, const std::string& path) {
    if (size == 0) return {};
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return util::Error::System(errno, "mmap", path);
    data_ = p;
    size_ = size;
    return {};
  }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

util::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Error::System(errno, "open", dir);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return util::Error::System(saved, "fsync", dir);
  return {};
}

}  // namespace

std::string_view WalHeader() {
  static const std::string h = std::string(kMagic) + kVersion + '\n';
  return h;
}

std::string WalFrame(std::string_view payload) {
  std::string out;
  out.reserve(kFrameHead + payload.size());
  Put(out, payload.size(), 8);
  Put(out, Crc(std::string_view(out).substr(0, 8), payload), 4);
  out.append(payload);
  return out;
}

Wal::Wal(WriteFn write) : write_(std::move(write)) {
  if (!write_) write_ = [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); };
}

Wal::~Wal() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<WalReplay> Wal::Replay(std::string_view bytes, const std::string& name,
                                    const ApplyFn& apply) {
  if (!bytes.empty() && bytes.front() == '{') return ReplayLegacy(bytes, name, apply);
  WalReplay info;
  if (bytes.size() < kHeaderSize) {
    // Empty, or a header cut short while the log was created.
    if (WalHeader().substr(0, bytes.size()) != bytes) {
      return util::Error::New(name + ": not a write-ahead log of this server");
    }
    info.dropped_bytes = bytes.size();
    return info;
  }
  if (!bytes.starts_with(kMagic) || bytes[kHeaderSize - 1] != '\n') {
    return util::Error::New(name + ": not a write-ahead log of this server");
  }
  if (bytes[kMagic.size()] != kVersion) {
    return util::Error::New(name + ": log format version " +
                            std::to_string(static_cast<unsigned char>(bytes[kMagic.size()])) +
                            " is not one this server reads (it reads version " +
                            std::to_string(kVersion) + " and the JSON-lines log)");
  }
  size_t at = kHeaderSize;
  while (at < bytes.size()) {
    std::string_view rest = bytes.substr(at);
    bool torn = rest.size() < kFrameHead;
    uint64_t len = torn ? 0 : Load64(rest.data());
    torn = torn || len > rest.size() - kFrameHead;
    bool bad =
        torn || Crc(rest.substr(0, 8), rest.substr(kFrameHead, len)) != Load32(rest.data() + 8);
    if (bad) {
      // A crash mid-append leaves a frame cut short, one whose bytes did not all reach the disk
      // (bad CRC) as the last thing in the file, or zeros where the file was extended.
      bool tail = torn || kFrameHead + len == rest.size() ||
                  rest.find_first_not_of('\0') == std::string_view::npos;
      if (!tail) {
        return util::Error::New(name + ": damaged frame at offset " + std::to_string(at) +
                                " followed by " + std::to_string(rest.size()) +
                                " more bytes; refusing to drop the writes after it");
      }
      info.dropped_bytes = rest.size();
      break;
    }
    if (util::Error err = ApplyRecords(rest.substr(kFrameHead, len), apply)) {
      return util::Error::New(name + ": frame at offset " + std::to_string(at) + ": " +
                              err.message());
    }
    ++info.writes;
    at += kFrameHead + len;
  }
  info.good_bytes = bytes.size() - info.dropped_bytes;
  return info;
}

util::Result<WalReplay> Wal::Open(const std::string& dir, const ApplyFn& apply) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Error::System(ec.value(), "mkdir", dir);
  dir_ = dir;
  path_ = dir + "/wal.log";
  bool created = ::access(path_.c_str(), F_OK) != 0;
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return util::Error::System(errno, "open", path_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    return util::Error::System(saved, "fstat", path_);
  }
  util::Result<WalReplay> info = WalReplay{};
  {
    Mapping map;
    if (util::Error err = map.Map(fd, static_cast<size_t>(st.st_size), path_)) {
      ::close(fd);
      return err;
    }
    info = Replay(map.bytes(), path_, apply);
  }
  if (!info.ok()) {
    ::close(fd);
    return info.error();
  }
  fd_ = fd;
  legacy_ = info->legacy;
  size_ = info->good_bytes;
  if (legacy_) return info;
  util::Error err;
  if (info->dropped_bytes > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    err = util::Error::System(errno, "ftruncate", path_);
  }
  if (!err && size_ == 0) {
    err = WriteAll(fd_, WalHeader(), path_);
    size_ = WalHeader().size();
  }
  if (!err && ::fdatasync(fd_) != 0) err = util::Error::System(errno, "fdatasync", path_);
  if (!err && created) err = SyncDir(dir_);
  if (err) {
    ::close(fd_);
    fd_ = -1;
    return err;
  }
  return info;
}

util::Error Wal::WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write_(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error::System(errno, "write", path);
    if (n == 0) return util::Error::System(ENOSPC, "write", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Error Wal::Append(const std::vector<std::string>& records) {
  if (fd_ < 0) return {};
  if (broken_) return broken_;
  if (legacy_) return util::Error::New(path_ + ": the old log must be rewritten before appending");
  std::string payload;
  size_t n = 0;
  for (const std::string& r : records) n += r.size() + 1;
  payload.reserve(n);
  for (const std::string& r : records) {
    if (!payload.empty()) payload += '\n';
    payload += r;
  }
  std::string frame = WalFrame(payload);
  payload = std::string();
  util::Error err = WriteAll(fd_, frame, path_);
  if (!err && ::fdatasync(fd_) != 0) err = util::Error::System(errno, "fdatasync", path_);
  if (!err) {
    size_ += frame.size();
    return {};
  }
  // Cut the log back to its last good frame, so that the failed write is not replayed later.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0 || ::fdatasync(fd_) != 0) {
    broken_ = util::Error::New(path_ + ": the log could not be cut back after a failed write (" +
                               err.message() + "); writes are refused until a restart");
  }
  return util::Error::New("write not logged, nothing changed: " + err.message());
}

util::Error Wal::Compact(const EmitFn& emit) {
  if (fd_ < 0) return {};
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return util::Error::System(errno, "open", tmp);
  util::Error err = WriteAll(fd, WalHeader(), tmp);
  uint64_t written = WalHeader().size();
  std::string payload;
  auto flush = [&] {
    if (!err && !payload.empty()) {
      std::string frame = WalFrame(payload);
      err = WriteAll(fd, frame, tmp);
      written += frame.size();
    }
    payload.clear();
  };
  emit([&](const std::string& record) {
    if (!payload.empty()) payload += '\n';
    payload += record;
    if (payload.size() >= kCompactFrame) flush();
  });
  flush();
  if (!err && ::fsync(fd) != 0) err = util::Error::System(errno, "fsync", tmp);
  if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) {
    err = util::Error::System(errno, "rename", tmp);
  }
  if (err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  // The new file is the log from now on: append through the descriptor that wrote it.
  ::close(fd_);
  fd_ = fd;
  size_ = written;
  legacy_ = false;
  broken_ = {};
  return SyncDir(dir_);
}

}  // namespace quarndb::server
