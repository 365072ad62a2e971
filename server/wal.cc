#include "server/wal.h"

#include <zlib.h>

#include <algorithm>

namespace quarndb::server {
namespace {

constexpr std::string_view kMagic = "QDBWAL";
constexpr char kVersion = 3;     // 2: one CRC over length and payload; 1: JSON lines
constexpr char kVersionCrc = 2;  // still read, then rewritten
constexpr size_t kHeaderSize = 8;
constexpr size_t kHeadV2 = 12;  // length (8) + CRC-32 of length and payload (4)
constexpr std::string_view kLegacyCommit = "{\"c\":1}";
// Frames written by Compact carry about this many bytes of records each.
constexpr size_t kCompactFrame = 1 << 20;

uint32_t Crc(uint32_t c, std::string_view bytes) {
  // zlib takes lengths as uInt: feed large buffers in pieces.
  for (size_t off = 0; off < bytes.size();) {
    size_t n = std::min<size_t>(bytes.size() - off, 1u << 30);
    c = static_cast<uint32_t>(
        crc32(c, reinterpret_cast<const Bytef*>(bytes.data() + off), static_cast<uInt>(n)));
    off += n;
  }
  return c;
}
uint32_t Crc(std::string_view bytes) { return Crc(0, bytes); }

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

void StoreLE(char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

bool AllZero(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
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

util::Error Damage(const std::string& name, size_t at, std::string_view what, size_t lost) {
  return util::Error::New(name + ": " + std::string(what) + " at offset " + std::to_string(at) +
                          "; opening would drop the " + std::to_string(lost) +
                          " bytes of log from there, so the log is left as it is");
}

// One frame of the current format starting at `rest`: its payload, or why it is not whole.
enum class FrameState { kGood, kTorn, kDamaged };
struct FrameRead {
  FrameState state;
  std::string_view payload;
  const char* what = "";  // what is wrong, for kDamaged
};

FrameRead ReadFrame(std::string_view rest) {
  constexpr size_t kHead = WalFrameBuffer::kHead;
  // A head cut short by the end of the file, or zeros where the file was extended.
  if (rest.size() < kHead || AllZero(rest)) return {FrameState::kTorn, {}};
  if (Crc(rest.substr(0, 12)) != Load32(rest.data() + 12)) {
    return {FrameState::kDamaged, {}, "damaged frame head"};
  }
  uint64_t len = Load64(rest.data());
  if (len > rest.size() - kHead) return {FrameState::kTorn, {}};  // cut short by the end
  std::string_view payload = rest.substr(kHead, len);
  if (Crc(payload) != Load32(rest.data() + 8)) {
    // The last frame of the file, its pages not all written when the power went.
    if (AllZero(rest.substr(kHead + len))) return {FrameState::kTorn, {}};
    return {FrameState::kDamaged, {}, "damaged frame"};
  }
  return {FrameState::kGood, payload};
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

// Frames of version 2: the CRC covers the length and the payload, so a damaged length cannot be
// told from a cut: a length past the end of the file is taken for a torn tail.
util::Result<WalReplay> ReplayV2(std::string_view bytes, const std::string& name,
                                 const Wal::ApplyFn& apply) {
  WalReplay info;
  size_t at = kHeaderSize;
  while (at < bytes.size()) {
    std::string_view rest = bytes.substr(at);
    bool torn = rest.size() < kHeadV2;
    uint64_t len = torn ? 0 : Load64(rest.data());
    torn = torn || len > rest.size() - kHeadV2;
    bool bad =
        torn || Crc(Crc(rest.substr(0, 8)), rest.substr(kHeadV2, len)) != Load32(rest.data() + 8);
    if (bad) {
      if (!torn && kHeadV2 + len != rest.size() && !AllZero(rest)) {
        return Damage(name, at, "damaged frame", rest.size());
      }
      info.dropped_bytes = rest.size();
      break;
    }
    if (util::Error err = ApplyRecords(rest.substr(kHeadV2, len), apply)) {
      return util::Error::New(name + ": frame at offset " + std::to_string(at) + ": " +
                              err.message());
    }
    ++info.writes;
    at += kHeadV2 + len;
  }
  info.good_bytes = bytes.size() - info.dropped_bytes;
  return info;
}

}  // namespace

WalFrameBuffer::WalFrameBuffer() : buf_(kHead, '\0') {}

std::string& WalFrameBuffer::NewRecord() {
  if (records_++ > 0) buf_ += '\n';
  return buf_;
}

void WalFrameBuffer::Rewind(size_t mark, size_t records) {
  buf_.resize(std::max(mark, kHead));
  records_ = records;
}

std::string_view WalFrameBuffer::Seal() {
  std::string_view payload = std::string_view(buf_).substr(kHead);
  StoreLE(buf_.data(), payload.size(), 8);
  StoreLE(buf_.data() + 8, Crc(payload), 4);
  StoreLE(buf_.data() + 12, Crc(std::string_view(buf_).substr(0, 12)), 4);
  return buf_;
}

void WalFrameBuffer::Clear() {
  buf_.resize(kHead);
  records_ = 0;
}

std::string_view WalHeader() {
  static const std::string h = std::string(kMagic) + kVersion + '\n';
  return h;
}

std::string WalFrame(std::string_view payload) {
  WalFrameBuffer b;
  b.NewRecord() += payload;  // one "record": the payload as it is
  return std::string(b.Seal());
}

Wal::Wal(Env* env) : env_(env) {}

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
  char version = bytes[kMagic.size()];
  if (version == kVersionCrc) return ReplayV2(bytes, name, apply);
  if (version != kVersion) {
    return util::Error::New(name + ": log format version " +
                            std::to_string(static_cast<unsigned char>(version)) +
                            " is not one this server reads (it reads versions 2 and " +
                            std::to_string(kVersion) + " and the JSON-lines log)");
  }
  size_t at = kHeaderSize;
  while (at < bytes.size()) {
    std::string_view rest = bytes.substr(at);
    FrameRead f = ReadFrame(rest);
    if (f.state == FrameState::kDamaged) return Damage(name, at, f.what, rest.size());
    if (f.state == FrameState::kTorn) {
      info.dropped_bytes = rest.size();
      break;
    }
    if (util::Error err = ApplyRecords(f.payload, apply)) {
      return util::Error::New(name + ": frame at offset " + std::to_string(at) + ": " +
                              err.message());
    }
    ++info.writes;
    at += WalFrameBuffer::kHead + f.payload.size();
  }
  info.good_bytes = bytes.size() - info.dropped_bytes;
  return info;
}

util::Result<WalReplay> Wal::Open(const std::string& dir, const ApplyFn& apply) {
  if (util::Error err = env_->CreateDir(dir)) return err;
  dir_ = dir;
  path_ = dir + "/wal.log";
  bool created = !env_->FileExists(path_);
  util::Result<WalReplay> info = WalReplay{};
  if (!created) {
    util::Result<std::unique_ptr<FileContents>> bytes = env_->ReadFile(path_);
    if (!bytes.ok()) return bytes.error();
    info = Replay((*bytes)->bytes(), path_, apply);
    if (!info.ok()) return info.error();
    std::string_view b = (*bytes)->bytes();
    old_format_ = info->legacy || (b.size() >= kHeaderSize && b[kMagic.size()] != kVersion);
  }
  util::Result<std::unique_ptr<WritableFile>> file = env_->OpenAppend(path_, false);
  if (!file.ok()) return file.error();
  size_ = info->good_bytes;
  if (!old_format_) {
    util::Error err;
    if (info->dropped_bytes > 0) err = (*file)->Truncate(size_);
    if (!err && size_ == 0) {
      err = (*file)->Append(WalHeader());
      size_ = WalHeader().size();
    }
    if (!err) err = (*file)->Sync();
    if (!err && created) err = env_->SyncDir(dir_);
    if (err) return err;
  }
  file_ = std::move(*file);
  return info;
}

util::Error Wal::Append(WalFrameBuffer& frame) {
  if (!file_) return {};
  if (broken_) return broken_;
  if (old_format_) {
    return util::Error::New(path_ + ": the old log must be rewritten before appending");
  }
  std::string_view bytes = frame.Seal();
  util::Error err = file_->Append(bytes);
  const bool wrote = !err;
  if (wrote) err = file_->Sync();
  if (!err) {
    size_ += bytes.size();
    return {};
  }
  // Cut the log back to its last good frame, so that the failed write is not replayed later.
  // After a failed flush the kernel may have dropped pages it still reports as written, so
  // nothing flushed afterwards could be trusted: the log refuses writes until it is read again.
  util::Error cut = file_->Truncate(size_);
  if (!cut) cut = file_->Sync();
  if (cut) {
    broken_ = util::Error::New(path_ + ": the log could not be cut back after a failed write (" +
                               err.message() + "); writes are refused until a restart");
  } else if (wrote) {
    broken_ = util::Error::New(path_ + ": a flush of the log failed (" + err.message() +
                               "); writes are refused until a restart");
  }
  return util::Error::New("write not logged, nothing changed: " + err.message());
}

util::Error Wal::Compact(const EmitFn& emit) {
  if (!file_) return {};
  const std::string tmp_path = path_ + ".tmp";
  util::Result<std::unique_ptr<WritableFile>> tmp = env_->OpenAppend(tmp_path, true);
  if (!tmp.ok()) return tmp.error();
  util::Error err = (*tmp)->Append(WalHeader());
  uint64_t written = WalHeader().size();
  WalFrameBuffer frame;
  auto flush = [&] {
    if (!err && !frame.empty()) {
      std::string_view bytes = frame.Seal();
      err = (*tmp)->Append(bytes);
      written += bytes.size();
    }
    frame.Clear();
  };
  emit([&](const std::string& record) {
    frame.NewRecord() += record;
    if (frame.payload_size() >= kCompactFrame) flush();
  });
  flush();
  if (!err) err = (*tmp)->Sync();
  if (!err) err = env_->Rename(tmp_path, path_);
  if (err) {
    (void)env_->Remove(tmp_path);
    return err;
  }
  // The new file is the log from now on: append through the descriptor that wrote it.
  file_ = std::move(*tmp);
  size_ = written;
  old_format_ = false;
  broken_ = {};
  if (util::Error synced = env_->SyncDir(dir_)) {
    // The rename may not survive a crash, and with it whatever is appended to the new file.
    broken_ = util::Error::New(path_ + ": the rewritten log could not be made durable (" +
                               synced.message() + "); writes are refused until a restart");
    return synced;
  }
  return {};
}

}  // namespace quarndb::server
