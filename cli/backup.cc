// quarndb backup [-o DIR|s3://BUCKET/PREFIX] [-j N] [--force] [-r age1...] [-R FILE] [DB...]:
// every database (or the named ones) into <db>.zip at the location, N at a time, with
// manifest.json listing the complete archives. With recipients each archive is encrypted on
// its way to the storage and stored as <db>.zip.age (see age.h); the manifest lists the
// encrypted objects, so their sizes and checksums can be verified without a key.
//
// Each archive streams from the server into the storage (see storage.h): into "<db>.zip.part",
// flushed and renamed, in a directory; into a multipart upload, completed at the end, in a
// bucket. The manifest is rewritten whole after each archive: whatever stops the run, an
// object named "<db>.zip" is complete and the manifest lists only such objects. A failed
// database does not stop the others; what it had written is discarded, and the manifest names
// it among the failed ones, so that the backup never reads as complete. SIGINT and SIGTERM end
// the run the same way: the archives being written are abandoned (their uploads aborted) and
// the manifest stays unfinished.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cli/age.h"
#include "cli/archive.h"
#include "cli/backupmetrics.h"
#include "cli/commands.h"
#include "cli/manifest.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "cli/storage.h"
#include <quarndb/util/time.h>

namespace quarndb::cli {
namespace {

struct BackupOptions {
  std::string dir;
  int jobs = 2;
  bool force = false;
  std::vector<std::string> dbs;
  std::vector<std::string> recipients;      // -r age1...
  std::vector<std::string> recipientFiles;  // -R FILE
  bool dated = false;                       // into LOCATION/<UTC time>/
  std::string metricsFile;
};

std::string NowRFC3339() { return util::Time::Now().UTC().FormatRFC3339(); }

// "2026-12-15T19-45-35.123Z": the start time in UTC to the millisecond, as backups are named
// (sorted by name, they are sorted by time; no ':' for the file systems that refuse it).
std::string BackupTimeName() {
  const util::Time now = util::Time::Now().UTC();
  util::Time::Civil c = now.ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d-%02d-%02d.%03dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                static_cast<int>(now.Nanosecond() / 1000000));
  return buf;
}

// The name of a dated backup under a location that holds `taken`: BackupTimeName(), with a
// suffix "-02", "-03", ... (which sorts after it) in the rare case that it is taken already.
std::string DatedName(const std::vector<std::string>& taken) {
  const std::string base = BackupTimeName();
  std::string name = base;
  for (int n = 2; n < 100 && std::find(taken.begin(), taken.end(), name) != taken.end(); ++n) {
    name = base + (n < 10 ? "-0" : "-") + std::to_string(n);
  }
  return name;
}

// "backup-2026-12-15T19-45-35.123Z": the default directory, named as a dated backup is.
std::string DefaultDir() { return "backup-" + BackupTimeName(); }

// Whether a database name can name a file in the backup directory.
bool IsFileNameSafe(const std::string& db) {
  return !db.empty() && db.front() != '.' && db.find('/') == std::string::npos &&
         db.find('\0') == std::string::npos;
}

// The shared state of one backup run.
class BackupRun {
 public:
  // With `recipients` every archive is stored encrypted to them, as "<db>.zip.age".
  BackupRun(Context& ctx, client::Client& cli, Storage& storage, Manifest manifest,
            std::vector<std::string> dbs, std::vector<age::Recipient> recipients)
      : ctx_(ctx),
        cli_(cli),
        storage_(storage),
        manifest_(std::move(manifest)),
        dbs_(std::move(dbs)),
        recipients_(std::move(recipients)),
        done_(dbs_.size()),
        failedAt_(dbs_.size(), false) {}

  // Backs up every database on `jobs` threads; returns the number that failed.
  int Run(int jobs) {
    ProgressLine progress(ctx_, [this] { return Sample(); });
    {
      std::vector<std::jthread> workers;
      const int n = std::max(1, std::min<int>(jobs, static_cast<int>(dbs_.size())));
      for (int i = 0; i < n; ++i) workers.emplace_back([this] { Work(); });
    }  // joined here
    progress.Stop();
    std::scoped_lock lock(mu_);
    return failed_;
  }

