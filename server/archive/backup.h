// Backup archives of the reference server: real zip files with one entry per collection, named
// "<collection>.jsonl", holding the collection's document envelopes one per line. Archives are
// written as a stream, piece by piece, while they are made (memory bounded by the size of one
// piece whatever the size of the database), and read back from a file.
//
// Thread-safety: the functions keep no state; TempFile is not thread-safe.
#ifndef QUARNDB_SERVER_ARCHIVE_BACKUP_H_
#define QUARNDB_SERVER_ARCHIVE_BACKUP_H_

#include <string>
#include <utility>
#include <vector>

#include "server/archive/zipstream.h"
#include "server/storage/envelope.h"
#include "util/archivenames.h"
#include "util/file.h"
#include <quarndb/util/result.h>

namespace quarndb::server {

// Suffix of the archive entry of a collection.
inline constexpr std::string_view kEntrySuffix = util::kArchiveEntrySuffix;

// A file in a temporary directory, removed from disk when the object goes away.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& o) noexcept : file_(std::move(o.file_)) { o.file_ = util::File(); }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates an empty file in `dir` (the system's temporary directory when empty), open for
  // reading and writing.
  [[nodiscard]] static util::Result<TempFile> Create(const std::string& dir);

  const std::string& path() const { return file_.path(); }
  // Appends `data` at the end of the file.
  [[nodiscard]] util::Error Append(std::string_view data) { return file_.WriteAll(data); }

 private:
  util::File file_;  // closed, then its path unlinked, when the TempFile goes away
};

// One collection of an archive: its name and documents.
using CollDocs = std::pair<std::string, std::vector<DocPtr>>;

// Writes a zip archive of `colls`, in their order, to `sink` as it is made, in pieces of
// `options.chunk_size` bytes (the last one shorter), with the deflate level and threads of
// `options` (level 0 stores entries uncompressed). Errors of the sink are returned unchanged and
// stop the writing; the pieces given before then are not a complete archive. A collection name
// that CheckName refuses (server/storage/names.h) is an INVALID_ARGUMENT error before its entry, so
// no entry name holds a path separator or is "..".
[[nodiscard]] util::Error WriteArchive(const std::vector<CollDocs>& colls,
                                       const ZipStreamWriter::Options& options,
                                       const ZipStreamWriter::Sink& sink);

// Bounds on what reading one archive may take.
struct ArchiveLimits {
  uint64_t max_bytes = 2ull << 30;  // uncompressed bytes of all the entries read
  size_t max_line = 128 << 20;      // bytes of one line (one document envelope)
};

// Whether `name` may name a collection in an archive (util::NameFault finds nothing wrong):
// such a name is one file in the folder an archive is extracted to, never a step out of it.
bool SafeEntryName(std::string_view name);

// Reads the archive held in `bytes`. When `only` is not empty, just those collections are read
// and each must be in the archive (NOT_FOUND otherwise). An archive that is not a valid zip
// file, has an entry that util::EntryCollection refuses (the same rule as `quarndb verify`), a
// damaged entry or a line that is not a document envelope fails with INVALID_ARGUMENT naming the
// problem. Entries that would inflate past `limits.max_bytes` (as announced by the archive, or
// as they turn out while read) or a line longer than `limits.max_line` fail with
// RESOURCE_EXHAUSTED, before more than the limit is held in memory.
[[nodiscard]] util::Result<std::vector<CollDocs>> ReadArchiveBuffer(
    std::string_view bytes, const std::vector<std::string>& only, const ArchiveLimits& limits);

// ReadArchiveBuffer on the file at `path` (mapped, not copied).
[[nodiscard]] util::Result<std::vector<CollDocs>> ReadArchive(const std::string& path,
                                                              const std::vector<std::string>& only,
                                                              const ArchiveLimits& limits);

// A RESOURCE_EXHAUSTED status error with `msg`.
util::Error ResourceExhausted(std::string msg);

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_ARCHIVE_BACKUP_H_
