/*
 * Checks backup archives, and digests, writes and renames files so that they survive a crash.
 * CheckArchive first reads the end of the zip and tests the entry names as stored, then opens the
 * archive with libzip through RangeSource, which turns libzip's small reads into large ones on an
 * ObjectReader. CheckEntry splits every entry into lines and EnvelopeFault judges each line, while
 * documents are counted and collections listed. A fault of the underlying reader is kept in
 * RangeSource and reported in place of libzip's own message. WriteFileDurably ends in
 * RenameDurably, so a file appears under its name only once its contents are synced.
 */
#include "cli/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "cli/storage.h"
#include "util/archivenames.h"
#include "util/file.h"
#include <quarndb/document.h>
#include <quarndb/util/json.h>

namespace quarndb::cli {
namespace {

// zip_discard closes an archive without writing anything back, which suits one that is only read,
// and unlike zip_close it cannot fail.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string DirOf(const std::string& path) {
  // A bare name such as "a.zip" has an empty parent, which cannot be opened as a directory, so it
  // becomes ".".
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Why `line` is not a document envelope; empty when it is one.
std::string EnvelopeFault(std::string_view line) {
  util::Result<std::shared_ptr<Document>> doc = AsDoc(line);
  if (!doc.ok()) return doc.error().message();
  if (util::JSONGet(line, "meta.ts").kind != util::JSONKind::kString) return "no \"meta.ts\" time";
  util::PathResult d = util::JSONGet(line, "doc");
  // The kind does not tell an object from an array, hence the look at the first character; it
  // comes second so that it only sees a value that was found.
  if (d.kind != util::JSONKind::kJSON || d.raw.front() != '{') return "no \"doc\" object";
  if ((*doc)->ID().empty()) return "the document has no \"_id\"";
  return {};
}

// Reads one entry line by line, counting its documents.
util::Error CheckEntry(zip_t* za, zip_uint64_t index, const std::string& name, int64_t& docs) {
  // Lines may be cut anywhere by the 64 KiB reads, so the unfinished rest waits in `pending`.
  // Reads giving {a}\n{b and then }\n yield the lines {a} and {b}. `docs` is added to, not set, so
  // the caller can sum over entries.
  std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(za, index, 0));
  if (!f) return util::Error::New("entry " + name + ": " + zip_strerror(za));
  std::string pending;
  std::vector<char> buf(1 << 16);
  int64_t lineNo = 0;
  auto take = [&](std::string_view line) -> util::Error {
    // Blank lines are counted too, so that the number in a message is the line's place in the
    // entry.
    ++lineNo;
    if (line.empty()) return {};
    std::string fault = EnvelopeFault(line);
    if (!fault.empty()) {
      return util::Error::New("entry " + name + ", line " + std::to_string(lineNo) +
                              ": not a document envelope: " + fault);
    }
    ++docs;
    return {};
  };
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) return util::Error::New("entry " + name + ": " + zip_file_strerror(f.get()));
    // Reading on to the end matters even when the lines are good: libzip compares the entry's
    // checksum there and reports a mismatch as a read error.
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (util::Error err = take(std::string_view(pending).substr(start, nl - start))) return err;
    }
    // Done once after the loop, as the views given to `take` point into `pending` and each removal
    // moves the rest of the string.
    pending.erase(0, start);
  }
  // The last line may lack its newline. After a final newline `pending` is empty and counts for
  // nothing.
  return take(pending);
}

// The end of an archive read first: its end records and, for our archives (a few entries), the
// whole central directory.
constexpr uint64_t kTailSize = 64 << 10;
// A central directory larger than this is not read for the name check (the zip reader still
// checks the archive): no archive of ours has one, and a damaged end record must not make us
// read a whole object into memory.
constexpr uint64_t kMaxDirectory = 16 << 20;

// Allocates `n` bytes up front, so callers must bound `n` first, as CheckArchive does with
// kTailSize and kMaxDirectory.
util::Result<std::string> ReadRange(ObjectReader& r, uint64_t offset, uint64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  util::Result<size_t> got = r.ReadAt(offset, out.data(), out.size());
  if (!got.ok()) return util::Error::New("cannot read the archive: " + got.error().message());
  // The size promised these bytes: fewer is an archive cut short since it was opened.
  if (*got != out.size()) {
    return util::Error::New("the archive ended early, at byte " + std::to_string(offset + *got));
  }
  return out;
}

