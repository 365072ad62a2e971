// quarndb verify DIR|FILE.zip|s3://BUCKET/PREFIX[/FILE.zip]: checks a backup before it is trusted.
// One line per archive; faults go to the error stream and make the exit status 1.
#include "cli/verify.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "cli/commands.h"

namespace quarndb::cli {
namespace fs = std::filesystem;

util::Result<ArchiveContents> VerifyArchive(Storage& storage, const std::string& name,
                                            const ManifestEntry* entry) {
  util::Result<std::unique_ptr<ObjectReader>> r = storage.Open(name);
  if (!r.ok()) return r.error();
  if (entry != nullptr) {
    util::Result<FileDigest> d = DigestObject(**r);
    if (!d.ok()) return d.error();
    if (d->size != entry->size) {
      return util::Error::New("size " + std::to_string(d->size) + " differs from the manifest's " +
                              std::to_string(entry->size) + " (truncated or changed)");
    }
    if (d->sha256 != entry->sha256) {
      return util::Error::New("SHA-256 " + d->sha256 + " differs from the manifest's " +
                              entry->sha256);
    }
  }
  return CheckArchive(**r);
}

util::Result<std::optional<Manifest>> ManifestOf(Storage& storage) {
  util::Result<std::optional<std::string>> text = storage.Get(kManifestName);
  if (!text.ok()) return text.error();
  if (!text->has_value()) return std::optional<Manifest>();
  util::Result<Manifest> m = ParseManifest(**text, storage.Show(kManifestName));
  if (!m.ok()) return m.error();
  return std::optional<Manifest>(std::move(*m));
}

namespace {

std::string Plural(int64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

struct Tally {
  int faults = 0;
  int good = 0;
};

void Report(Context& ctx, Tally& t, const std::string& name, const util::Result<ArchiveContents>& r,
            int64_t bytes) {
  if (!r.ok()) {
    ++t.faults;
    ctx.ErrLine(name + ": " + r.error().message());
    return;
  }
  ++t.good;
  if (!ctx.quiet()) {
    ctx.out() << name << ": ok (" << Plural(r->collections.size(), "collection") << ", "
              << Plural(r->documents, "document") << ", " << bytes << " bytes)\n";
  }
}

int VerifyFile(Context& ctx, Storage& storage, const std::string& name) {
  Tally t;
  util::Result<std::optional<Manifest>> m = ManifestOf(storage);
  const ManifestEntry* entry = nullptr;
  if (!m.ok()) {
    ++t.faults;
    ctx.ErrLine(m.error().message());
  } else if (m->has_value()) {
    entry = (*m)->Find(name);
  }
  util::Result<std::unique_ptr<ObjectReader>> r = storage.Open(name);
  if (!r.ok()) {
    ctx.ErrLine(r.error().message());  // it names the object
    return kExitFailure;
  }
  const int64_t size = static_cast<int64_t>((*r)->size());
  r->reset();
  Report(ctx, t, name, VerifyArchive(storage, name, entry), size);
  return t.faults ? kExitFailure : kExitOK;
}

int VerifyDir(Context& ctx, Storage& storage) {
  Tally t;
  const std::string& where = storage.location();
  std::set<std::string> zips, parts;
  util::Result<std::vector<std::string>> names = storage.List();
  if (!names.ok()) {
    ctx.ErrLine(names.error().message());  // it names the location
    return kExitFailure;
  }
  for (const std::string& n : *names) {
    if (n.ends_with(".zip")) zips.insert(n);
    if (n.ends_with(".zip.part")) parts.insert(n);
  }

  util::Result<std::optional<Manifest>> m = ManifestOf(storage);
  std::optional<Manifest> manifest;
  if (!m.ok()) {
    ++t.faults;
    ctx.ErrLine(m.error().message());
  } else if (m->has_value()) {
    manifest = std::move(**m);
  } else if (!ctx.quiet()) {
    ctx.out() << where << ": no " << kManifestName << ", sizes and checksums not checked\n";
  }

  if (manifest) {
    if (manifest->ended.empty()) {
      ++t.faults;
      ctx.ErrLine(std::string(kManifestName) + ": the backup did not finish");
    }
    for (const ManifestEntry& e : manifest->databases) {
      if (!zips.erase(e.file)) {
        ++t.faults;
        ctx.ErrLine(e.file + ": missing (listed in the manifest)");
        continue;
      }
      Report(ctx, t, e.file, VerifyArchive(storage, e.file, &e), e.size);
    }
    for (const std::string& z : zips) {
      ++t.faults;
      ctx.ErrLine(z + ": not listed in the manifest");
    }
  } else {
    for (const std::string& z : zips) {
      util::Result<std::unique_ptr<ObjectReader>> r = storage.Open(z);
      const int64_t size = r.ok() ? static_cast<int64_t>((*r)->size()) : 0;
      Report(ctx, t, z, r.ok() ? VerifyArchive(storage, z, nullptr) : r.error(), size);
    }
  }
  for (const std::string& p : parts) {
    ++t.faults;
    ctx.ErrLine(p + ": unfinished archive of an interrupted backup");
  }
  if (t.good == 0 && t.faults == 0 && !(manifest && manifest->databases.empty())) {
    ctx.ErrLine(where + ": no archives (*.zip)");
    return kExitFailure;
  }
  return t.faults ? kExitFailure : kExitOK;
}

int RunVerify(Context& ctx, const std::string& target) {
  bool isDir = false;
  if (IsBucketLocation(target)) {
    isDir = !target.ends_with(".zip");
  } else {
    std::error_code ec;
    fs::file_status st = fs::status(target, ec);
    if (ec || !fs::exists(st)) {
      return ctx.Fail(target, util::Error::System(ec ? ec.value() : ENOENT, "cannot open"));
    }
    isDir = fs::is_directory(st);
  }
  if (isDir) {
    util::Result<std::unique_ptr<Storage>> s = OpenStorage(target);
    if (!s.ok()) return ctx.Fail("verify", s.error());
    return VerifyDir(ctx, **s);
  }
  auto s = OpenStorageOf(target);
  if (!s.ok()) return ctx.Fail("verify", s.error());
  return VerifyFile(ctx, *s->first, s->second);
}

}  // namespace

Command AddVerify(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "verify",
      "check a backup directory or one archive: sizes and SHA-256 against the manifest, every "
      "entry's CRC, every line a document envelope");
  auto target = std::make_shared<std::string>();
  app->add_option("target", *target,
                  "backup directory or archive file, or the same in a bucket "
                  "(s3://BUCKET/PREFIX, s3://BUCKET/PREFIX/DB.zip)")
      ->required()
      ->type_name("DIR|FILE.zip|s3://...");
  return {app, [&ctx, target] { return RunVerify(ctx, *target); }};
}

}  // namespace quarndb::cli
