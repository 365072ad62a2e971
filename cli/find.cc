// quarndb find DB COLL [--where JSON] [--all|--any] [--sort FIELD] [--desc] [--skip N]
// [--limit N] [--envelope]: the documents found, one JSON line each.
#include <CLI/CLI.hpp>
#include <limits>

#include "cli/commands.h"
#include "cli/doclines.h"
#include "cli/where.h"
#include <quarndb/cond/conditions.h>
#include <quarndb/errors.h>
#include <quarndb/util/json.h>

namespace quarndb::cli {
namespace {

struct FindOptions {
  std::string db, coll;
  std::string where;
  bool any = false;
  bool all = false;
  std::string sort;
  bool desc = false;
  int64_t skip = 0;
  int64_t limit = 0;
  bool envelope = false;
};

// Checks the conditions and the flags before connecting, so a wrong command line gives kExitUsage
// even when no server is reachable.
int RunFind(Context& ctx, const FindOptions& o) {
  std::vector<std::shared_ptr<cond::Condition>> conds;
  if (!o.where.empty()) {
    util::Result<std::vector<std::shared_ptr<cond::Condition>>> c = ParseWhere(o.where);
    if (!c.ok()) {
      ctx.ErrLine("--where: " + c.error().message());
      return kExitUsage;
    }
    conds = std::move(*c);
  }
  if (o.desc && o.sort.empty()) {
    ctx.ErrLine("--desc needs --sort FIELD");
    return kExitUsage;
  }
  OpenedCollection opened;
  if (int rc = OpenCollection(ctx, o.db, o.coll, kQuickRequestTimeout, &opened)) return rc;
  std::unique_ptr<Finder> finder = opened.coll->Find();
  finder->AddConditions(conds);
  // Meeting every condition is the default, so only --any changes the finder and --all needs no
  // call.
  if (o.any) finder->MatchAny();
  // The server skips and limits in its own order. With --sort every matching document comes
  // back, so that skip and limit apply to the sorted order, as a cursor's Cut does.
  const bool sorted = !o.sort.empty();
  if (sorted) {
    finder->SortBy(o.sort, o.desc ? SortDescending : SortAscending);
  } else {
    // Without a sort the server does the cutting, so documents outside the requested range need
    // not be sent.
    finder->Skip(o.skip).Limit(o.limit);
  }

  util::Result<std::shared_ptr<Cursor>> cur = finder->Run();
  if (!cur.ok()) {
    // Only ErrNotFound can mean an empty result; other errors are failures of the request.
    if (!util::Is(cur.error(), ErrNotFound)) return ctx.Fail(opened.where, cur.error());
    // Nothing found: an empty answer, unless the database itself does not exist.
    return ReportMissingDB(ctx, *opened.cli, o.db).value_or(kExitOK);
  }
  // With --sort, --skip 2 and --limit 3 on ten matches, all ten arrive in order and Cut keeps the
  // third to the fifth. Unsorted results were already cut by the server and must not be cut again.
  std::shared_ptr<Cursor> docs = sorted ? (*cur)->Cut(o.skip, o.limit) : *cur;
  std::string buf;
  for (const std::shared_ptr<Document>& d : docs->AllDocs()) {
    util::Result<std::string> line = DocLine(*d, o.envelope);
    // One document that cannot be written ends the command. Batches already sent to the output
    // stay there, but lines still in buf are dropped.
    if (!line.ok()) return ctx.Fail(opened.where, line.error());
    buf += *line;
    buf += '\n';
    // Output goes out in batches of about 64 KiB (65536 bytes). The size is tested after a whole
    // line is added, so a batch may run over by part of a line but never splits one.
    if (buf.size() >= (1 << 16)) {
      ctx.out() << buf;
      buf.clear();
    }
  }
  // Writes the last batch, which stayed below the threshold and may be empty.
  ctx.out() << buf;
  ctx.out().flush();
  return kExitOK;
}

}  // namespace

Command AddFind(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand("find",
                                      "print the documents of a collection that meet "
                                      "conditions, one JSON line each");
  // The parser fills these fields after this function has returned, and the callback reads them
  // later still; the shared pointer captured by the callback keeps them alive until then.
  auto o = std::make_shared<FindOptions>();
  app->add_option("db", o->db, "database")->required()->type_name("DB");
  app->add_option("coll", o->coll, "collection")->required()->type_name("COLL");
  app->add_option("--where", o->where,
                  "conditions as JSON: [{\"fld\":\"bytes\",\"op\":\"$gt\",\"val\":0},...] "
                  "or one such object; the operators are listed below, and a condition that "
                  "could never match is refused")
      ->type_name("JSON");
  app->footer(kWhereHelp);
  CLI::Option* all = app->add_flag("--all", o->all,
                                   "a document must meet every condition "
                                   "(the default)");
  CLI::Option* any = app->add_flag("--any", o->any, "one condition suffices");
  // Giving both flags is refused while parsing, so RunFind need not decide between them.
  all->excludes(any);
  app->add_option("--sort", o->sort, "sort by this field (a dotted path)")->type_name("FIELD");
  app->add_flag("--desc", o->desc, "sort in descending order");
  // Negative numbers are refused here, so neither Skip nor Cut is handed one.
  app->add_option("--skip", o->skip, "skip this many matching documents")
      ->check(WholeNumber(0, std::numeric_limits<int64_t>::max()))
      ->type_name("N");
  app->add_option("--limit", o->limit, "at most this many documents (0: no limit)")
      ->check(WholeNumber(0, std::numeric_limits<int64_t>::max()))
      ->type_name("N");
  app->add_flag("--envelope", o->envelope, "print whole envelopes (metadata and document)");
  return {app, [&ctx, o] { return RunFind(ctx, *o); }};
}

}  // namespace quarndb::cli