  // Asks the run to end soon: no new archive starts, those being written are abandoned.
  void Stop() { stop_ = true; }
  bool stopped() const { return stop_; }

  // The manifest with the archives complete so far, in the order the databases were asked.
  Manifest CurrentManifest() {
    std::scoped_lock lock(mu_);
    return ManifestLocked();
  }
  int64_t bytes() {
    std::scoped_lock lock(mu_);
    return doneBytes_;
  }
  // The stored bytes of every database backed up.
  std::map<std::string, int64_t> DatabaseBytes() {
    std::scoped_lock lock(mu_);
    std::map<std::string, int64_t> out;
    for (const std::optional<ManifestEntry>& e : done_) {
      if (e) out[e->db] = e->size;
    }
    return out;
  }

 private:
  void Work() {
    for (size_t i; !stop_ && (i = next_++) < dbs_.size();) {
      const std::string& db = dbs_[i];
      const std::string file = db + ".zip" + (recipients_.empty() ? "" : std::string(age::kSuffix));
      int64_t streamed = 0;
      util::Result<FileDigest> d = BackupOne(db, file, streamed);
      inFlight_ -= streamed;
      std::scoped_lock lock(mu_);
      if (!d.ok()) {
        ++failed_;
        // After a stop the errors only say so; the run reports the interruption once.
        if (!stop_) {
          ctx_.ErrLine("database " + db + ": " + Describe(d.error()));
          failedAt_[i] = true;
        }
        continue;
      }
      done_[i] = ManifestEntry{db, file, d->size, d->sha256};
      doneBytes_ += d->size;
      ++finished_;
      // Rewritten under the lock, so the manifests land in the order they were made.
      if (util::Error err = storage_.Put(kManifestName, ManifestJSON(ManifestLocked()))) {
        ++failed_;
        ctx_.ErrLine("writing the manifest: " + Describe(err));
      }
    }
  }

  // Streams the backup of `db` into the object `file`; the writer discards it on any error.
  util::Result<FileDigest> BackupOne(const std::string& db, const std::string& file,
                                     int64_t& streamed) {
    util::Result<std::unique_ptr<ObjectWriter>> w = storage_.Create(file, &stop_);
    if (!w.ok()) return w.error();
    if (!recipients_.empty()) {
      // Encrypted on the way: only sealed chunks reach the storage.
      w = age::NewWriter(std::move(*w), recipients_);
      if (!w.ok()) return w.error();
    }
    auto sink = [&](std::string_view chunk) -> util::Error {
      if (stop_) return util::Error::New("interrupted");
      streamed += static_cast<int64_t>(chunk.size());
      inFlight_ += static_cast<int64_t>(chunk.size());
      return (*w)->Write(chunk);
    };
    if (util::Error err = cli_.BackupDBTo(db, sink, {})) return err;
    if (stop_) return util::Error::New("interrupted");
    return (*w)->Commit();
  }

  ProgressSample Sample() {
    std::scoped_lock lock(mu_);
    return {doneBytes_ + inFlight_.load(),
            std::to_string(finished_) + "/" + std::to_string(dbs_.size()) + " databases"};
  }

  Manifest ManifestLocked() const {
    Manifest m = manifest_;
    for (const std::optional<ManifestEntry>& e : done_) {
      if (e) m.databases.push_back(*e);
    }
    for (size_t i = 0; i < dbs_.size(); ++i) {
      if (failedAt_[i]) m.failed.push_back(dbs_[i]);
    }
    return m;
  }

