/*
 * Turns location strings into Storage objects and reads stored objects from front to back.
 * OpenStorage picks directory or bucket by the scheme; OpenStorageOf cuts an object path at its
 * last slash and passes the left part to OpenStorage, so the bucket checks there cover both.
 * SequentialReader and DigestObject advance by the count ReadAt returned, so a short read is
 * carried on, while zero bytes before size() is an error.
 */
#include "cli/storage.h"

#include <algorithm>
#include <cstring>

#include "cli/sha256.h"

namespace quarndb::cli {
namespace {

constexpr std::string_view kBucketScheme = "s3://";

// Whether the key prefix `p` has a "." or ".." segment. Such a key is no path to tidy: stores
// take it literally, HTTP clients and proxies on the way may not, and a request changed on the
// way is signed for one object and acts on another.
bool HasDotSegment(std::string_view p) {
  // Compares whole segments: "a/../b" is refused, "a/..b" passes. An empty prefix is one empty
  // segment and passes.
  while (true) {
    const size_t slash = p.find('/');
    const std::string_view seg = p.substr(0, slash);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    p.remove_prefix(slash + 1);
  }
}

}  // namespace

bool IsBucketLocation(std::string_view location) { return location.starts_with(kBucketScheme); }

util::Result<std::unique_ptr<Storage>> OpenStorage(const std::string& location) {
  if (!IsBucketLocation(location)) return NewDirStorage(location);
  std::string rest = location.substr(kBucketScheme.size());
  while (rest.ends_with('/')) rest.pop_back();
  const size_t slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (bucket.empty()) {
    return util::Error::New(location + ": no bucket; write s3://BUCKET or s3://BUCKET/PREFIX");
  }
  if (HasDotSegment(prefix)) {
    return util::Error::New(location +
                            ": a bucket prefix with \".\" or \"..\" segments is refused (keys are "
                            "not paths: write the prefix without them)");
  }
  return NewBucketStorage(location, std::move(bucket), std::move(prefix));
}

util::Result<std::pair<std::unique_ptr<Storage>, std::string>> OpenStorageOf(
    const std::string& object) {
  const size_t slash = object.rfind('/');
  std::string where, name;
  if (slash == std::string::npos) {
    where = ".";
    name = object;
  } else {
    where = object.substr(0, slash);
    name = object.substr(slash + 1);
    // "/a.zip" lies in the root directory; an empty location would lose that.
    if (where.empty()) where = "/";
  }
  // OpenStorage sees only `where`, so the last segment has to be checked here.
  if (IsBucketLocation(object) && (name == "." || name == "..")) {
    return util::Error::New(object +
                            ": a bucket key with \".\" or \"..\" segments is refused (keys are "
                            "not paths: write the key without them)");
  }
  if (name.empty() || (IsBucketLocation(object) && slash < kBucketScheme.size() + 1) ||
      where + "/" == std::string(kBucketScheme)) {
    return util::Error::New(object + ": does not name an object; write s3://BUCKET/[PREFIX/]NAME");
  }
  util::Result<std::unique_ptr<Storage>> s = OpenStorage(where);
  if (!s.ok()) return s.error();
  return std::make_pair(std::move(*s), std::move(name));
}

util::Result<size_t> SequentialReader::Read(char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (used_ == buf_.size()) {
      if (next_ >= r_.size()) break;
      buf_.resize(static_cast<size_t>(std::min<uint64_t>(window_, r_.size() - next_)));
      util::Result<size_t> got = r_.ReadAt(next_, buf_.data(), buf_.size());
      if (!got.ok()) return got.error();
      if (*got == 0)
        return util::Error::New("the object ended early, at byte " + std::to_string(next_));
      // Shrunk to what arrived, so that used_ == buf_.size() means all fetched bytes were handed
      // out.
      buf_.resize(*got);
      next_ += *got;
      used_ = 0;
    }
    const size_t k = std::min(n - done, buf_.size() - used_);
    std::memcpy(buf + done, buf_.data() + used_, k);
    used_ += k;
    done += k;
  }
  return done;
}

util::Result<FileDigest> DigestObject(ObjectReader& r,
                                      const std::function<util::Error(std::string_view)>& take) {
  Sha256 sha;
  std::string buf(8 << 20, '\0');
  for (uint64_t at = 0; at < r.size();) {
    util::Result<size_t> n = r.ReadAt(at, buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return util::Error::New("the object ended early, at byte " + std::to_string(at));
    sha.Update(std::string_view(buf.data(), *n));
    // The block is valid only during the call: the next read overwrites buf. An error from `take`
    // ends the reading and is returned.
    if (take) {
      if (util::Error err = take(std::string_view(buf.data(), *n))) return err;
    }
    at += *n;
  }
  return FileDigest{static_cast<int64_t>(r.size()), sha.FinalHex()};
}

}  // namespace quarndb::cli
