// quarndb verify DIR|FILE.zip: checks a backup before it is trusted. One line per archive;
// faults go to the error stream and make the exit status 1.
#include "cli/verify.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "cli/commands.h"

namespace quarndb::cli {
namespace fs = std::filesystem;

util::Result<ArchiveContents> VerifyArchive(const std::string& path, const ManifestEntry* entry) {
  if (entry != nullptr) {
    util::Result<FileDigest> d = DigestFile(path, false);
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
  return CheckArchive(path);
}

util::Result<std::optional<Manifest>> ManifestBeside(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  const std::string mpath = (dir.empty() ? fs::path(kManifestName) : dir / kManifestName).string();
  std::error_code ec;
  if (!fs::exists(mpath, ec)) return std::optional<Manifest>();
  util::Result<Manifest> m = ReadManifest(mpath);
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

int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

int VerifyFile(Context& ctx, const std::string& path) {
  Tally t;
  const std::string name = fs::path(path).filename().string();
  util::Result<std::optional<Manifest>> m = ManifestBeside(path);
  const ManifestEntry* entry = nullptr;
  if (!m.ok()) {
    ++t.faults;
    ctx.ErrLine(m.error().message());
  } else if (m->has_value()) {
    entry = (*m)->Find(name);
  }
  Report(ctx, t, name, VerifyArchive(path, entry), SizeOf(path));
  return t.faults ? kExitFailure : kExitOK;
}

int VerifyDir(Context& ctx, const std::string& dir) {
  Tally t;
  std::set<std::string> zips, parts;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.ends_with(".zip")) zips.insert(n);
    if (n.ends_with(".zip.part")) parts.insert(n);
  }
  if (ec) return ctx.Fail(dir, util::Error::System(ec.value(), "reading directory"));

  const std::string mpath = (fs::path(dir) / kManifestName).string();
  std::optional<Manifest> manifest;
  if (fs::exists(mpath, ec)) {
    util::Result<Manifest> m = ReadManifest(mpath);
    if (m.ok()) {
      manifest = std::move(*m);
    } else {
      ++t.faults;
      ctx.ErrLine(m.error().message());
    }
  } else if (!ctx.quiet()) {
    ctx.out() << dir << ": no " << kManifestName << ", sizes and checksums not checked\n";
  }

  if (manifest) {
    if (manifest->ended.empty()) {
      ++t.faults;
      ctx.ErrLine(std::string(kManifestName) + ": the backup did not finish");
    }
    for (const ManifestEntry& e : manifest->databases) {
      const std::string path = (fs::path(dir) / e.file).string();
      if (!zips.erase(e.file)) {
        ++t.faults;
        ctx.ErrLine(e.file + ": missing (listed in the manifest)");
        continue;
      }
      Report(ctx, t, e.file, VerifyArchive(path, &e), e.size);
    }
    for (const std::string& z : zips) {
      ++t.faults;
      ctx.ErrLine(z + ": not listed in the manifest");
    }
  } else {
    for (const std::string& z : zips) {
      const std::string path = (fs::path(dir) / z).string();
      Report(ctx, t, z, VerifyArchive(path, nullptr), SizeOf(path));
    }
  }
  for (const std::string& p : parts) {
    ++t.faults;
    ctx.ErrLine(p + ": unfinished archive of an interrupted backup");
  }
  if (t.good == 0 && t.faults == 0 && !(manifest && manifest->databases.empty())) {
    ctx.ErrLine(dir + ": no archives (*.zip)");
    return kExitFailure;
  }
  return t.faults ? kExitFailure : kExitOK;
}

int RunVerify(Context& ctx, const std::string& target) {
  std::error_code ec;
  fs::file_status st = fs::status(target, ec);
  if (ec || !fs::exists(st)) {
    return ctx.Fail(target, util::Error::System(ec ? ec.value() : ENOENT, "cannot open"));
  }
  if (fs::is_directory(st)) return VerifyDir(ctx, target);
  return VerifyFile(ctx, target);
}

}  // namespace

Command AddVerify(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "verify",
      "check a backup directory or one archive: sizes and SHA-256 against the manifest, every "
      "entry's CRC, every line a document envelope");
  auto target = std::make_shared<std::string>();
  app->add_option("target", *target, "backup directory or archive file")
      ->required()
      ->type_name("DIR|FILE.zip");
  return {app, [&ctx, target] { return RunVerify(ctx, *target); }};
}

}  // namespace quarndb::cli
