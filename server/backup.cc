/*
 * Stores collections of documents as a ZIP archive and loads them again. Each collection is one
 * entry, named after it plus kEntrySuffix, with one document envelope per line. WriteArchive
 * streams the entries through ZipStreamWriter to a sink, while ReadArchive needs a file on disk,
 * which it opens with libzip and passes entry by entry to ReadEntry. Because lines are the only
 * separator, an envelope must not contain a newline. TempFile is a uniquely named file that is
 * removed when its owner goes away.
 */
#include "server/backup.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "server/names.h"
#include "util/file.h"

namespace quarndb::server {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

util::Error Corrupt(std::string msg) { return InvalidArgument("backup archive: " + msg); }

// Reads the lines of one entry into documents.
util::Error ReadEntry(zip_t* za, zip_uint64_t index, const std::string& name,
                      std::vector<DocPtr>& docs) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) return Corrupt("entry " + name + ": " + zip_strerror(za));
  std::string pending;
  std::vector<char> buf(1 << 16);
  long line = 0;
  // Counts empty lines before skipping them, so the number in an error message matches the line in
  // the extracted file.
  auto take = [&](std::string_view text) -> util::Error {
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
    pending.append(buf.data(), static_cast<size_t>(n));
    // A read may end in the middle of a line, so only complete lines are taken and the rest waits
    // in `pending`. If "ab\ncd" arrives and then "\n", the first round takes "ab" and keeps "cd",
    // and the second takes "cd".
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (util::Error err = take(std::string_view(pending).substr(start, nl - start))) return err;
    }
    pending.erase(0, start);
  }
  // The last line may lack its newline. When it has one, `pending` is empty here and nothing is
  // added.
  return take(pending);
}

}  // namespace

// An object that holds no file has a negative descriptor and an empty path, and both checks then
// make this do nothing.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    this->~TempFile();
    path_ = std::move(o.path_);
    o.path_.clear();
    fd_ = std::exchange(o.fd_, -1);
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
  std::string tmpl = base + "/quarndb-XXXXXX";
  // mkstemp replaces the X's in `tmpl` with the name it chose and creates the file, so from here
  // on `tmpl` is the real path.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return util::Error::System(errno, "mkstemp", tmpl);
  TempFile t;
  t.path_ = tmpl;
  t.fd_ = fd;
  return t;
}

util::Error TempFile::Append(std::string_view data) { return util::WriteAllFd(fd_, data, path_); }

// On an error the sink may already have received part of an archive, which its owner has to
// discard. A collection without documents still gets an entry, so it comes back as an empty
// collection.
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
    // The exact entry length, counting one newline per document: envelopes of 10 and 20 bytes give
    // 32. The writer needs it up front to choose between 32-bit and 64-bit sizes.
    uint64_t size = 0;
    for (const DocPtr& d : docs) size += d->envelope.size() + 1;
    if (util::Error err = zw.StartEntry(coll + std::string(kEntrySuffix), size)) return err;
    for (const DocPtr& d : docs) {
      // Flushes before a document that would take the piece past `chunk`. With a chunk of 10 and
      // 4-byte envelopes, two lines fill a piece exactly and the third starts a new one. A
      // document larger than `chunk` goes out whole, as a piece of its own.
      if (lines.size() + d->envelope.size() + 1 > chunk && !lines.empty()) {
        if (util::Error err = zw.Write(lines)) return err;
        lines.clear();
      }
      lines.append(d->envelope);
      lines.push_back('\n');
    }
    if (util::Error err = zw.Write(lines)) return err;
    lines.clear();
  }
  return zw.Finish();
}

// Reads the collections named in `only`, or all of them when it is empty. The first bad entry
// fails the whole call, so the caller never gets part of a backup.
util::Result<std::vector<CollDocs>> ReadArchive(const std::string& path,
                                                const std::vector<std::string>& only) {
  int zerr = 0;
  ZipPtr za(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    // The text is copied because zip_error_fini may free it.
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return Corrupt("not a valid zip archive: " + msg);
  }
  std::set<std::string> wanted(only.begin(), only.end());
  std::set<std::string> seen;
  std::vector<CollDocs> out;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) return Corrupt(zip_strerror(za.get()));
    std::string name = raw;
    if (!name.empty() && name.back() == '/') continue;  // directory entry
    // `<=` also refuses an entry named just like the suffix, which would give a collection with no
    // name. This comes before the filter, so a foreign entry is refused even when only other
    // collections are wanted.
    if (name.size() <= kEntrySuffix.size() || !name.ends_with(kEntrySuffix)) {
      return Corrupt("entry " + name + " is not a collection (*" + std::string(kEntrySuffix) + ")");
    }
    std::string coll = name.substr(0, name.size() - kEntrySuffix.size());
    if (!wanted.empty() && !wanted.count(coll)) continue;
    if (!seen.insert(coll).second) return Corrupt("collection " + coll + " appears twice");
    std::vector<DocPtr> docs;
    if (util::Error err = ReadEntry(za.get(), static_cast<zip_uint64_t>(i), name, docs)) {
      return err;
    }
    out.emplace_back(std::move(coll), std::move(docs));
  }
  // A requested collection that is absent is an error, so a partial restore cannot pass unnoticed.
  for (const std::string& w : wanted) {
    if (!seen.count(w)) return NotFound("collection " + w + " is not in the backup archive");
  }
  return out;
}

}  // namespace quarndb::server
