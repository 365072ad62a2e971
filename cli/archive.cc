#include "cli/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "util/archivenames.h"
#include "util/file.h"
#include <quarndb/document.h>
#include <quarndb/util/json.h>

namespace quarndb::cli {
namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Why `line` is not a document envelope; empty when it is one.
std::string EnvelopeFault(std::string_view line) {
  util::Result<std::shared_ptr<Document>> doc = AsDoc(line);
  if (!doc.ok()) return doc.error().message();
  if (util::JSONGet(line, "meta.ts").kind != util::JSONKind::kString) return "no \"meta.ts\" time";
  util::PathResult d = util::JSONGet(line, "doc");
  if (d.kind != util::JSONKind::kJSON || d.raw.front() != '{') return "no \"doc\" object";
  if ((*doc)->ID().empty()) return "the document has no \"_id\"";
  return {};
}

// Reads one entry line by line, counting its documents.
util::Error CheckEntry(zip_t* za, zip_uint64_t index, const std::string& name, int64_t& docs) {
  std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(za, index, 0));
  if (!f) return util::Error::New("entry " + name + ": " + zip_strerror(za));
  std::string pending;
  std::vector<char> buf(1 << 16);
  int64_t lineNo = 0;
  auto take = [&](std::string_view line) -> util::Error {
    ++lineNo;
    if (line.empty()) return {};
    std::string fault = EnvelopeFault(line);
    if (!fault.empty()) {
      return util::Error::New("entry " + name + ", line " + std::to_string(lineNo) +
                              ": not a document envelope: " + fault);
    }
    ++docs;
    return {};
  };
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) return util::Error::New("entry " + name + ": " + zip_file_strerror(f.get()));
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

util::Result<FileDigest> DigestFile(const std::string& path, bool sync) {
  util::Result<util::File> f = util::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!f.ok()) return f.error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return util::Error::New("SHA-256 is not available");
  }
  FileDigest out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    util::Result<size_t> n = f->Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    out.size += static_cast<int64_t>(*n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out.sha256.push_back(kHex[digest[i] >> 4]);
    out.sha256.push_back(kHex[digest[i] & 15]);
  }
  if (sync) {
    if (util::Error err = f->Sync()) return err;
  }
  return out;
}

util::Result<ArchiveContents> CheckArchive(const std::string& path) {
  // Entry names are checked on their bytes as stored, by the rule the server's restore uses,
  // so that verify passes exactly the archives restore takes.
  {
    util::Result<util::File> f = util::File::Open(path, O_RDONLY | O_CLOEXEC);
    if (!f.ok()) return util::Error::New("cannot read the file: " + f.error().message());
    util::Result<uint64_t> size = f->Size();
    if (!size.ok()) return size.error();
    util::Result<util::FileMap> map = util::FileMap::Map(*f, *size);
    if (!map.ok()) return map.error();
    for (std::string_view raw : util::ZipEntryNames(map->bytes())) {
      if (util::Result<std::string> coll = util::EntryCollection(raw); !coll.ok()) {
        return coll.error();
      }
    }
  }
  int zerr = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    if (zerr == ZIP_ER_OPEN || zerr == ZIP_ER_NOENT || zerr == ZIP_ER_READ) {
      return util::Error::New("cannot read the file: " + msg);
    }
    return util::Error::New("not a valid zip archive (damaged or truncated): " + msg);
  }
  ArchiveContents out;
  std::set<std::string> seen;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return util::Error::New(zip_strerror(za.get()));
    const std::string name = raw;
    util::Result<std::string> entry = util::EntryCollection(name);
    if (!entry.ok()) return entry.error();
    std::string coll = std::move(*entry);
    if (!seen.insert(coll).second) return util::Error::New("collection " + coll + " twice");
    if (util::Error err = CheckEntry(za.get(), index, name, out.documents)) return err;
    out.collections.push_back(std::move(coll));
  }
  return out;
}

util::Error RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return util::Error::System(errno, "rename", from + " to " + to);
  }
  return util::SyncDir(DirOf(to));
}

util::Error WriteFileDurably(const std::string& path, std::string_view data) {
  const std::string part = path + ".part";
  {
    util::Result<util::File> f =
        util::File::Open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!f.ok()) return f.error();
    if (util::Error err = f->WriteAll(data)) return err;
    if (util::Error err = f->Sync()) return err;
    if (util::Error err = f->Close()) return err;
  }
  return RenameDurably(part, path);
}

}  // namespace quarndb::cli
