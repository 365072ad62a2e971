// quarndb backup [-o DIR] [-j N] [DB...]: every database (or the named ones) into
// DIR/<db>.zip, N at a time, with DIR/manifest.json listing the complete archives.
//
// Each archive is streamed into "<db>.zip.part", flushed to disk and only then renamed, and
// the manifest is rewritten whole after each one: whatever stops the run, a file named
// "<db>.zip" is complete and the manifest lists only such files. A failed database does not
// stop the others; its ".part" file is removed.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "cli/archive.h"
#include "cli/commands.h"
#include "cli/manifest.h"
#include "cli/progress.h"
#include <quarndb/util/time.h>

namespace quarndb::cli {
namespace {
namespace fs = std::filesystem;

struct BackupOptions {
  std::string dir;
  int jobs = 2;
  std::vector<std::string> dbs;
};

std::string NowRFC3339() { return util::Time::Now().UTC().FormatRFC3339(); }

// "backup-20261215T194535Z": the default directory, named after the start time in UTC.
std::string DefaultDir() {
  util::Time::Civil c = util::Time::Now().UTC().ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "backup-%04lld%02d%02dT%02d%02d%02dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Whether a database name can name a file in the backup directory.
bool IsFileNameSafe(const std::string& db) {
  return !db.empty() && db.front() != '.' && db.find('/') == std::string::npos &&
         db.find('\0') == std::string::npos;
}

// The shared state of one backup run.
class BackupRun {
 public:
  BackupRun(Context& ctx, client::Client& cli, std::string dir, Manifest manifest,
            std::vector<std::string> dbs)
      : ctx_(ctx),
        cli_(cli),
        dir_(std::move(dir)),
        manifest_(std::move(manifest)),
        dbs_(std::move(dbs)),
        done_(dbs_.size()) {}

  // Backs up every database on `jobs` threads; returns the number that failed.
  int Run(int jobs) {
    ProgressLine progress(ctx_, [this] { return Sample(); });
    {
      std::vector<std::jthread> workers;
      const int n = std::max(1, std::min<int>(jobs, static_cast<int>(dbs_.size())));
      for (int i = 0; i < n; ++i) workers.emplace_back([this] { Work(); });
    }  // joined here
    progress.Stop();
    return failed_;
  }

  // The manifest with the archives complete so far, in the order the databases were asked.
  Manifest CurrentManifest() {
    std::scoped_lock lock(mu_);
    return ManifestLocked();
  }
  int64_t bytes() {
    std::scoped_lock lock(mu_);
    return doneBytes_;
  }
  std::string ManifestPath() const { return (fs::path(dir_) / kManifestName).string(); }

 private:
  void Work() {
    for (size_t i; (i = next_++) < dbs_.size();) {
      const std::string& db = dbs_[i];
      const std::string file = db + ".zip";
      const std::string final = (fs::path(dir_) / file).string();
      const std::string part = final + ".part";
      {
        std::scoped_lock lock(mu_);
        active_.insert(part);
      }
      util::Result<FileDigest> d = BackupOne(db, part, final);
      std::scoped_lock lock(mu_);
      active_.erase(part);
      if (!d.ok()) {
        ++failed_;
        std::error_code ec;
        fs::remove(part, ec);
        ctx_.ErrLine("database " + db + ": " + Describe(d.error()));
        continue;
      }
      done_[i] = ManifestEntry{db, file, d->size, d->sha256};
      doneBytes_ += d->size;
      ++finished_;
      // Rewritten under the lock, so the manifests land in the order they were made.
      if (util::Error err = WriteFileDurably(ManifestPath(), ManifestJSON(ManifestLocked()))) {
        ++failed_;
        ctx_.ErrLine("writing the manifest: " + Describe(err));
      }
    }
  }

  util::Result<FileDigest> BackupOne(const std::string& db, const std::string& part,
                                     const std::string& final) {
    if (util::Error err = cli_.BackupDB(db, part)) return err;
    util::Result<FileDigest> d = DigestFile(part, true);
    if (!d.ok()) return d;
    if (util::Error err = RenameDurably(part, final)) return err;
    return d;
  }

  ProgressSample Sample() {
    std::scoped_lock lock(mu_);
    int64_t bytes = doneBytes_;
    for (const std::string& p : active_) {
      std::error_code ec;
      auto n = fs::file_size(p, ec);
      if (!ec) bytes += static_cast<int64_t>(n);
    }
    return {bytes, std::to_string(finished_) + "/" + std::to_string(dbs_.size()) + " databases"};
  }

  Manifest ManifestLocked() const {
    Manifest m = manifest_;
    for (const std::optional<ManifestEntry>& e : done_) {
      if (e) m.databases.push_back(*e);
    }
    return m;
  }

  Context& ctx_;
  client::Client& cli_;
  const std::string dir_;
  const Manifest manifest_;
  const std::vector<std::string> dbs_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;                                   // guards what follows
  std::vector<std::optional<ManifestEntry>> done_;  // GUARDED_BY(mu_), by index in dbs_
  std::set<std::string> active_;                    // GUARDED_BY(mu_): .part files being written
  int64_t doneBytes_ = 0;                           // GUARDED_BY(mu_)
  size_t finished_ = 0;                             // GUARDED_BY(mu_)
  int failed_ = 0;                                  // GUARDED_BY(mu_)
};

// Makes `dir` (with its parents) unless it exists; an existing directory must be empty, so a
// backup never mixes with, or replaces the manifest of, another one.
util::Error PrepareDir(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) return util::Error::New(dir + ": not a directory");
    if (!fs::is_empty(dir, ec)) {
      return util::Error::New(dir + ": directory is not empty; choose a new one with -o");
    }
    return {};
  }
  fs::create_directories(dir, ec);
  if (ec) return util::Error::System(ec.value(), "cannot create directory", dir);
  return {};
}

int RunBackup(Context& ctx, const BackupOptions& o) {
  const std::string started = NowRFC3339();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string dir = o.dir.empty() ? DefaultDir() : o.dir;
  // A backup streams for as long as the database needs; no deadline unless one is given.
  util::Result<std::shared_ptr<client::Client>> cli = ctx.ConnectAndPing({});
  if (!cli.ok()) {
    ctx.ErrLine(cli.error().message());
    return kExitFailure;
  }
  util::Result<client::ServerVersion> ver = (*cli)->SrvVer();
  if (!ver.ok()) return ctx.Fail(ctx.addr(), ver.error());
  util::Result<std::vector<std::string>> onServer = (*cli)->ListDBs();
  if (!onServer.ok()) return ctx.Fail(ctx.addr() + ": listing databases", onServer.error());

  int failed = 0;
  std::vector<std::string> dbs;
  std::set<std::string> seen;
  const std::set<std::string> existing(onServer->begin(), onServer->end());
  for (const std::string& db : o.dbs.empty() ? *onServer : o.dbs) {
    if (!seen.insert(db).second) continue;
    if (!existing.count(db)) {
      ++failed;
      ctx.ErrLine("database " + db + ": not found on " + ctx.addr());
    } else if (!IsFileNameSafe(db)) {
      ++failed;
      ctx.ErrLine("database " + db + ": its name cannot be used as a file name");
    } else {
      dbs.push_back(db);
    }
  }
  if (util::Error err = PrepareDir(dir)) return ctx.Fail("backup directory", err);

  Manifest m{ctx.addr(), ver->srvVer, ver->srvDLVer, started, "", {}};
  BackupRun run(ctx, **cli, dir, m, std::move(dbs));
  if (util::Error err = WriteFileDurably(run.ManifestPath(), ManifestJSON(m))) {
    return ctx.Fail("writing the manifest", err);
  }
  failed += run.Run(o.jobs);
  m = run.CurrentManifest();
  m.ended = NowRFC3339();
  if (util::Error err = WriteFileDurably(run.ManifestPath(), ManifestJSON(m))) {
    return ctx.Fail("writing the manifest", err);
  }
  if (!ctx.quiet()) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", secs);
    ctx.out() << "backed up " << m.databases.size() << " of " << m.databases.size() + failed
              << " databases (" << HumanBytes(static_cast<double>(run.bytes())) << ") to " << dir
              << " in " << took << " s\n";
  }
  return failed ? kExitFailure : kExitOK;
}

}  // namespace

Command AddBackup(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "backup",
      "back up every database (or the named ones) to DIR/<db>.zip with DIR/manifest.json");
  auto o = std::make_shared<BackupOptions>();
  app->add_option("-o,--output", o->dir,
                  "directory to write to, new or empty (default ./backup-<UTC timestamp>)")
      ->type_name("DIR");
  app->add_option("-j,--jobs", o->jobs, "databases backed up at a time (default 2)")
      ->check(CLI::Range(1, 64))
      ->type_name("N");
  app->add_option("db", o->dbs, "databases to back up (default: all)")->type_name("DB...");
  return {app, [&ctx, o] { return RunBackup(ctx, *o); }};
}

}  // namespace quarndb::cli