// A zip source over an ObjectReader. libzip reads the end of the archive, then each entry in
// order, in small pieces; they are served from a window of kWindow bytes read at once, so that
// a remote archive is read with a few large ranged requests.
class RangeSource {
 public:
  explicit RangeSource(ObjectReader& r) : r_(r) { zip_error_init(&zerr_); }
  ~RangeSource() { zip_error_fini(&zerr_); }
  RangeSource(const RangeSource&) = delete;
  RangeSource& operator=(const RangeSource&) = delete;

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<RangeSource*>(user)->Run(data, len, cmd);
  }

  util::Error error;  // the reader's first error, kept for the message

 private:
  static constexpr uint64_t kWindow = 8 << 20;

  // Answers libzip's commands. A failure returns -1 with zerr_ set, which libzip then fetches
  // through ZIP_SOURCE_ERROR.
  zip_int64_t Run(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Cut to what is left of the object: at or past its end `n` is 0, which libzip takes as
        // the end of the data.
        const uint64_t n = std::min<uint64_t>(len, pos_ < r_.size() ? r_.size() - pos_ : 0);
        uint64_t done = 0;
        while (done < n) {
          // An empty window never contains pos_, so the first read and the one after a failed Fill
          // both load anew. Reading 20 MiB in order fills at 0, 8 and 16 MiB, the last time with
          // only 4 MiB.
          if (!(pos_ >= winAt_ && pos_ < winAt_ + window_.size())) {
            if (!Fill(pos_)) return -1;
          }
          const uint64_t off = pos_ - winAt_;
          const uint64_t k = std::min<uint64_t>(n - done, window_.size() - off);
          std::memcpy(static_cast<char*>(data) + done, window_.data() + off, k);
          done += k;
          pos_ += k;
        }
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = r_.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&zerr_, data, len);
      case ZIP_SOURCE_SEEK: {
        // Works out the target from the start, the current position or the end, and refuses one
        // outside the object, in which case pos_ stays as it was.
        const zip_int64_t to = zip_source_seek_compute_offset(pos_, r_.size(), data, len, &zerr_);
        if (to < 0) return -1;
        pos_ = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_FREE:
        // Nothing to release: the object belongs to whoever created it, not to libzip.
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The list of commands is variadic and ends at the -1. SEEK and TELL must be in it,
        // because a zip is opened from its end.
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&zerr_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // `at` must lie before the end, or the subtraction would wrap around; Run only calls this with
  // bytes still to deliver.
  bool Fill(uint64_t at) {
    window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, r_.size() - at)));
    util::Result<size_t> got = r_.ReadAt(at, window_.data(), window_.size());
    if (!got.ok() || *got != window_.size()) {
      if (!error) error = got.ok() ? util::Error::New("the object ended early") : got.error();
      // The window was already resized and may be partly filled; emptying it keeps those bytes
      // from being served later.
      window_.clear();
      zip_error_set(&zerr_, ZIP_ER_READ, EIO);
      return false;
    }
    winAt_ = at;
    return true;
  }

  ObjectReader& r_;
  uint64_t pos_ = 0;
  std::string window_;
  uint64_t winAt_ = 0;
  zip_error_t zerr_;
};

}  // namespace

// Hashes the file in pieces of 1 MiB and counts its size in the same pass, so both describe the
// same bytes. With `sync` the file is also flushed to disk, through the descriptor it was read
// with.
util::Result<FileDigest> DigestFile(const std::string& path, bool sync) {
  util::Result<util::File> f = util::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f.ok()) return f.error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return util::Error::New("SHA-256 is not available");
  }
  FileDigest out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    util::Result<size_t> n = f->Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    out.size += static_cast<int64_t>(*n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // Upper half of the byte first: 0xa7 becomes "a7".
    out.sha256.push_back(kHex[digest[i] >> 4]);
    out.sha256.push_back(kHex[digest[i] & 15]);
  }
  if (sync) {
    if (util::Error err = f->Sync()) return err;
  }
  return out;
}

util::Result<ArchiveContents> CheckArchive(const std::string& path) {
  std::filesystem::path p(path);
  std::unique_ptr<Storage> dir = NewDirStorage(DirOf(path));
  util::Result<std::unique_ptr<ObjectReader>> r = dir->Open(p.filename().string());
  if (!r.ok()) return r.error();
  return CheckArchive(**r);
}

