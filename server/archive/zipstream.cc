#include "server/archive/zipstream.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quarndb::server {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kZip64ExtraId = 0x0001;

constexpr uint16_t kFlagDescriptor = 1 << 3;  // CRC and sizes follow the data
constexpr uint16_t kFlagUTF8 = 1 << 11;       // the name is UTF-8
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersionStore = 10;    // 1.0
constexpr uint16_t kVersionDeflate = 20;  // 2.0
constexpr uint16_t kVersionZip64 = 45;    // 4.5
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kFileMode = 0100644;  // regular file, rw-r--r--

constexpr uint32_t kMax16 = 0xFFFF;
constexpr uint32_t kMax32 = 0xFFFFFFFF;

void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}
// `v` in a 32-bit field, or the marker that sends readers to the ZIP64 field.
uint32_t Clamp32(uint64_t v, bool zip64) {
  return zip64 || v >= kMax32 ? kMax32 : static_cast<uint32_t>(v);
}

// MS-DOS date and time of `t` in UTC (two-second resolution, clamped to 1980 to 2107). UTC
// because the format has no zone, and because the C library's local-time functions share
// process-wide zone state that is better left alone on a server thread.
void DosTime(std::time_t t, uint16_t& time, uint16_t& date) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{t}};
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 1980) {
    time = 0;
    date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  if (year > 2107) {
    time = (23 << 11) | (59 << 5) | 29;  // 23:59:58
    date = (127 << 9) | (12 << 5) | 31;  // 2107-12-31
    return;
  }
  time = static_cast<uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                               (hms.seconds().count() / 2));
  date = static_cast<uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                               static_cast<unsigned>(ymd.day()));
}

}  // namespace

class ZipStreamWriter::Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  z_stream zs{};
  bool ready = false;  // deflateInit2 succeeded
};

ZipStreamWriter::ZipStreamWriter(Sink sink, Options options)
    : sink_(std::move(sink)), opt_(options), buf_(std::max<size_t>(options.chunk_size, 1)) {
  opt_.level = std::clamp(opt_.level, 0, 9);
  DosTime(opt_.mtime ? opt_.mtime : std::time(nullptr), dos_time_, dos_date_);
  if (opt_.level > 0 && opt_.threads > 1) {
    blocks_ = std::make_unique<BlockDeflater>(opt_.level, opt_.threads);
    if (blocks_->workers() == 0) blocks_.reset();  // no thread to be had: deflate right here
  }
  if (opt_.level > 0 && !blocks_) {
    zs_ = std::make_unique<Deflater>();
    // Raw deflate (negative window bits): the archive's own headers frame the data.
    if (deflateInit2(&zs_->zs, opt_.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      err_ = util::Error::New("zip writer: cannot start deflate (out of memory)");
    } else {
      zs_->ready = true;
    }
  }
}

ZipStreamWriter::~ZipStreamWriter() = default;

util::Error ZipStreamWriter::Fail(util::Error err) {
  if (!err_) err_ = std::move(err);
  return err_;
}

util::Error ZipStreamWriter::Flush() {
  if (fill_ == 0) return {};
  util::Error err = sink_(std::string_view(buf_.data(), fill_));
  fill_ = 0;
  if (err) return Fail(std::move(err));
  return {};
}

util::Error ZipStreamWriter::Emit(std::string_view data) {
  while (!data.empty()) {
    size_t k = std::min(data.size(), buf_.size() - fill_);
    std::memcpy(buf_.data() + fill_, data.data(), k);
    fill_ += k;
    out_total_ += k;
    data.remove_prefix(k);
    if (fill_ == buf_.size()) {
      if (util::Error err = Flush()) return err;
    }
  }
  return {};
}

// Runs deflate on what zs_ holds as input, straight into the piece being filled.
util::Error ZipStreamWriter::Deflate(int flush) {
  z_stream& zs = zs_->zs;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf_.data() + fill_);
    zs.avail_out = static_cast<uInt>(buf_.size() - fill_);
    int rc = deflate(&zs, flush);
    size_t produced = buf_.size() - fill_ - zs.avail_out;
    fill_ += produced;
    out_total_ += produced;
    if (rc == Z_STREAM_ERROR) return Fail(util::Error::New("zip writer: deflate failed"));
    if (fill_ == buf_.size()) {
      if (util::Error err = Flush()) return err;
      continue;  // there may be more output waiting
    }
    // Output space was left over, so deflate has taken all input (and, when finishing, ended).
    if (flush == Z_FINISH && rc != Z_STREAM_END) continue;
    return {};
  }
}

