// quarndb export DB COLL [FILE|-]: every document of a collection, one JSON line each (the
// document alone, as `find` prints it, with its "_id"; `import` reads the same lines back).
// A FILE is written under a temporary name beside it, flushed to disk and renamed, so a
// failure never leaves a partly written FILE, nor replaces an older one. SIGINT (Ctrl-C) or
// SIGTERM before the rename removes the temporary file and ends the program at once with
// status 130 and one line; after it, the export finishes. An export that found no document says
// so on standard error (a misspelt collection reads as an empty one).
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "cli/archive.h"
#include "cli/commands.h"
#include "cli/doclines.h"
#include "util/file.h"
#include <quarndb/errors.h>

namespace quarndb::cli {
namespace {

// A whole collection travels in one answer: more time than a single request.
constexpr std::chrono::minutes kExportTimeout{5};
constexpr size_t kFlushBytes = 1 << 20;
// The exit status of an export ended by SIGINT or SIGTERM (128 + SIGINT, as shells report it).
constexpr int kExitInterrupted = 130;

struct ExportOptions {
  std::string db, coll;
  std::string file = "-";
};

// Where the lines go: standard output, or a temporary file that Commit renames to its final
// name. A temporary file not committed is removed by the destructor.
class Output {
 public:
  Output(Context& ctx, std::string path) : ctx_(ctx), path_(std::move(path)) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    (void)file_.Close();  // an abandoned file: its error changes nothing
    std::scoped_lock lock(mu_);
    if (!tmp_.empty()) unlink(tmp_.c_str());
  }

  // For a signal, on the signal catcher's thread: unless the file is complete already, removes
  // the temporary file and returns true (the program then ends); false once it is renamed.
  bool Abandon() {
    std::scoped_lock lock(mu_);
    if (committed_) return false;
    if (!tmp_.empty()) unlink(tmp_.c_str());
    tmp_.clear();
    return true;
  }

  bool toStdout() const { return path_ == "-"; }
  const std::string& name() const { return toStdout() ? kStdout : path_; }

  // Creates the temporary file beside the final one (nothing for standard output). Its name
  // holds the process id; one left behind by a process that died is skipped over.
  [[nodiscard]] util::Error Open() {
    if (toStdout()) return {};
    for (int n = 0; n < 100; ++n) {
      std::string tmp = path_ + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(n);
      util::Result<util::File> f =
          util::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (f.ok()) {
        file_ = std::move(*f);
        std::scoped_lock lock(mu_);
        tmp_ = std::move(tmp);
        return {};
      }
      if (f.error().code() != EEXIST) return f.error();
    }
    return util::Error::New(path_ + ": cannot create a temporary file beside it");
  }

  [[nodiscard]] util::Error Write(std::string_view data) {
    if (!toStdout()) return file_.WriteAll(data);
    ctx_.out() << data;
    if (!ctx_.out()) return util::Error::New("standard output: write failed");
    return {};
  }

  // Flushes everything written; for a file, to disk, then renames it to its final name.
  [[nodiscard]] util::Error Commit() {
    if (toStdout()) {
      ctx_.out().flush();
      if (!ctx_.out()) return util::Error::New("standard output: write failed");
      return {};
    }
    if (util::Error err = file_.Sync()) return err;
    if (util::Error err = file_.Close()) return err;
    // Under the lock, so a signal either removes the temporary file or finds it renamed.
    std::scoped_lock lock(mu_);
    if (tmp_.empty()) return util::Error::New("interrupted");  // Abandon ran
    if (util::Error err = RenameDurably(tmp_, path_)) return err;
    tmp_.clear();
    committed_ = true;
    return {};
  }

 private:
  static inline const std::string kStdout = "standard output";
  Context& ctx_;
  const std::string path_;
  std::mutex mu_;           // guards tmp_ and committed_, which a signal's handler reads
  std::string tmp_;         // the temporary file while it exists
  bool committed_ = false;  // renamed to path_
  util::File file_;
};

int RunExport(Context& ctx, const ExportOptions& o) {
  OpenedCollection opened;
  if (int rc = OpenCollection(ctx, o.db, o.coll, kExportTimeout, &opened, Outages::kRideOut))
    return rc;
  const std::string& where = opened.where;
  // The file is created before the query, so a place that cannot be written is reported
  // without asking the server for anything large.
  Output out(ctx, o.file);
  if (util::Error err = out.Open()) {
    ctx.ErrLine(Describe(err));
    return kExitFailure;
  }
  // A stopped export leaves nothing behind: the answer may take minutes, so the program ends at
  // once rather than waiting for it.
  SignalCatcher::Scope caught;
  if (ctx.signals() != nullptr) {
    caught = ctx.signals()->Catch([&ctx, &out] {
      if (!out.Abandon()) return;  // complete: the export finishes
      ctx.ErrLine(out.toStdout() ? std::string("interrupted")
                                 : "interrupted; " + out.name() + " not written");
      std::_Exit(kExitInterrupted);
    });
  }
  util::Result<std::shared_ptr<Cursor>> cur = opened.coll->Find()->Run();
  std::vector<std::shared_ptr<Document>> docs;
  if (cur.ok()) {
    docs = (*cur)->AllDocs();
  } else {
    if (!util::Is(cur.error(), ErrNotFound)) return ctx.Fail(where, cur.error());
    // No documents: an empty export, unless the database itself does not exist.
    if (std::optional<int> status = ReportMissingDB(ctx, *opened.cli, o.db)) return *status;
  }
  std::string buf;
  for (const std::shared_ptr<Document>& d : docs) {
    buf += OneLine(d->JSON());
    buf += '\n';
    if (buf.size() >= kFlushBytes) {
      if (util::Error err = out.Write(buf)) return ctx.Fail(where, err);
      buf.clear();
    }
  }
  if (util::Error err = out.Write(buf)) return ctx.Fail(where, err);
  if (util::Error err = out.Commit()) return ctx.Fail(where, err);
  if (docs.empty()) {
    ctx.ErrLine(where + ": no documents found (an empty collection, or a name misspelt)");
  }
  if (!ctx.quiet() && !out.toStdout()) {
    ctx.out() << "exported " << Counted(std::ssize(docs), "document") << " of " << where << " to "
              << out.name() << '\n';
  }
  return kExitOK;
}

}  // namespace

Command AddExport(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "export",
      "write every document of a collection as JSON lines (one document with its _id per "
      "line), to FILE or standard output");
  auto o = std::make_shared<ExportOptions>();
  app->add_option("db", o->db, "database")->required()->type_name("DB");
  app->add_option("coll", o->coll, "collection")->required()->type_name("COLL");
  app->add_option("file", o->file,
                  "where to write (default -: standard output); a FILE appears only when "
                  "complete (Ctrl-C or SIGTERM remove its temporary file and end the export with "
                  "status 130)")
      ->type_name("FILE|-");
  return {app, [&ctx, o] { return RunExport(ctx, *o); }};
}

}  // namespace quarndb::cli