  Context& ctx_;
  client::Client& cli_;
  Storage& storage_;
  const Manifest manifest_;
  const std::vector<std::string> dbs_;
  const std::vector<age::Recipient> recipients_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> inFlight_{0};                // bytes of the archives being written
  std::mutex mu_;                                   // guards what follows
  std::vector<std::optional<ManifestEntry>> done_;  // GUARDED_BY(mu_), by index in dbs_
  std::vector<bool> failedAt_;                      // GUARDED_BY(mu_), by index in dbs_
  int64_t doneBytes_ = 0;                           // GUARDED_BY(mu_)
  size_t finished_ = 0;                             // GUARDED_BY(mu_)
  int failed_ = 0;                                  // GUARDED_BY(mu_)
};

// Runs the backup; `metrics` gets what the run did, for the metrics file.
int RunBackupOnce(Context& ctx, const BackupOptions& o, BackupMetrics& metrics) {
  const std::string started = NowRFC3339();
  const auto t0 = std::chrono::steady_clock::now();
  util::Result<std::vector<age::Recipient>> recipients =
      age::CollectRecipients(o.recipients, o.recipientFiles);
  if (!recipients.ok()) {
    ctx.ErrLine(recipients.error().message());
    return kExitUsage;
  }
  std::string dir = o.dir.empty() ? (o.dated ? "." : DefaultDir()) : o.dir;
  util::Result<std::unique_ptr<Storage>> storage = OpenStorage(dir);
  if (!storage.ok()) {
    metrics.location = dir;
    ctx.ErrLine(storage.error().message());  // it names the location
    return kExitFailure;
  }
  // The metrics name the location given, the same from one dated run to the next.
  metrics.location = dir;
  if (o.dated) {
    // A location not made yet holds nothing.
    util::Result<std::vector<std::string>> taken = (*storage)->ListSubs();
    storage = (*storage)->Sub(DatedName(taken.ok() ? *taken : std::vector<std::string>()));
    dir = (*storage)->location();
  }
  // A backup streams for as long as the database needs, bounded by its progress. It rides out a
  // restart of the server: its requests wait for the connection (within --timeout, else the idle
  // time-out) and the safe ones are repeated (a database's stream only until its first chunk).
  util::Result<std::shared_ptr<client::Client>> cli = ctx.ConnectAndPing({}, Outages::kRideOut);
  if (!cli.ok()) {
    ctx.ErrLine(cli.error().message());
    return kExitFailure;
  }
  util::Result<client::ServerVersion> ver = (*cli)->SrvVer();
  if (!ver.ok()) return ctx.Fail(ctx.addr(), ver.error());
  util::Result<std::vector<std::string>> onServer = (*cli)->ListDBs();
  if (!onServer.ok()) return ctx.Fail(ctx.addr() + ": listing databases", onServer.error());

  int failed = 0;
  std::vector<std::string> dbs, notFound;
  std::set<std::string> seen;
  const std::set<std::string> existing(onServer->begin(), onServer->end());
  for (const std::string& db : o.dbs.empty() ? *onServer : o.dbs) {
    if (!seen.insert(db).second) continue;
    if (!existing.count(db)) {
      ++failed;
      notFound.push_back(db);
      ctx.ErrLine("database " + db + ": not found on " + ctx.addr());
    } else if (!IsFileNameSafe(db)) {
      ++failed;
      notFound.push_back(db);
      ctx.ErrLine("database " + db + ": its name cannot be used as an archive name");
    } else {
      dbs.push_back(db);
    }
  }
  // Until the run has gone, none of them is backed up.
  metrics.databasesFailed = static_cast<int>(seen.size());
  if (util::Error err = (*storage)->PrepareBackup(o.force)) {
    ctx.ErrLine(Describe(err));  // it names the location
    return kExitFailure;
  }

  // The databases that could not even start are failed from the outset.
  Manifest m{ctx.addr(), ver->srvVer, ver->srvDLVer, started, "", {}, std::move(notFound)};
  BackupRun run(ctx, **cli, **storage, m, std::move(dbs), std::move(*recipients));
  if (util::Error err = (*storage)->Put(kManifestName, ManifestJSON(m))) {
    return ctx.Fail("writing the manifest", err);
  }
  {
    SignalCatcher::Scope caught;
    if (ctx.signals() != nullptr) {
      caught = ctx.signals()->Catch([&run, &ctx] {
        // The first signal ends the run at the next chunk. A second one ends the program at
        // once, for a stream the server has stalled; what was not complete stays invisible
        // (uploads never completed, `.part` files).
        if (run.stopped()) {
          ctx.ErrLine("interrupted again: exiting at once");
          std::_Exit(130);
        }
        run.Stop();
      });
    }
    failed += run.Run(o.jobs);
  }
  m = run.CurrentManifest();
  metrics.bytes = run.bytes();
  metrics.databaseBytes = run.DatabaseBytes();
  // Every database asked for and not backed up: failed, or never begun after an interruption.
  metrics.databasesFailed = static_cast<int>(seen.size() - m.databases.size());
  if (run.stopped()) {
    // The manifest stays as it was: unfinished, listing the archives completed before.
    ctx.ErrLine("backup interrupted: " + Counted(std::ssize(m.databases), "complete archive") +
                " in " + dir + " (listed in its manifest), " +
                std::to_string(metrics.databasesFailed) + " of " + std::to_string(seen.size()) +
                (seen.size() == 1 ? " database" : " databases") + " not backed up");
    return kExitFailure;
  }
  m.ended = NowRFC3339();
  if (util::Error err = (*storage)->Put(kManifestName, ManifestJSON(m))) {
    return ctx.Fail("writing the manifest", err);
  }
  if (!ctx.quiet()) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", secs);
    ctx.out() << "backed up " << m.databases.size() << " of "
              << Counted(std::ssize(m.databases) + failed, "database") << " ("
              << HumanBytes(static_cast<double>(run.bytes())) << ") to " << dir << " in " << took
              << " s\n";
  }
  return failed ? kExitFailure : kExitOK;
}

