// quarndb get DB COLL ID [--envelope]: one document by its identifier, as one JSON line.
#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/doclines.h"
#include <quarndb/errors.h>

namespace quarndb::cli {
namespace {

struct GetOptions {
  std::string db, coll, id;
  bool envelope = false;
};

// Fetches by identifier without a query, and sorts a not-found answer into a missing database or a
// missing document.
int RunGet(Context& ctx, const GetOptions& o) {
  OpenedCollection opened;
  // A nonzero status means OpenCollection has already written the error line, so it is returned
  // without another message.
  if (int rc = OpenCollection(ctx, o.db, o.coll, kQuickRequestTimeout, &opened)) return rc;
  const std::string& where = opened.where;
  util::Result<std::shared_ptr<Document>> doc = opened.coll->Get(o.id);
  if (!doc.ok()) {
    if (!util::Is(doc.error(), ErrNotFound)) {
      return ctx.Fail(where + ": document " + o.id, doc.error());
    }
    // Say which is missing: the database, or the document in it.
    if (std::optional<int> status = ReportMissingDB(ctx, *opened.cli, o.db)) return *status;
    // Reached only when the database is listed. Unlike find, where no match is a success, a
    // missing document is a failure here, so scripts can test the exit status.
    ctx.ErrLine(where + ": document " + o.id + ": not found");
    return kExitFailure;
  }
  // The first dereference opens the Result, the second the shared pointer in it.
  util::Result<std::string> line = DocLine(**doc, o.envelope);
  if (!line.ok()) return ctx.Fail(where, line.error());
  ctx.out() << *line << '\n';
  ctx.out().flush();
  return kExitOK;
}

}  // namespace

Command AddGet(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand("get", "print one document by its identifier as JSON");
  // Shared with the callback, which runs after parsing, when this function has long returned.
  auto o = std::make_shared<GetOptions>();
  app->add_option("db", o->db, "database")->required()->type_name("DB");
  app->add_option("coll", o->coll, "collection")->required()->type_name("COLL");
  app->add_option("id", o->id, "the document's identifier (its _id)")->required()->type_name("ID");
  app->add_flag("--envelope", o->envelope, "print the whole envelope (metadata and document)");
  return {app, [&ctx, o] { return RunGet(ctx, *o); }};
}

}  // namespace quarndb::cli
