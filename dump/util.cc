/*
 * Wraps directory and status calls of the system into helpers that keep no state between calls.
 * The two that change the disk, RemoveContents and MkdirAll, return a util::Error naming the
 * failed operation and the path. JoinPath works on the text alone and does not look at the disk.
 */
#include "dump/util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace quarndb::dump {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }  // an error of closing is ignored
};

}  // namespace

// A device or a socket passes too; a dangling link does not, because stat follows it and fails.
bool LocalFileExists(const std::string& filename) {
  if (filename.empty()) return false;
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

util::Error RemoveContents(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return util::Error::System(errno, "open", dir);

  // The names are collected first so that the directory does not change under readdir.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; errno tells the two apart only if it
    // was cleared before the call.
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return util::Error::System(errno, "readdirent", dir);
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }

  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // a missing path is not an error
    if (ec) return util::Error::System(ec.value(), "unlinkat", path);
  }
  return {};
}

util::Error MkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Error::System(ENOTDIR, "mkdir", path);
  }
  // Create the parents first, then this directory.
  const size_t slash = path.find_last_not_of('/') == std::string::npos
                           ? std::string::npos
                           : path.rfind('/', path.find_last_not_of('/'));
  // For "a/b//" the trailing slashes are passed over, slash is 1 and the parent is "a". "/x"
  // (slash at 0) and "x" (no slash) have no parent to create, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (util::Error err = MkdirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Kept because the stat that follows may overwrite errno.
    const int e = errno;
    // Another process may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return util::Error::System(e, "mkdir", path);
  }
  return {};
}

// "/a/b/" and "../c" join to "/a/b//../c", whose ".." cancels "b": the result is "/a/c". A rooted
// `name` does not replace `dir`: "/a" and "/b" give "/a/b".
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(dir);
  } else {
    joined = std::string(dir) + "/" + std::string(name);
  }
  if (joined.empty()) return "";
  const bool rooted = joined.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string elem = joined.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." with nothing left to cancel stays in a relative path and is dropped at the root:
      // "a" with "../.." gives "..", "/a" with "../.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace quarndb::dump
