// Where backups are kept: a local directory or a prefix of an S3-compatible bucket, behind one
// interface so that backup, verify and restore each have one code path. A storage holds named
// objects directly under its location ("<db>.zip", "manifest.json"); names never hold '/'.
//
// Both kinds give the same guarantee: an object appears under its name only complete (a
// temporary file renamed after a sync; a multipart upload completed), and an abandoned write
// leaves nothing under that name.
//
// Thread-safety: a Storage is safe for concurrent use; the writers and readers it returns are
// not thread-safe (one thread at a time each), but different ones may run on different threads.
#ifndef QUARNDB_CLI_STORAGE_H_
#define QUARNDB_CLI_STORAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/archive.h"
#include <quarndb/util/error.h>
#include <quarndb/util/result.h>

namespace quarndb::cli {

// An object being written. Bytes go in with Write; Commit makes the object visible under its
// name, Abort (or destruction without Commit) discards it.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  // Appends `data`. Errors name the object.
  [[nodiscard]] virtual util::Error Write(std::string_view data) = 0;
  // Makes the object visible, complete, under its name and returns its size and SHA-256
  // (computed on the way). After an error nothing is visible under the name.
  [[nodiscard]] virtual util::Result<FileDigest> Commit() = 0;
  // Discards what was written; best effort, idempotent.
  virtual void Abort() = 0;
};

// Random access to a complete object.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual uint64_t size() const = 0;
  // Reads `n` bytes at `offset` into `buf`; fewer only where the object ends. Errors name the
  // object.
  [[nodiscard]] virtual util::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) = 0;
};

// Reads an object from its start to its end in pieces of any size, fetching `window` bytes at
// a time (one ranged request each for a bucket). Not thread-safe.
class SequentialReader {
 public:
  explicit SequentialReader(ObjectReader& r, size_t window = 8 << 20) : r_(r), window_(window) {}
  // Fills `buf` with the next bytes: `n` of them, fewer only at the end (0 once it is over).
  [[nodiscard]] util::Result<size_t> Read(char* buf, size_t n);

 private:
  ObjectReader& r_;
  const size_t window_;
  std::string buf_;
  size_t used_ = 0;    // bytes of buf_ already handed out
  uint64_t next_ = 0;  // offset of the byte after buf_
};

// A multipart upload begun under a bucket location and neither completed nor aborted: the
// parts of an interrupted write, which the store keeps (and bills) until they are aborted.
struct OpenUpload {
  std::string name;       // the object it would make, relative to the location
  std::string id;         // the store's upload id
  std::string initiated;  // when it began, as the store wrote it (ISO 8601, UTC)
  int64_t bytes = 0;      // the size of its parts so far
};

class Storage {
 public:
  virtual ~Storage() = default;

  // The location as the user wrote it ("DIR", "s3://bucket/prefix").
  virtual const std::string& location() const = 0;
  // How messages name the object `name`.
  virtual std::string Show(const std::string& name) const = 0;

  // Readies the location for a new backup: a directory is made or must be empty, a bucket
  // prefix must hold no manifest. `force` lifts the refusal. Checks access as a side effect.
  [[nodiscard]] virtual util::Error PrepareBackup(bool force) = 0;
  // Starts writing the object `name`. `stop`, when not null, is polled: once it is true,
  // writes in progress end with an error as soon as they can.
  [[nodiscard]] virtual util::Result<std::unique_ptr<ObjectWriter>> Create(
      const std::string& name, const std::atomic<bool>* stop) = 0;
  // Replaces the small object `name` with `data` at once: readers see the old or the new one.
  [[nodiscard]] virtual util::Error Put(const std::string& name, std::string_view data) = 0;
  // The whole of the small object `name`, or nothing when there is no such object.
  [[nodiscard]] virtual util::Result<std::optional<std::string>> Get(const std::string& name) = 0;
  // The names of the objects at the location, sorted. Unfinished local writes are listed under
  // their temporary names ("<name>.part").
  [[nodiscard]] virtual util::Result<std::vector<std::string>> List() = 0;
  // Opens the complete object `name` for reading. Errors say when there is no such object.
  [[nodiscard]] virtual util::Result<std::unique_ptr<ObjectReader>> Open(
      const std::string& name) = 0;

  // The names of the locations directly under this one (subdirectories, sub-prefixes), sorted.
  [[nodiscard]] virtual util::Result<std::vector<std::string>> ListSubs() = 0;
  // The storage of the location `sub` directly under this one.
  [[nodiscard]] virtual std::unique_ptr<Storage> Sub(const std::string& sub) const = 0;
  // Removes the location with everything under it. Errors name what could not be removed.
  [[nodiscard]] virtual util::Error RemoveAll() = 0;

  // The uploads left open anywhere under the location (none for a directory).
  [[nodiscard]] virtual util::Result<std::vector<OpenUpload>> ListUploads() {
    return std::vector<OpenUpload>();
  }
  // Aborts `u`, so the store drops its parts.
  [[nodiscard]] virtual util::Error AbortUpload(const OpenUpload& u) {
    (void)u;
    return {};
  }
};

// The storage of the local directory `dir`.
std::unique_ptr<Storage> NewDirStorage(std::string dir);

// The storage of BUCKET/PREFIX in an S3-compatible store, `location` being "s3://BUCKET/PREFIX"
// (as the user wrote it). Errors: no credentials in the environment, a bad endpoint.
[[nodiscard]] util::Result<std::unique_ptr<Storage>> NewBucketStorage(std::string location,
                                                                      std::string bucket,
                                                                      std::string prefix);

// Whether `location` names a bucket ("s3://...") rather than a local path.
bool IsBucketLocation(std::string_view location);

// The storage at `location`: "s3://BUCKET[/PREFIX]" (credentials, region and endpoint from the
// environment, see s3client.h) or a local directory. Errors: a malformed bucket location,
// missing credentials.
[[nodiscard]] util::Result<std::unique_ptr<Storage>> OpenStorage(const std::string& location);

// Splits "<location>/<name>" into the storage holding the object and the object's name.
[[nodiscard]] util::Result<std::pair<std::unique_ptr<Storage>, std::string>> OpenStorageOf(
    const std::string& object);

// Reads the whole of `r` in order, passing each block to `take`; returns the size and SHA-256.
[[nodiscard]] util::Result<FileDigest> DigestObject(
    ObjectReader& r, const std::function<util::Error(std::string_view)>& take = {});

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_STORAGE_H_
