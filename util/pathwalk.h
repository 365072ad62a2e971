// Reading the dotted paths of the JSON path reader and writer: segments separated by dots, a
// backslash taking the next character literally, array elements named by plain decimal numbers.
// Shared by the raw-text path functions and the atomic rules' working copy, so both read a path
// the same way.
#ifndef QUARNDB_UTIL_PATHWALK_H_
#define QUARNDB_UTIL_PATHWALK_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quarndb::util {

// Walks the segments of a path.
class PathWalker {
 public:
  explicit PathWalker(std::string_view path) : path_(path) {}

  bool done() const { return done_; }

  // The next segment, its escapes removed; valid until the next call.
  std::string_view Next() {
    size_t i = pos_;
    bool escaped = false;
    while (i < path_.size() && path_[i] != '.') {
      if (path_[i] == '\\' && i + 1 < path_.size()) {
        escaped = true;
        ++i;
      }
      ++i;
    }
    std::string_view seg = path_.substr(pos_, i - pos_);
    if (i >= path_.size()) {
      done_ = true;
    } else {
      pos_ = i + 1;
    }
    if (!escaped) return seg;
    buf_.clear();
    for (size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '\\' && k + 1 < seg.size()) ++k;
      buf_ += seg[k];
    }
    return buf_;
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
  bool done_ = false;
  std::string buf_;
};

// The element index a segment names, or -1 when it is not a plain decimal number.
inline long long ParsePathIndex(std::string_view seg) {
  if (seg.empty() || seg.size() > 18) return -1;
  long long v = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_PATHWALK_H_
