#include "server/storage/wal.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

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
// The unit in which writes reach the disk: what a power cut keeps or loses as a whole.
constexpr size_t kSector = 512;
// A frame buffer that grew past this for one large write is given back after it.
constexpr size_t kKeepFrameBuffer = 16 << 20;
// Replay lets the memory of the file it has read go in steps of this many bytes.
constexpr uint64_t kReleaseStep = 64 << 20;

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

// Whether the bytes [from, to) of the file are all zeros.
bool ZeroRange(std::string_view file, size_t from, size_t to) {
  return AllZero(file.substr(from, std::min(to, file.size()) - std::min(from, to)));
}

// Whether a crash can have lost a sector holding part of the bytes [from, to) of the frame at
// `at` of `file`: such a sector reads as zeros from the frame (or from the start of the sector)
// to the end of the sector or of the file. Writes reach the disk a sector at a time, so that is
// what a sector written after the last flush and not yet on the disk when the power went looks
// like; a bit flipped in written data does not.
bool SectorLost(std::string_view file, size_t at, size_t from, size_t to) {
  for (size_t s = from / kSector * kSector; s < to && s < file.size(); s += kSector) {
    if (ZeroRange(file, std::max(s, at), s + kSector)) return true;
  }
  return false;
}

bool HeadSectorLost(std::string_view file, size_t at) {
  return SectorLost(file, at, at, at + WalFrameBuffer::kHead);
}

// Whether a whole frame of the current format (head and payload checking out) starts anywhere
// in `file` from `from` on. A torn tail is the last frame only: a frame after it proves damage.
bool FrameAfter(std::string_view file, size_t from) {
  constexpr size_t kHead = WalFrameBuffer::kHead;
  for (size_t q = from; q + kHead <= file.size(); ++q) {
    const char* h = file.data() + q;
    if (Crc(std::string_view(h, 12)) != Load32(h + 12)) continue;
    const uint64_t len = Load64(h);
    if (len > file.size() - q - kHead) continue;
    if (Crc(file.substr(q + kHead, len)) == Load32(h + 8)) return true;
  }
  return false;
}

// One frame of the current format at offset `at` of `file`: its payload, or why it is not whole.
enum class FrameState { kGood, kTorn, kDamaged };
struct FrameRead {
  FrameState state;
  std::string_view payload;
  const char* what = "";  // what is wrong, for kDamaged
};

FrameRead ReadFrame(std::string_view file, size_t at) {
  constexpr size_t kHead = WalFrameBuffer::kHead;
  const std::string_view rest = file.substr(at);
  // A head cut short by the end of the file, or zeros where the file was extended.
  if (rest.size() < kHead || AllZero(rest)) return {FrameState::kTorn, {}};
  if (Crc(rest.substr(0, 12)) != Load32(rest.data() + 12)) {
    // The first bytes of a head and zeros to the end of the file: a head that straddled a
    // sector whose second part never reached the disk.
    const size_t last = rest.find_last_not_of('\0');
    if (last < kHead) return {FrameState::kTorn, {}};
    // A head whose sector was lost while a later one of the same frame was kept: the last frame.
    if (HeadSectorLost(file, at) && !FrameAfter(file, at + 1)) return {FrameState::kTorn, {}};
    return {FrameState::kDamaged, {}, "damaged frame head"};
  }
  uint64_t len = Load64(rest.data());
  if (len > rest.size() - kHead) return {FrameState::kTorn, {}};  // cut short by the end
  std::string_view payload = rest.substr(kHead, len);
  if (Crc(payload) != Load32(rest.data() + 8)) {
    // The last frame of the file, its sectors not all written when the power went: one of them
    // reads as zeros. Any other mismatch is damage to bytes that were written.
    if (AllZero(rest.substr(kHead + len)) && SectorLost(file, at, at + kHead, at + kHead + len)) {
      return {FrameState::kTorn, {}};
    }
    return {FrameState::kDamaged, {}, "damaged frame"};
  }
  return {FrameState::kGood, payload};
}

// Whether `line` is one record of the JSON-lines log: a JSON object and nothing else.
bool IsRecordLine(std::string_view line) {
  return !line.empty() && line.front() == '{' && nlohmann::json::accept(line);
}

