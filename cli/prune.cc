// quarndb prune LOCATION --keep-last N [--dry-run] [--abort-uploads-older-than DURATION]: the
// retention of dated backups (backup --dated writes LOCATION/<UTC time>/). Keeps the newest N
// complete backups (a manifest with an end time), removes the older complete ones and the
// incomplete ones older than the newest complete one (those newer may still be running). In a
// bucket it also aborts the multipart uploads left open under LOCATION for longer than
// DURATION (24h by default): the parts of backups that were killed or cut off, which the store
// keeps, and bills, until they are aborted.
//
// Nothing is removed when no backup is complete: a run of failures never empties a location.
// A backup whose manifest names failed databases ended, but is not complete.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <regex>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/verify.h"
#include <quarndb/util/time.h>

namespace quarndb::cli {
namespace {

struct PruneOptions {
  std::string location;
  int keepLast = 0;
  bool dryRun = false;
  std::string abortAfter = "24h";
};

// Whether `name` is a dated backup's: "2026-12-15T19-45-35.123Z", with a suffix "-02".. when
// two runs started in the same millisecond, or "2026-12-15T19-45-35Z" as older versions named
// them.
bool IsDatedName(const std::string& name) {
  static const std::regex kDated(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(\.\d{3})?Z(-\d\d)?)");
  return std::regex_match(name, kDated);
}

struct Dated {
  std::string name;
  bool complete = false;
  bool failed = false;  // ended with databases missing
};

int RunPrune(Context& ctx, const PruneOptions& o) {
  util::Result<std::chrono::nanoseconds> abortAfter = ParseDuration(o.abortAfter);
  if (!abortAfter.ok()) {
    ctx.ErrLine("--abort-uploads-older-than: " + abortAfter.error().message());
    return kExitUsage;
  }
  util::Result<std::unique_ptr<Storage>> storage = OpenStorage(o.location);
  if (!storage.ok()) {
    ctx.ErrLine(storage.error().message());  // it names the location
    return kExitFailure;
  }
  util::Result<std::vector<std::string>> subs = (*storage)->ListSubs();
  if (!subs.ok()) {
    ctx.ErrLine(Named(o.location, subs.error().message()));
    return kExitFailure;
  }
  int faults = 0;
  std::vector<Dated> dated;
  for (const std::string& name : *subs) {
    if (!IsDatedName(name)) continue;
    std::unique_ptr<Storage> sub = (*storage)->Sub(name);
    util::Result<std::optional<Manifest>> m = ManifestOf(*sub);
    if (!m.ok()) {
      // Unreadable: neither kept as complete nor removed on a guess.
      ++faults;
      ctx.ErrLine(m.error().message() + "; left alone");
      continue;
    }
    // A backup that ended with databases missing is no backup to keep in place of a good one.
    dated.push_back({name, m->has_value() && (*m)->complete(),
                     m->has_value() && !(*m)->ended.empty() && !(*m)->failed.empty()});
  }
  if (dated.empty() && faults == 0) {
    ctx.ErrLine(o.location +
                ": no dated backup found (backup --dated writes "
                "LOCATION/YYYY-MM-DDTHH-MM-SS.mmmZ/); nothing to remove");
  }
  // Newest first: the names sort as the times they hold.
  std::sort(dated.begin(), dated.end(),
            [](const Dated& a, const Dated& b) { return a.name > b.name; });
  std::string newestComplete;
  int kept = 0, removed = 0;
  const char* verb = o.dryRun ? "would remove " : "removing ";
  for (const Dated& d : dated) {
    const std::string where = (*storage)->Sub(d.name)->location();
    std::string why;
    if (d.complete) {
      if (newestComplete.empty()) newestComplete = d.name;
      if (kept < o.keepLast) {
        ++kept;
        continue;
      }
      why = "complete, past the newest " + std::to_string(o.keepLast);
    } else {
      // An unfinished backup newer than every complete one may still be running.
      if (newestComplete.empty()) continue;
      why = std::string(d.failed ? "failed" : "unfinished") +
            ", older than the newest complete backup";
    }
    if (!ctx.quiet()) ctx.out() << verb << where << " (" << why << ")\n";
    ++removed;
    if (o.dryRun) continue;
    if (util::Error err = (*storage)->Sub(d.name)->RemoveAll()) {
      ++faults;
      ctx.ErrLine(Named(where, Describe(err)));
    }
  }

  int aborted = 0;
  int64_t abortedBytes = 0;
  util::Result<std::vector<OpenUpload>> uploads = (*storage)->ListUploads();
  if (!uploads.ok()) {
    ++faults;
    ctx.ErrLine(Named(o.location, uploads.error().message()));
  } else {
    const int64_t now = util::Time::Now().Unix();
    const int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(*abortAfter).count();
    for (const OpenUpload& u : *uploads) {
      util::Result<util::Time> began = util::Time::ParseRFC3339(u.initiated);
      if (!began.ok()) {
        ++faults;
        ctx.ErrLine((*storage)->Show(u.name) + ": an open upload with an unreadable start time \"" +
                    u.initiated + "\"; left alone");
        continue;
      }
      if (now - began->Unix() < limit) continue;
      if (!ctx.quiet()) {
        ctx.out() << (o.dryRun ? "would abort" : "aborting") << " the upload of "
                  << (*storage)->Show(u.name) << " begun " << u.initiated << " ("
                  << HumanBytes(static_cast<double>(u.bytes)) << " in parts)\n";
      }
      ++aborted;
      abortedBytes += u.bytes;
      if (o.dryRun) continue;
      if (util::Error err = (*storage)->AbortUpload(u)) {
        ++faults;
        ctx.ErrLine(Describe(err));
      }
    }
  }
  if (!ctx.quiet()) {
    ctx.out() << o.location << ": " << Counted(kept, "complete backup") << " kept, " << removed
              << (o.dryRun ? " to remove" : " removed") << ", " << Counted(aborted, "open upload")
              << (o.dryRun ? " to abort" : " aborted") << " ("
              << HumanBytes(static_cast<double>(abortedBytes)) << ")\n";
  }
  return faults ? kExitFailure : kExitOK;
}

}  // namespace

Command AddPrune(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "prune",
      "keep the newest N complete dated backups (backup --dated) of a location and remove the "
      "rest; in a bucket, abort uploads left open");
  auto o = std::make_shared<PruneOptions>();
  app->add_option("location", o->location,
                  "where backup --dated wrote: a directory or s3://BUCKET/PREFIX")
      ->required()
      ->type_name("DIR|s3://BUCKET/PREFIX");
  app->add_option("--keep-last", o->keepLast, "complete backups to keep, the newest")
      ->required()
      ->check(WholeNumber(1, 1000000))
      ->type_name("N");
  app->add_flag("--dry-run", o->dryRun, "only say what would be removed and aborted");
  app->add_option("--abort-uploads-older-than", o->abortAfter,
                  "abort the multipart uploads under the location begun longer ago than this "
                  "(default 24h)")
      ->type_name("DURATION");
  return {app, [&ctx, o] { return RunPrune(ctx, *o); }};
}

}  // namespace quarndb::cli