// The reader is borrowed for the length of the call. The first fault found ends the check;
// otherwise the collections are returned in the archive's order with the total number of
// documents.
util::Result<ArchiveContents> CheckArchive(ObjectReader& reader) {
  // Entry names are checked on their bytes as stored, by the rule the server's restore uses,
  // so that verify passes exactly the archives restore takes. Only the archive's end is read
  // for them: the end records, then the central directory they point to.
  {
    const uint64_t size = reader.size();
    // An object of up to 64 KiB is read whole, with base 0; one of 100 KiB is read from 36 KiB on.
    uint64_t base = size > kTailSize ? size - kTailSize : 0;
    util::Result<std::string> tail = ReadRange(reader, base, size - base);
    if (!tail.ok()) return tail.error();
    const uint64_t start = util::ZipDirectoryStart(*tail, base);
    // The directory begins before the tail, so the gap is read and put in front. With base at 960
    // KiB and the directory at 900 KiB that is 60 KiB more. `base` has to move along, as it tells
    // ZipEntryNames where the bytes lie in the archive.
    if (start < base && base - start <= kMaxDirectory) {
      util::Result<std::string> more = ReadRange(reader, start, base - start);
      if (!more.ok()) return more.error();
      tail = *more + *tail;
      base = start;
    }
    for (std::string_view raw : util::ZipEntryNames(*tail, base)) {
      if (util::Result<std::string> coll = util::EntryCollection(raw); !coll.ok()) {
        return coll.error();
      }
    }
  }
  // Declared before `za`, so it is destroyed after it: libzip still calls into the source while
  // the archive is being discarded.
  RangeSource src(reader);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* source = zip_source_function_create(&RangeSource::Callback, &src, &zerr);
  if (source == nullptr) {
    zip_error_fini(&zerr);
    return util::Error::New("cannot read the archive: out of memory");
  }
  std::unique_ptr<zip_t, ZipDiscard> za(
      zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it
    // and frees it.
    zip_source_free(source);
    const int code = zip_error_code_zip(&zerr);
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    if (src.error) return util::Error::New("cannot read the archive: " + src.error.message());
    if (code == ZIP_ER_OPEN || code == ZIP_ER_NOENT || code == ZIP_ER_READ) {
      return util::Error::New("cannot read the file: " + msg);
    }
    return util::Error::New("not a valid zip archive (damaged or truncated): " + msg);
  }
  zip_error_fini(&zerr);
  ArchiveContents out;
  std::set<std::string> seen;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    // The raw flag gives the name without conversion to UTF-8, so the same rule is applied to the
    // same bytes as above.
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return util::Error::New(zip_strerror(za.get()));
    const std::string name = raw;
    util::Result<std::string> entry = util::EntryCollection(name);
    if (!entry.ok()) return entry.error();
    std::string coll = std::move(*entry);
    if (!seen.insert(coll).second) return util::Error::New("collection " + coll + " twice");
    if (util::Error err = CheckEntry(za.get(), index, name, out.documents)) {
      if (src.error) return util::Error::New("cannot read the archive: " + src.error.message());
      return err;
    }
    out.collections.push_back(std::move(coll));
  }
  return out;
}

// The rename replaces `to` in one step, but the new directory entry is only durable once its
// directory is synced. If that sync fails, the error is returned with the rename already done.
util::Error RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return util::Error::System(errno, "rename", from + " to " + to);
  }
  return util::SyncDir(DirOf(to));
}

// Writes to a side file in the same directory, so the rename stays within one file system, and
// syncs before renaming: the other way round, a crash could leave the final name on incomplete
// contents. After an error `path` is untouched unless the rename itself was reached; a leftover
// ".part" is truncated by the next call.
util::Error WriteFileDurably(const std::string& path, std::string_view data) {
  const std::string part = path + ".part";
  {
    util::Result<util::File> f =
        util::File::Open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!f.ok()) return f.error();
    if (util::Error err = f->WriteAll(data)) return err;
    if (util::Error err = f->Sync()) return err;
    if (util::Error err = f->Close()) return err;
  }
  return RenameDurably(part, path);
}

}  // namespace quarndb::cli
