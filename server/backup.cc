#include "server/backup.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

namespace quarndb::server {
namespace {

// The archive of no entries: just the end-of-central-directory record. libzip removes the file
// of an empty archive instead of writing one.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

// Streams the envelopes of one collection as the lines of an archive entry.
struct EntrySource {
  const std::vector<DocPtr>* docs = nullptr;
  size_t doc = 0;  // current document
  size_t off = 0;  // bytes of it (and its new line) already read
  zip_error_t error{};

  zip_int64_t Read(char* out, size_t len) {
    size_t n = 0;
    while (n < len && doc < docs->size()) {
      const std::string& env = (*docs)[doc]->envelope;
      if (off < env.size()) {
        size_t k = std::min(len - n, env.size() - off);
        std::memcpy(out + n, env.data() + off, k);
        n += k;
        off += k;
      } else {
        out[n++] = '\n';
        ++doc;
        off = 0;
      }
    }
    return static_cast<zip_int64_t>(n);
  }

  static zip_int64_t Callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<EntrySource*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->doc = 0;
        s->off = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return s->Read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->mtime = std::time(nullptr);
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

util::Error ZipError(std::string_view what, zip_error_t* e) {
  return util::Error::New(std::string(what) + ": " + zip_error_strerror(e));
}

util::Error Corrupt(std::string msg) { return InvalidArgument("backup archive: " + msg); }

// Reads the lines of one entry into documents.
util::Error ReadEntry(zip_t* za, zip_uint64_t index, const std::string& name,
                      std::vector<DocPtr>& docs) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) return Corrupt("entry " + name + ": " + zip_strerror(za));
  std::string pending;
  std::vector<char> buf(1 << 16);
  long line = 0;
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
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (util::Error err = take(std::string_view(pending).substr(start, nl - start))) return err;
    }
    pending.erase(0, start);
  }
  return take(pending);
}

}  // namespace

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
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return util::Error::System(errno, "mkstemp", tmpl);
  TempFile t;
  t.path_ = tmpl;
  t.fd_ = fd;
  return t;
}

util::Error TempFile::Append(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error::System(errno, "write", path_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Error WriteArchive(const std::string& path, const std::vector<CollDocs>& colls, int level) {
  if (colls.empty()) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::Error::System(errno, "open", path);
    bool ok = ::write(fd, kEmptyZip, sizeof kEmptyZip) == sizeof kEmptyZip;
    int saved = errno;
    ::close(fd);
    return ok ? util::Error() : util::Error::System(saved, "write", path);
  }
  int zerr = 0;
  ZipPtr za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    util::Error err = ZipError("cannot create archive " + path, &e);
    zip_error_fini(&e);
    return err;
  }
  for (const auto& [coll, docs] : colls) {
    auto* state = new EntrySource();
    state->docs = &docs;
    zip_error_init(&state->error);
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* src = zip_source_function_create(&EntrySource::Callback, state, &e);
    if (!src) {
      zip_error_fini(&state->error);
      delete state;
      util::Error err = ZipError("cannot make archive entry", &e);
      zip_error_fini(&e);
      return err;
    }
    zip_error_fini(&e);
    std::string name = coll + std::string(kEntrySuffix);
    zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return util::Error::New("cannot add archive entry " + name + ": " + zip_strerror(za.get()));
    }
    if (level > 0) {
      zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                               static_cast<zip_uint32_t>(std::min(level, 9)));
    } else {
      zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
  }
  if (zip_close(za.get()) != 0) {
    return util::Error::New("cannot write archive " + path + ": " + zip_strerror(za.get()));
  }
  (void)za.release();  // closed
  return {};
}

util::Result<std::vector<CollDocs>> ReadArchive(const std::string& path,
                                                const std::vector<std::string>& only) {
  int zerr = 0;
  ZipPtr za(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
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
  for (const std::string& w : wanted) {
    if (!seen.count(w)) return NotFound("collection " + w + " is not in the backup archive");
  }
  return out;
}

}  // namespace quarndb::server