// The first log format: JSON lines, each write closed by a commit line; lines after the last
// commit belong to a write that was never answered. Every whole line must be a record (a JSON
// object): one that is not is damage, since appends only ever cut the last line short.
util::Result<WalReplay> ReplayLegacy(std::string_view bytes, const std::string& name,
                                     const Wal::ApplyFn& apply, const Wal::ProgressFn& progress) {
  WalReplay info;
  info.format = 1;
  size_t group = 0;  // start of the current group
  long lineno = 0, group_line = 1;
  for (size_t at = 0; at < bytes.size();) {
    size_t nl = bytes.find('\n', at);
    if (nl == std::string_view::npos) break;  // a torn last line
    ++lineno;
    const std::string_view line = bytes.substr(at, nl - at);
    if (line == kLegacyCommit) {
      std::string_view payload = bytes.substr(group, at - group);
      if (!payload.empty()) payload.remove_suffix(1);  // the new line before the commit
      long rec_line = group_line;
      util::Error err = ApplyRecords(payload, [&](std::string_view rec) {
        util::Error e = apply(rec);
        ++rec_line;
        return e;
      });
      if (err) {
        return util::Error::New(name + ": line " + std::to_string(rec_line) + ": " + err.message());
      }
      ++info.writes;
      group = nl + 1;
      group_line = lineno + 1;
      if (progress) progress(group);
    } else if (!IsRecordLine(line)) {
      return Damage(name, at, "line " + std::to_string(lineno) + " is not a log record",
                    bytes.size() - group);
    }
    at = nl + 1;
  }
  info.good_bytes = group;
  info.dropped_bytes = bytes.size() - group;
  return info;
}

// Frames of version 2: the CRC covers the length and the payload, so a damaged length has to
// be told from a cut another way. A frame that runs past the end of the file is the torn last
// frame only when no whole frame follows its head and it does not check out as a whole frame of
// the length that remains (either means the length was damaged).
bool V2FrameAt(std::string_view file, size_t q, uint64_t len) {
  if (q + kHeadV2 > file.size() || len > file.size() - q - kHeadV2) return false;
  return Crc(Crc(file.substr(q, 8)), file.substr(q + kHeadV2, len)) == Load32(file.data() + q + 8);
}

bool V2DamagedLength(std::string_view file, size_t at) {
  // Whole with the length that remains, zeros at the end aside (a damaged last length).
  const size_t end = file.find_last_not_of('\0') + 1;
  if (end > at + kHeadV2) {
    const uint64_t len = end - at - kHeadV2;
    char le[8];
    StoreLE(le, len, 8);
    if (Crc(Crc(std::string_view(le, 8)), file.substr(at + kHeadV2, len)) ==
        Load32(file.data() + at + 8)) {
      return true;
    }
  }
  for (size_t q = at + 1; q + kHeadV2 <= file.size(); ++q) {
    if (V2FrameAt(file, q, Load64(file.data() + q))) return true;
  }
  return false;
}