util::Error ZipStreamWriter::StartEntry(std::string_view name, uint64_t expected_size) {
  if (err_) return err_;
  if (finished_) return Fail(util::Error::New("zip writer: entry started after Finish"));
  if (in_entry_) {
    if (util::Error err = EndEntry()) return err;
  }
  if (name.size() > kMax16) {
    return Fail(util::Error::New("zip writer: entry name longer than 65535 bytes"));
  }
  Entry e;
  e.name = std::string(name);
  e.offset = out_total_;
  e.zip64 = expected_size >= kZip64EntrySize;

  bool deflated = opt_.level > 0;
  std::string h;
  Put32(h, kLocalSig);
  Put16(h, e.zip64 ? kVersionZip64 : deflated ? kVersionDeflate : kVersionStore);
  Put16(h, kFlagDescriptor | kFlagUTF8);
  Put16(h, deflated ? kMethodDeflate : kMethodStore);
  Put16(h, dos_time_);
  Put16(h, dos_date_);
  Put32(h, 0);  // CRC-32, in the data descriptor
  Put32(h, e.zip64 ? kMax32 : 0);
  Put32(h, e.zip64 ? kMax32 : 0);
  Put16(h, static_cast<uint32_t>(name.size()));
  Put16(h, e.zip64 ? 20 : 0);
  h.append(name);
  if (e.zip64) {
    Put16(h, kZip64ExtraId);
    Put16(h, 16);
    Put64(h, 0);  // uncompressed size, in the data descriptor
    Put64(h, 0);  // compressed size, likewise
  }
  if (util::Error err = Emit(h)) return err;
  entries_.push_back(std::move(e));
  in_entry_ = true;
  return {};
}

