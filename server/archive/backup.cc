/*
 * Turns collections of documents into a zip archive and back, and manages the temporary files used
 * along the way. Writing checks a collection's name, works out its exact entry size, then feeds
 * newline-ended envelopes to a ZipStreamWriter that passes pieces to the caller's sink. Reading
 * goes from cheap checks to costly ones: entry names, zip structure, the requested collections and
 * the announced sizes are settled before ReadEntry inflates anything. One byte budget is then
 * shared by the entries in turn, so the limit applies to their sum.
 */
#include "server/archive/backup.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "server/storage/names.h"
#include "util/archivenames.h"
#include "util/file.h"

namespace quarndb::server {
namespace {

struct ZipCloser {
  // Discarding closes the archive without writing changes and also releases the source it was
  // opened from.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

util::Error Corrupt(std::string msg) { return InvalidArgument("backup archive: " + msg); }

// Reads the lines of one entry into documents; `budget` is what is left of the bytes the whole
// archive may inflate to.
util::Error ReadEntry(zip_t* za, zip_uint64_t index, const std::string& name,
                      const ArchiveLimits& limits, uint64_t& budget, std::vector<DocPtr>& docs) {
  // Closed when ReadEntry returns, which is before the caller's archive handle goes away.
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) return Corrupt("entry " + name + ": " + zip_strerror(za));
  std::string pending;
  std::vector<char> buf(1 << 16);
  long line = 0;
  auto take = [&](std::string_view text) -> util::Error {
    // Blank lines are counted before they are skipped, so the number in an error matches the line
    // in the extracted file.
    ++line;
    if (text.empty()) return {};
    util::Result<DocPtr> d = ParseEnvelope(text);
    if (!d.ok()) {
      return Corrupt("entry " + name + ", line " + std::to_string(line) + ": " +
                     d.error().message());
    }
    docs.push_back(std::move(*d));
    return {};
  };
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) return Corrupt("entry " + name + ": " + zip_file_strerror(f.get()));
    if (n == 0) break;
    // Compared before the subtraction below, because the unsigned budget would otherwise wrap to a
    // huge value.
    if (static_cast<uint64_t>(n) > budget) {
      return ResourceExhausted("backup archive inflates to more than " +
                               std::to_string(limits.max_bytes) + " bytes (the server's limit)");
    }
    budget -= static_cast<uint64_t>(n);
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    // The views point into `pending`, so the buffer is trimmed only after the loop. With "A\nB\nC"
    // buffered, A and B are taken, `start` ends at 4, and "C" stays for the next read to continue.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (util::Error err = take(std::string_view(pending).substr(start, nl - start))) return err;
    }
    pending.erase(0, start);
    // What remains is one unfinished line. `line` counts finished ones, hence the + 1 in the
    // message.
    if (pending.size() > limits.max_line) {
      return ResourceExhausted("entry " + name + ", line " + std::to_string(line + 1) +
                               ": longer than " + std::to_string(limits.max_line) +
                               " bytes (the server's limit)");
    }
  }
  // The last line needs no newline; when the entry does end in one, `pending` is empty and adds no
  // document.
  return take(pending);
}

}  // namespace

TempFile::~TempFile() {
  // This runs before file_ is destroyed, so the name is removed first; POSIX allows that for a
  // file still open.
  if (!file_.path().empty()) ::unlink(file_.path().c_str());
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (!file_.path().empty()) ::unlink(file_.path().c_str());
    file_ = std::move(o.file_);
    // An empty path keeps the destructor of `o` from unlinking the file this object now owns.
    o.file_ = util::File();
  }
  return *this;
}

util::Result<TempFile> TempFile::Create(const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  util::Result<util::File> f = util::File::CreateUnique(base, "quarndb-");
  if (!f.ok()) return f.error();
  TempFile t;
  t.file_ = std::move(*f);
  return t;
}