util::Result<WalReplay> ReplayV2(std::string_view bytes, const std::string& name,
                                 const Wal::ApplyFn& apply, const Wal::ProgressFn& progress) {
  WalReplay info;
  info.format = 2;
  size_t at = kHeaderSize;
  while (at < bytes.size()) {
    std::string_view rest = bytes.substr(at);
    bool torn = rest.size() < kHeadV2;
    uint64_t len = torn ? 0 : Load64(rest.data());
    torn = torn || len > rest.size() - kHeadV2;
    if (torn && !AllZero(rest) && rest.size() >= kHeadV2 && V2DamagedLength(bytes, at)) {
      return Damage(name, at, "damaged frame length", rest.size());
    }
    bool bad =
        torn || Crc(Crc(rest.substr(0, 8)), rest.substr(kHeadV2, len)) != Load32(rest.data() + 8);
    if (bad) {
      // Torn only with the evidence a crash leaves: nothing after it, and a sector of it that
      // never reached the disk.
      if (!torn && !AllZero(rest) &&
          (!AllZero(rest.substr(kHeadV2 + len)) ||
           !SectorLost(bytes, at, at, at + kHeadV2 + len))) {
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
    if (progress) progress(at);
  }
  info.good_bytes = bytes.size() - info.dropped_bytes;
  return info;
}

// Whether a system error in `err`'s chain carries the errno `code`.
bool HasErrno(const util::Error& err, int code) {
  for (util::Error e = err; e; e = e.Unwrap()) {
    if (e.kind() == util::ErrorKind::kSystem && e.code() == code) return true;
  }
  return false;
}

// Whether `errno` of the system error in `err`'s chain says the disk is full.
bool NoSpace(const util::Error& err) { return HasErrno(err, ENOSPC) || HasErrno(err, EDQUOT); }

// `err` as the error of a write that could not be stored: RESOURCE_EXHAUSTED when the disk is
// full, so clients can tell it from a fault of the server.
util::Error NotStored(const std::string& what, const util::Error& err) {
  if (NoSpace(err)) {
    return util::Error::Make(util::ErrorKind::kStatus, what + err.message(),
                             util::kResourceExhausted, err);
  }
  return util::Error::Make(util::ErrorKind::kPlain, what + err.message(), 0, err);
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
  if (buf_.capacity() > kKeepFrameBuffer) {
    std::string().swap(buf_);  // a large write's room goes back to the system
    buf_.assign(kHead, '\0');
  }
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
                                    const ApplyFn& apply, const ProgressFn& progress) {
  if (!bytes.empty() && bytes.front() == '{') return ReplayLegacy(bytes, name, apply, progress);
  WalReplay info;
  // A header cut short, or whose sector never reached the disk, while the log was created:
  // nothing was appended before it was flushed.
  const size_t header_end = std::min(bytes.size(), kHeaderSize);
  if (AllZero(bytes.substr(header_end)) &&
      (bytes.size() < kHeaderSize || WalHeader() != bytes.substr(0, kHeaderSize))) {
    const std::string_view head = bytes.substr(0, header_end);
    const size_t kept = std::min(head.find_last_not_of('\0') + 1, head.size());
    if (WalHeader().substr(0, kept) == head.substr(0, kept)) {
      info.dropped_bytes = bytes.size();
      return info;
    }
  }
  if (bytes.size() < kHeaderSize || !bytes.starts_with(kMagic) || bytes[kHeaderSize - 1] != '\n') {
    return util::Error::New(name +
                            ": not a write-ahead log of this server (or its header is damaged); "
                            "the log is left as it is");
  }
  char version = bytes[kMagic.size()];
  if (version == kVersionCrc) return ReplayV2(bytes, name, apply, progress);
  if (version != kVersion) {
    return util::Error::New(name + ": log format version " +
                            std::to_string(static_cast<unsigned char>(version)) +
                            " is not one this server reads (it reads versions 2 and " +
                            std::to_string(kVersion) + " and the JSON-lines log)");
  }
  info.format = kVersion;
  size_t at = kHeaderSize;
  while (at < bytes.size()) {
    FrameRead f = ReadFrame(bytes, at);
    if (f.state == FrameState::kDamaged) return Damage(name, at, f.what, bytes.size() - at);
    if (f.state == FrameState::kTorn) {
      info.dropped_bytes = bytes.size() - at;
      break;
    }
    if (util::Error err = ApplyRecords(f.payload, apply)) {
      return util::Error::New(name + ": frame at offset " + std::to_string(at) + ": " +
                              err.message());
    }
    ++info.writes;
    at += WalFrameBuffer::kHead + f.payload.size();
    if (progress) progress(at);
  }
  info.good_bytes = bytes.size() - info.dropped_bytes;
  return info;
}

// A name beside `base` that is not taken: base, base.1, base.2, ...
std::string Wal::FreeName(const std::string& base) {
  std::string name = base;
  for (int i = 1; env_->FileExists(name); ++i) name = base + "." + std::to_string(i);
  return name;
}

util::Error Wal::CheckRegular(const std::string& name) {
  const std::string path = dir_ + "/" + name;
  switch (env_->Kind(path)) {
    case FileKind::kMissing:
    case FileKind::kRegular:
      return {};
    case FileKind::kSymlink:
      return util::Error::Status(
          util::kFailedPrecondition,
          path +
              " is a symbolic link: the files of a data directory must be regular files in "
              "it (the directory itself may be a link); nothing was changed");
    case FileKind::kDirectory:
      return util::Error::Status(util::kFailedPrecondition,
                                 path + " is a directory, not a file; nothing was changed");
    case FileKind::kOther:
      break;
  }
  return util::Error::Status(util::kFailedPrecondition,
                             path + " is not a regular file; nothing was changed");
}

util::Error Wal::TakeLock(const std::string& dir) {
  const std::string path = dir + "/LOCK";
  util::Result<std::unique_ptr<FileLock>> lock =
      read_only_ ? env_->LockFileShared(path) : env_->LockFile(path);
  if (lock.ok()) {
    lock_ = std::move(*lock);
    return {};
  }
  const util::Error& err = lock.error();
  if (err.kind() == util::ErrorKind::kStatus &&
      util::StatusCode(err) == util::kFailedPrecondition) {
    return util::Error::Make(err.kind(), "data directory " + dir + " is in use: " + err.message(),
                             err.code(), err);
  }
  if (HasErrno(err, EROFS)) {
    return util::Error::Make(util::ErrorKind::kStatus,
                             "data directory " + dir + " is on a read-only file system (" +
                                 err.message() + "): it can only be opened read-only",
                             util::kFailedPrecondition, err);
  }
  return util::Error::Make(err.kind(),
                           "data directory " + dir + ": cannot take its lock: " + err.message(),
                           err.code(), err);
}

util::Result<WalReplay> Wal::Open(const std::string& dir, const ApplyFn& apply, bool read_only) {
  read_only_ = read_only;
  dir_ = dir;
  path_ = dir + "/wal.log";
  if (read_only) {
    // Nothing is created: a missing directory (a volume not mounted) is not an empty store.
    if (env_->Kind(dir + "/.") != FileKind::kDirectory) {
      return util::Error::Status(util::kFailedPrecondition,
                                 "data directory " + dir +
                                     " does not exist or is not a directory (opened read-only, "
                                     "nothing is created)");
    }
  } else if (util::Error err = env_->CreateDir(dir)) {
    return err;
  }
  for (const char* name : {"LOCK", "wal.log"}) {
    if (util::Error err = CheckRegular(name)) return err;
  }
  if (util::Error err = TakeLock(dir)) return err;
  util::Result<WalReplay> info = WalReplay{};
  // A rewrite that a crash interrupted: the log it was to replace is whole, so it goes.
  const std::string tmp_path = path_ + ".tmp";
  if (!read_only && env_->FileExists(tmp_path) && !env_->Remove(tmp_path)) {
    info->removed_tmp = true;
  }
  const bool created = !env_->FileExists(path_);
  if (!created) {
    util::Result<std::unique_ptr<FileContents>> bytes = env_->ReadFile(path_);
    if (!bytes.ok()) return bytes.error();
    FileContents& contents = **bytes;
    uint64_t released = 0;
    const bool removed_tmp = info->removed_tmp;
    info = Replay(contents.bytes(), path_, apply, [&](uint64_t at) {
      if (at - released >= kReleaseStep) contents.Release(released = at);
    });
    if (!info.ok()) return info.error();
    info->removed_tmp = removed_tmp;
    old_format_ = info->format != 0 && info->format != kVersion;
    old_format_version_ = info->format;
    if (read_only) {
      // A torn tail stays where it is: the caller reports it.
      size_ = info->good_bytes + info->dropped_bytes;
      open_ = true;
      return info;
    }
    // Open for writing before anything is kept aside, so a start that cannot write the log
    // leaves no side file behind.
    util::Result<std::unique_ptr<WritableFile>> file = env_->OpenAppend(path_, false);
    if (!file.ok()) return file.error();
    file_ = std::move(*file);
    if (info->dropped_bytes > 0) {
      // Kept beside the log before anything is cut, so no byte is ever lost by opening.
      util::Result<std::string> kept =
          KeepBytes(contents.bytes().substr(info->good_bytes),
                    path_ + ".torn-at-" + std::to_string(info->good_bytes));
      if (!kept.ok()) {
        // The tail stays where it is, and with it the log as it is: nothing can be appended
        // after it, so writes are refused until a restart with room to keep it.
        broken_ = util::Error::Make(
            util::ErrorKind::kStatus,
            path_ + ": the torn tail of " + std::to_string(info->dropped_bytes) +
                " bytes could not be kept aside (" + kept.error().message() +
                "), so the log is left as it is and writes are refused until a restart",
            NoSpace(kept.error()) ? util::kResourceExhausted : util::kUnavailable, kept.error());
        info->keep_error = broken_.message();
        tail_unkept_ = true;
      } else {
        info->kept_as = *kept;
      }
    }
  } else if (read_only) {
    open_ = true;
    return info;
  } else {
    util::Result<std::unique_ptr<WritableFile>> file = env_->OpenAppend(path_, false);
    if (!file.ok()) return file.error();
    file_ = std::move(*file);
  }
  size_ = info->good_bytes;
  if (!old_format_ && !tail_unkept_) {
    util::Error err;
    if (info->dropped_bytes > 0) err = file_->Truncate(size_);
    if (!err && size_ == 0) {
      err = file_->Append(WalHeader());
      size_ = WalHeader().size();
    }
    if (!err) err = file_->Sync();
    if (!err && created) err = env_->SyncDir(dir_);
    if (err) {
      file_.reset();
      return err;
    }
  }
  if (old_format_ || tail_unkept_) size_ = info->good_bytes + info->dropped_bytes;
  open_ = true;
  return info;
}

util::Result<std::string> Wal::KeepBytes(std::string_view bytes, const std::string& base) {
  for (int i = 0;; ++i) {
    const std::string path = i == 0 ? base : base + "." + std::to_string(i);
    if (env_->FileExists(path)) {
      // An earlier start that kept these bytes and did not get to cut them: that copy serves
      // (flushed again, as that start may have stopped before its flush).
      if (env_->Kind(path) != FileKind::kRegular) continue;
      util::Result<std::unique_ptr<FileContents>> old = env_->ReadFile(path);
      if (!old.ok() || (*old)->bytes() != bytes) continue;
      util::Result<std::unique_ptr<WritableFile>> f = env_->OpenAppend(path, false);
      if (f.ok() && !(*f)->Sync()) return path;
      continue;
    }
    util::Result<std::unique_ptr<WritableFile>> f = env_->OpenAppend(path, true);
    if (!f.ok()) return f.error();
    util::Error err = (*f)->Append(bytes);
    if (!err) err = (*f)->Sync();
    if (!err) err = env_->SyncDir(dir_);
    if (err) {
      f->reset();
      (void)env_->Remove(path);
      return err;
    }
    return path;
  }
}

util::Error Wal::Append(WalFrameBuffer& frame) {
  if (read_only_) {
    return util::Error::Status(
        util::kFailedPrecondition,
        "data directory " + dir_ + " is open read-only: writes are refused, nothing changed");
  }
  if (!file_) return {};
  if (broken_) return broken_;
  if (old_format_) {
    return util::Error::Make(
        util::ErrorKind::kStatus,
        path_ + ": the log of an older format has not been rewritten yet (" +
            (upgrade_error_ ? upgrade_error_.message() : std::string("no rewrite tried")) +
            "); writes are refused until it is",
        NoSpace(upgrade_error_) ? util::kResourceExhausted : util::kUnavailable, upgrade_error_);
  }
  std::string_view bytes = frame.Seal();
  util::Error err = file_->Append(bytes);
  if (!err) {
    err = file_->Sync();
    if (!err) {
      size_ += bytes.size();
      return {};
    }
    // After a failed flush the kernel may have dropped pages it still reports as written, or
    // kept them: whether this frame is on disk is unknown, so is whether a cut would be. It is
    // cut back all the same (the likelier outcome is then that it is gone), nothing more is
    // written or rewritten, and the next start decides from what the disk holds.
    if (!file_->Truncate(size_)) (void)file_->Sync();
    unknown_ = true;
    broken_ = util::Error::Status(util::kUnavailable, path_ + ": a flush of the log failed (" +
                                                          err.message() +
                                                          "); writes are refused until a restart");
    return util::Error::Make(
        util::ErrorKind::kStatus,
        "write outcome unknown: flushing " + path_ + " failed (" + err.message() +
            "), so the write may or may not be on disk; it is not applied now, and the log "
            "decides at the next start; writes are refused until a restart",
        util::kUnknown, err);
  }
  // The frame is not whole on disk, so it is never replayed; cut it back so later frames
  // follow the last good one.
  util::Error cut = file_->Truncate(size_);
  if (!cut) cut = file_->Sync();
  if (cut) {
    broken_ = util::Error::Status(util::kUnavailable,
                                  path_ + ": the log could not be cut back after a failed write (" +
                                      err.message() + "); writes are refused until a restart");
  }
  return NotStored("write not logged, nothing changed: ", err);
}

WalRewrite::~WalRewrite() = default;

void WalRewrite::Add(const std::string& record) {
  if (err_) return;
  frame_.NewRecord() += record;
  if (frame_.payload_size() >= kCompactFrame) Flush();
}

void WalRewrite::Flush() {
  if (!err_ && !frame_.empty()) {
    std::string_view bytes = frame_.Seal();
    err_ = file_->Append(bytes);
    written_ += bytes.size();
  }
  frame_.Clear();
}

util::Result<std::unique_ptr<WalRewrite>> Wal::BeginRewrite() {
  if (!can_rewrite()) {
    if (broken_) return broken_;
    return util::Error::New(path_ + ": the log is not open for writing");
  }
  std::unique_ptr<WalRewrite> r(new WalRewrite());
  r->env_ = env_;
  r->path_ = path_ + ".tmp";
  r->from_ = size_;
  util::Result<std::unique_ptr<WritableFile>> tmp = env_->OpenAppend(r->path_, true);
  if (!tmp.ok()) return Failed(tmp.error());
  r->file_ = std::move(*tmp);
  r->err_ = r->file_->Append(WalHeader());
  r->written_ = WalHeader().size();
  return r;
}

void Wal::AbandonRewrite(WalRewrite& r) {
  if (!r.file_) return;
  r.file_.reset();
  (void)env_->Remove(r.path_);
}

util::Error Wal::FinishRewrite(WalRewrite& r) {
  if (!can_rewrite()) {
    // A flush failed meanwhile: the log stays as the disk has it until it is read again.
    AbandonRewrite(r);
    return broken_;
  }
  r.Flush();
  util::Error err = r.err_;
  if (!err && size_ > r.from_) {
    // The frames appended since the state was taken, as they are.
    util::Result<std::unique_ptr<FileContents>> log = env_->ReadFile(path_);
    if (!log.ok()) {
      err = log.error();
    } else if ((*log)->bytes().size() < size_) {
      err = util::Error::New(path_ + " is shorter than the frames it was given");
    } else {
      std::string_view added = (*log)->bytes().substr(r.from_, size_ - r.from_);
      err = r.file_->Append(added);
      r.written_ += added.size();
    }
  }
  if (!err) err = r.file_->Sync();
  // A log of an older format is kept under a name of its own until the new one is on disk.
  std::string old_name;
  if (!err && old_format_) {
    old_name = FreeName(path_ + ".format" + std::to_string(old_format_version_) + ".old");
    err = env_->Link(path_, old_name);
    if (err) old_name.clear();
  }
  if (!err) err = env_->Rename(r.path_, path_);
  if (err) {
    AbandonRewrite(r);
    if (!old_name.empty()) (void)env_->Remove(old_name);
    return Failed(err);
  }
  // The new file is the log from now on; appends go through a descriptor opened by its name,
  // so their errors name it (the one that wrote it would name the temporary file).
  util::Result<std::unique_ptr<WritableFile>> reopened = env_->OpenAppend(path_, false);
  file_ = reopened.ok() ? std::move(*reopened) : std::move(r.file_);
  r.file_.reset();
  size_ = r.written_;
  old_format_ = false;
  broken_ = {};
  upgrade_error_ = {};
  kept_old_ = old_name;
  if (util::Error synced = env_->SyncDir(dir_)) {
    // The rename may not survive a crash, and with it whatever is appended to the new file.
    unknown_ = true;
    broken_ = util::Error::Status(util::kUnavailable,
                                  path_ + ": the rewritten log could not be made durable (" +
                                      synced.message() + "); writes are refused until a restart");
    return synced;
  }
  return {};
}

util::Error Wal::Compact(const EmitFn& emit) {
  if (!file_) return {};
  kept_old_.clear();
  // A log whose torn tail could not be kept aside, or whose last flush failed, is left as it
  // is: a rewrite would decide what the next start must read from the disk.
  if (!can_rewrite()) return broken_;
  util::Result<std::unique_ptr<WalRewrite>> r = BeginRewrite();
  if (!r.ok()) return r.error();
  emit([&](const std::string& record) { (*r)->Add(record); });
  return FinishRewrite(**r);
}

util::Error Wal::Failed(const util::Error& err) {
  util::Error out =
      util::Error::Make(err.kind(), "rewriting " + path_ + ": " + err.message(), err.code(), err);
  if (old_format_) upgrade_error_ = out;
  return out;
}

}  // namespace quarndb::server