int RunBackup(Context& ctx, const BackupOptions& o) {
  const auto t0 = std::chrono::steady_clock::now();
  BackupMetrics metrics;
  const int status = RunBackupOnce(ctx, o, metrics);
  if (o.metricsFile.empty()) return status;
  metrics.success = status == kExitOK;
  metrics.endUnix = util::Time::Now().Unix();
  metrics.durationSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (metrics.location.empty()) metrics.location = o.dir;
  if (util::Error err = WriteBackupMetrics(o.metricsFile, metrics)) {
    ctx.ErrLine(err.message());
    return kExitFailure;
  }
  return status;
}

}  // namespace

Command AddBackup(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "backup",
      "back up every database (or the named ones) to <db>.zip with manifest.json, in a directory "
      "or a bucket");
  auto o = std::make_shared<BackupOptions>();
  app->add_option("-o,--output", o->dir,
                  "where to write: a directory, new or empty (default ./backup-<UTC start time "
                  "YYYY-MM-DDTHH-MM-SS.mmmZ>), "
                  "or a bucket prefix s3://BUCKET/PREFIX holding no manifest (credentials and "
                  "endpoint from AWS_* environment variables)")
      ->type_name("DIR|s3://BUCKET/PREFIX");
  app->add_option("-j,--jobs", o->jobs, "databases backed up at a time, 1 to 64 (default 2)")
      ->check(WholeNumber(1, 64))
      ->type_name("N");
  app->add_flag("--force", o->force,
                "write even where a backup already is (a non-empty directory, a prefix with a "
                "manifest), replacing its manifest and same-named archives");
  app->add_option("-r,--recipient", o->recipients,
                  "encrypt every archive to this age recipient (repeatable): stored as "
                  "<db>.zip.age, which `age -d -i KEY` and `quarndb restore -i KEY` open")
      ->allow_extra_args(false)  // one key each time: what follows may be databases
      ->type_name("age1...");
  app->add_option("-R,--recipients-file", o->recipientFiles,
                  "encrypt to the recipients of this file, one age1... a line, # comments "
                  "(repeatable)")
      ->allow_extra_args(false)
      ->type_name("FILE");
  app->add_flag("--dated", o->dated,
                "write into a new LOCATION/<UTC start time YYYY-MM-DDTHH-MM-SS.mmmZ>/ (see quarndb "
                "prune)");
  app->add_option("--metrics-file", o->metricsFile,
                  "write the run's metrics here at its end, success or failure, in the Prometheus "
                  "text format (for a node exporter's textfile collector: name it *.prom)")
      ->type_name("PATH");
  app->add_option("db", o->dbs, "databases to back up (default: all)")->type_name("DB...");
  return {app, [&ctx, o] { return RunBackup(ctx, *o); }};
}

}  // namespace quarndb::cli