util::Error ZipStreamWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (!in_entry_) return Fail(util::Error::New("zip writer: data written outside an entry"));
  Entry& e = entries_.back();
  e.crc = static_cast<uint32_t>(
      crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  e.usize += data.size();
  if (blocks_) {
    util::Error err = blocks_->Write(data, [this](std::string_view out) { return Emit(out); });
    return err ? Fail(std::move(err)) : util::Error();
  }
  if (!zs_) return Emit(data);
  z_stream& zs = zs_->zs;
  while (!data.empty()) {
    // avail_in is 32 bits wide: feed very large pieces in parts.
    size_t k = std::min<size_t>(data.size(), 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(k);
    if (util::Error err = Deflate(Z_NO_FLUSH)) return err;
    data.remove_prefix(k);
  }
  return {};
}

util::Error ZipStreamWriter::EndEntry() {
  Entry& e = entries_.back();
  uint64_t data_start = e.offset + 30 + e.name.size() + (e.zip64 ? 20 : 0);
  if (blocks_) {
    if (util::Error err = blocks_->Finish([this](std::string_view out) { return Emit(out); })) {
      return Fail(std::move(err));
    }
  } else if (zs_) {
    zs_->zs.next_in = nullptr;
    zs_->zs.avail_in = 0;
    if (util::Error err = Deflate(Z_FINISH)) return err;
    if (deflateReset(&zs_->zs) != Z_OK) {
      return Fail(util::Error::New("zip writer: deflate failed"));
    }
  }
  e.csize = out_total_ - data_start;
  in_entry_ = false;
  if (!e.zip64 && (e.usize >= kMax32 || e.csize >= kMax32)) {
    return Fail(util::Error::New("zip writer: entry " + e.name +
                                 " reached 4 GiB but was not started as a large entry"));
  }
  std::string d;
  Put32(d, kDescriptorSig);
  Put32(d, e.crc);
  if (e.zip64) {
    Put64(d, e.csize);
    Put64(d, e.usize);
  } else {
    Put32(d, static_cast<uint32_t>(e.csize));
    Put32(d, static_cast<uint32_t>(e.usize));
  }
  return Emit(d);
}

void ZipStreamWriter::CentralRecord(const Entry& e, std::string& out) const {
  // ZIP64 extra: the sizes when the entry has 64-bit ones (they must agree with its local
  // header) or do not fit, then the offset when it does not fit, in that order.
  bool big_sizes = e.zip64 || e.usize >= kMax32 || e.csize >= kMax32;
  bool big_offset = e.offset >= kMax32;
  std::string extra;
  if (big_sizes) {
    Put64(extra, e.usize);
    Put64(extra, e.csize);
  }
  if (big_offset) Put64(extra, e.offset);
  bool deflated = opt_.level > 0;
  uint16_t needed = big_sizes || big_offset ? kVersionZip64
                    : deflated              ? kVersionDeflate
                                            : kVersionStore;

  Put32(out, kCentralSig);
  Put16(out, kMadeByUnix | kVersionZip64);
  Put16(out, needed);
  Put16(out, kFlagDescriptor | kFlagUTF8);
  Put16(out, deflated ? kMethodDeflate : kMethodStore);
  Put16(out, dos_time_);
  Put16(out, dos_date_);
  Put32(out, e.crc);
  Put32(out, Clamp32(e.csize, big_sizes));
  Put32(out, Clamp32(e.usize, big_sizes));
  Put16(out, static_cast<uint32_t>(e.name.size()));
  Put16(out, extra.empty() ? 0 : static_cast<uint32_t>(extra.size() + 4));
  Put16(out, 0);  // comment length
  Put16(out, 0);  // disk number
  Put16(out, 0);  // internal attributes
  Put32(out, kFileMode << 16);
  Put32(out, Clamp32(e.offset, big_offset));
  out.append(e.name);
  if (!extra.empty()) {
    Put16(out, kZip64ExtraId);
    Put16(out, static_cast<uint32_t>(extra.size()));
    out.append(extra);
  }
}

void ZipStreamWriter::EndRecords(uint64_t cd_offset, uint64_t cd_size, std::string& out) const {
  uint64_t n = entries_.size();
  bool zip64 = n >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
  if (zip64) {
    uint64_t end64_offset = cd_offset + cd_size;
    Put32(out, kZip64EndSig);
    Put64(out, 44);  // size of the rest of this record
    Put16(out, kMadeByUnix | kVersionZip64);
    Put16(out, kVersionZip64);
    Put32(out, 0);  // this disk
    Put32(out, 0);  // disk of the central directory
    Put64(out, n);
    Put64(out, n);
    Put64(out, cd_size);
    Put64(out, cd_offset);
    Put32(out, kZip64LocatorSig);
    Put32(out, 0);  // disk of the ZIP64 end record
    Put64(out, end64_offset);
    Put32(out, 1);  // number of disks
  }
  uint32_t n16 = zip64 && n >= kMax16 ? kMax16 : static_cast<uint32_t>(n);
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, n16);
  Put16(out, n16);
  Put32(out, Clamp32(cd_size, false));
  Put32(out, Clamp32(cd_offset, false));
  Put16(out, 0);  // comment length
}

util::Error ZipStreamWriter::Finish() {
  if (err_) return err_;
  if (finished_) return Fail(util::Error::New("zip writer: Finish called twice"));
  if (in_entry_) {
    if (util::Error err = EndEntry()) return err;
  }
  finished_ = true;
  uint64_t cd_offset = out_total_;
  std::string rec;
  for (const Entry& e : entries_) {
    rec.clear();
    CentralRecord(e, rec);
    if (util::Error err = Emit(rec)) return err;
  }
  uint64_t cd_size = out_total_ - cd_offset;
  rec.clear();
  EndRecords(cd_offset, cd_size, rec);
  if (util::Error err = Emit(rec)) return err;
  return Flush();
}

}  // namespace quarndb::server
