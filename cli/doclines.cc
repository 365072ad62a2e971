/*
 * Turns documents into output lines and opens the collection a command works on. OpenCollection
 * connects before it looks up the collection, and reports its own failures, so callers only pass
 * on the status. ReportMissingDB serves afterwards, when a read came back as not found: it lists
 * the databases to tell a missing one from a missing document.
 */
#include "cli/doclines.h"

#include <algorithm>

#include <quarndb/util/json.h>

namespace quarndb::cli {

std::string OneLine(std::string_view json) {
  // JSON strings cannot hold raw line breaks, so in valid JSON these stand between tokens and
  // compacting can drop them.
  if (json.find_first_of("\r\n") == std::string_view::npos) return std::string(json);
  util::Result<std::string> c = util::JSONCompact(json);
  return c.ok() ? *c : std::string(json);
}

util::Result<std::string> DocLine(const Document& doc, bool envelope) {
  if (!envelope) return OneLine(doc.JSON());
  std::string env = doc.Export();
  if (env.empty()) {
    return util::Error::New("document " + doc.ID() + " cannot be written as an envelope");
  }
  return env;
}

std::optional<int> ReportMissingDB(Context& ctx, client::Client& cli, const std::string& db) {
  util::Result<std::vector<std::string>> dbs = cli.ListDBs();
  if (!dbs.ok()) return ctx.Fail(ctx.addr() + ": listing databases", dbs.error());
  if (std::find(dbs->begin(), dbs->end(), db) == dbs->end()) {
    ctx.ErrLine("database " + db + ": not found on " + ctx.addr());
    return kExitFailure;
  }
  return std::nullopt;
}

int OpenCollection(Context& ctx, const std::string& db, const std::string& coll,
                   std::chrono::nanoseconds timeout, OpenedCollection* out, Outages outages) {
  util::Result<std::shared_ptr<client::Client>> cli = ctx.ConnectAndPing(timeout, outages);
  if (!cli.ok()) {
    ctx.ErrLine(cli.error().message());
    return kExitFailure;
  }
  out->where = db + "/" + coll;
  util::Result<std::shared_ptr<Collection>> c = (*cli)->DB(db)->Collection(coll);
  if (!c.ok()) return ctx.Fail(out->where, c.error());
  // The client and collection are handed over only once both exist; after a failure the caller's
  // pointers are unchanged.
  out->cli = std::move(*cli);
  out->coll = std::move(*c);
  return kExitOK;
}

}  // namespace quarndb::cli
