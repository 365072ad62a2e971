// A file descriptor with one owner: closed by the destructor on every path. Move-only.
// Errors are system errors whose text names the operation and the path. FileMap maps a whole
// file read-only and unmaps it when it goes away.
//
// Thread-safety: one thread at a time per object.
#ifndef QUARNDB_UTIL_FILE_H_
#define QUARNDB_UTIL_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <quarndb/util/result.h>

namespace quarndb::util {

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path` with open(2) `flags` and `mode` (used when creating, before the umask).
  [[nodiscard]] static Result<File> Open(const std::string& path, int flags, unsigned mode = 0666);
  // Creates a new empty file "<dir>/<prefix>XXXXXX" with a unique name (mkstemp), open for
  // reading and writing; path() gives the name chosen.
  [[nodiscard]] static Result<File> CreateUnique(const std::string& dir, std::string_view prefix);

  // Writes all of `data` at the current offset, retrying short writes and interruptions.
  [[nodiscard]] Error WriteAll(std::string_view data);
  // Reads up to `size` bytes into `buf`; 0 means the end of the file.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t size);
  // Reads up to `size` bytes, retrying short reads until `size` bytes or the end of the file.
  [[nodiscard]] Result<size_t> ReadFull(char* buf, size_t size);
  // Flushes the file's data and metadata (fsync) or its data only (fdatasync) to the disk.
  [[nodiscard]] Error Sync();
  [[nodiscard]] Error DataSync();
  // Cuts the file to `size` bytes (or extends it with zeros).
  [[nodiscard]] Error Truncate(uint64_t size);
  // The size of the file in bytes.
  [[nodiscard]] Result<uint64_t> Size() const;
  // Closes the descriptor now; an error of closing is returned. Closing twice is harmless.
  Error Close();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The descriptor, still owned by this File (-1 when closed): for calls this type does not
  // wrap. Never close it.
  int fd() const { return fd_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// A read-only map of the whole of a file as it was when mapped; empty for an empty file.
// Move-only; unmapped by the destructor. The map stays valid after the File is closed.
class FileMap {
 public:
  FileMap() = default;
  FileMap(FileMap&& other) noexcept;
  FileMap& operator=(FileMap&& other) noexcept;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap();

  // Maps `size` bytes of `file` from its start.
  [[nodiscard]] static Result<FileMap> Map(const File& file, uint64_t size);
  // Maps the whole file at `path` (opened read-only and closed again: the map stays valid).
  [[nodiscard]] static Result<FileMap> MapFile(const std::string& path);

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Flushes the entries of directory `dir` to the disk, so that a file created or renamed in it
// survives a crash.
[[nodiscard]] Error SyncDir(const std::string& dir);

// Reads the whole file at `path`.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Reads the whole file at `path` (at most `limit` bytes), for a file that holds secrets: the
// bytes pass through no buffer but the one returned, and any storage left behind as it grows
// is wiped. The caller wipes what it gets.
[[nodiscard]] Result<std::string> ReadSecretFile(const std::string& path, size_t limit = 1 << 20);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_FILE_H_