util::Error WriteArchive(const std::vector<CollDocs>& colls,
                         const ZipStreamWriter::Options& options,
                         const ZipStreamWriter::Sink& sink) {
  ZipStreamWriter zw(sink, options);
  const size_t chunk = std::max<size_t>(options.chunk_size, 1);
  // Lines are gathered into pieces of about `chunk` bytes: fewer, larger calls into deflate.
  std::string lines;
  lines.reserve(chunk + 1);
  for (const auto& [coll, docs] : colls) {
    // The entry name must stay a plain file name when the archive is extracted.
    if (util::Error err = CheckName("collection", coll)) return err;
    // The local header goes out before the data, so the writer must choose 64-bit size fields from
    // this number. It is exact: envelopes of 10 and 20 bytes give 11 + 21 = 32.
    uint64_t size = 0;
    for (const DocPtr& d : docs) size += d->envelope.size() + 1;
    if (util::Error err = zw.StartEntry(coll + std::string(kEntrySuffix), size)) return err;
    for (const DocPtr& d : docs) {
      // With a chunk of 100, envelopes of 59 and 49 bytes need 60 + 50, so the first is written
      // before the second is added. An envelope larger than a chunk goes out alone.
      if (lines.size() + d->envelope.size() + 1 > chunk && !lines.empty()) {
        if (util::Error err = zw.Write(lines)) return err;
        lines.clear();
      }
      lines.append(d->envelope);
      lines.push_back('\n');
    }
    // The rest must go out before the next StartEntry, which closes this entry.
    if (util::Error err = zw.Write(lines)) return err;
    lines.clear();
  }
  return zw.Finish();
}

util::Error ResourceExhausted(std::string msg) {
  return util::Error::Status(util::kResourceExhausted, std::move(msg));
}

bool SafeEntryName(std::string_view name) { return util::NameFault(name).empty(); }

util::Result<std::vector<CollDocs>> ReadArchiveBuffer(std::string_view bytes,
                                                      const std::vector<std::string>& only,
                                                      const ArchiveLimits& limits) {
  // Names are checked here with their full length, because zip_get_name below yields a C string
  // that ends at the first NUL. Entries that `only` would skip are checked too.
  for (std::string_view raw : util::ZipEntryNames(bytes)) {
    if (util::Result<std::string> coll = util::EntryCollection(raw); !coll.ok()) {
      return Corrupt(coll.error().message());
    }
  }
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves ownership of the buffer with the caller, so `bytes` must outlive `za`.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  ZipPtr za(src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr) : nullptr);
  if (!za) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    // A successful open takes over the source; after a failed one it is still ours to free.
    if (src) zip_source_free(src);
    return Corrupt("not a valid zip archive: " + msg);
  }
  zip_error_fini(&zerr);
  std::set<std::string> wanted(only.begin(), only.end());
  std::set<std::string> seen;
  std::vector<std::pair<zip_uint64_t, std::string>> entries;  // index and collection
  uint64_t announced = 0;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return Corrupt(zip_strerror(za.get()));
    util::Result<std::string> entry = util::EntryCollection(raw);
    if (!entry.ok()) return Corrupt(entry.error().message());
    std::string coll = std::move(*entry);
    // Skipped entries count neither as duplicates nor towards the announced size.
    if (!wanted.empty() && !wanted.count(coll)) continue;
    if (!seen.insert(coll).second) return Corrupt("collection " + coll + " appears twice");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      // Capping each size at one past the limit keeps a huge announced value from wrapping the
      // sum, yet still trips the check below. An entry without a size adds nothing and is bounded
      // by the budget alone.
      announced += std::min<uint64_t>(st.size, limits.max_bytes + 1);
    }
    entries.emplace_back(index, std::move(coll));
  }
  for (const std::string& w : wanted) {
    if (!seen.count(w)) return NotFound("collection " + w + " is not in the backup archive");
  }
  // Refuse an archive that announces more than the limit before inflating anything; one that
  // understates its sizes is stopped while it is read.
  if (announced > limits.max_bytes) {
    return ResourceExhausted("backup archive inflates to more than " +
                             std::to_string(limits.max_bytes) + " bytes (the server's limit)");
  }
  uint64_t budget = limits.max_bytes;
  std::vector<CollDocs> out;
  // Results follow the order of the archive, not that of `only`.
  for (auto& [index, coll] : entries) {
    std::vector<DocPtr> docs;
    if (util::Error err =
            ReadEntry(za.get(), index, coll + std::string(kEntrySuffix), limits, budget, docs)) {
      return err;
    }
    out.emplace_back(std::move(coll), std::move(docs));
  }
  return out;
}

util::Result<std::vector<CollDocs>> ReadArchive(const std::string& path,
                                                const std::vector<std::string>& only,
                                                const ArchiveLimits& limits) {
  util::Result<util::FileMap> map = util::FileMap::MapFile(path);
  if (!map.ok()) return map.error();
  return ReadArchiveBuffer(map->bytes(), only, limits);
}

}  // namespace quarndb::server
