// A file descriptor with one owner: closed by the destructor on every path. Move-only.
// Errors are system errors whose text names the operation and the path.
//
// Thread-safety: one thread at a time.
#ifndef QUARNDB_UTIL_FILE_H_
#define QUARNDB_UTIL_FILE_H_

#include <cstddef>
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

  // Writes all of `data` at the current offset, retrying short writes and interruptions.
  [[nodiscard]] Error WriteAll(std::string_view data);
  // Reads up to `size` bytes into `buf`; 0 means the end of the file.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t size);
  // Reads up to `size` bytes, retrying short reads until `size` bytes or the end of the file.
  [[nodiscard]] Result<size_t> ReadFull(char* buf, size_t size);
  // Closes the descriptor now; an error of closing is returned. Closing twice is harmless.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Writes all of `data` to descriptor `fd` at its current offset, retrying short writes and
// interruptions; errors name `path`. For descriptors that a File does not own.
[[nodiscard]] Error WriteAllFd(int fd, std::string_view data, const std::string& path);

// Reads the whole file at `path`.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_FILE_H_
