#include "server/wal.h"

#include <fcntl.h>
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

// The payload of a frame: its records joined by "\n". Frames are built here and split by
// ApplyRecords above; nothing else knows the layout.
class WalFrameBuilder {
 public:
  void Add(std::string_view record) {
    if (records_++ > 0) payload_ += '\n';
    payload_ += record;
  }
  bool empty() const { return records_ == 0; }
  size_t payload_size() const { return payload_.size(); }
  // The frame of the records added so far; the builder is left empty.
  std::string Take() {
    std::string frame = WalFrame(payload_);
    payload_.clear();
    records_ = 0;
    return frame;
  }

 private:
  std::string payload_;
  size_t records_ = 0;
};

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

Wal::~Wal() = default;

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
  util::Result<util::File> file = util::File::Open(path_, O_RDWR | O_CREAT | O_APPEND, 0666);
  if (!file.ok()) return file.error();
  util::Result<uint64_t> bytes = file->Size();
  if (!bytes.ok()) return bytes.error();
  util::Result<WalReplay> info = WalReplay{};
  {
    util::Result<util::FileMap> map = util::FileMap::Map(*file, *bytes);
    if (!map.ok()) return map.error();
    info = Replay(map->bytes(), path_, apply);
  }
  if (!info.ok()) return info.error();
  legacy_ = info->legacy;
  size_ = info->good_bytes;
  if (!legacy_) {
    util::Error err;
    if (info->dropped_bytes > 0) err = file->Truncate(size_);
    if (!err && size_ == 0) {
      err = WriteAll(*file, WalHeader());
      size_ = WalHeader().size();
    }
    if (!err) err = file->DataSync();
    if (!err && created) err = util::SyncDir(dir_);
    if (err) return err;
  }
  file_ = std::move(*file);
  return info;
}

util::Error Wal::WriteAll(util::File& file, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write_(file.fd(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error::System(errno, "write", file.path());
    if (n == 0) return util::Error::System(ENOSPC, "write", file.path());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Error Wal::Append(const std::vector<std::string>& records) {
  if (!file_.is_open()) return {};
  if (broken_) return broken_;
  if (legacy_) return util::Error::New(path_ + ": the old log must be rewritten before appending");
  std::string frame;
  {
    WalFrameBuilder b;
    for (const std::string& r : records) b.Add(r);
    frame = b.Take();
  }
  util::Error err = WriteAll(file_, frame);
  if (!err) err = file_.DataSync();
  if (!err) {
    size_ += frame.size();
    return {};
  }
  // Cut the log back to its last good frame, so that the failed write is not replayed later.
  if (file_.Truncate(size_) || file_.DataSync()) {
    broken_ = util::Error::New(path_ + ": the log could not be cut back after a failed write (" +
                               err.message() + "); writes are refused until a restart");
  }
  return util::Error::New("write not logged, nothing changed: " + err.message());
}

util::Error Wal::Compact(const EmitFn& emit) {
  if (!file_.is_open()) return {};
  util::Result<util::File> tmp =
      util::File::Open(path_ + ".tmp", O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0666);
  if (!tmp.ok()) return tmp.error();
  util::Error err = WriteAll(*tmp, WalHeader());
  uint64_t written = WalHeader().size();
  WalFrameBuilder frame;
  auto flush = [&] {
    if (!err && !frame.empty()) {
      std::string bytes = frame.Take();
      err = WriteAll(*tmp, bytes);
      written += bytes.size();
    }
    frame = WalFrameBuilder();
  };
  emit([&](const std::string& record) {
    frame.Add(record);
    if (frame.payload_size() >= kCompactFrame) flush();
  });
  flush();
  if (!err) err = tmp->Sync();
  if (!err && ::rename(tmp->path().c_str(), path_.c_str()) != 0) {
    err = util::Error::System(errno, "rename", tmp->path());
  }
  if (err) {
    ::unlink(tmp->path().c_str());
    return err;
  }
  // The new file is the log from now on: append through the descriptor that wrote it.
  file_ = std::move(*tmp);
  size_ = written;
  legacy_ = false;
  broken_ = {};
  return util::SyncDir(dir_);
}

}  // namespace quarndb::server
