// Documents as the command line writes them: one JSON line each, the document alone or its
// whole envelope; and the collection a command reads or writes. Shared by find, get, export
// and import.
//
// Thread-safety: free of state.
#ifndef QUARNDB_CLI_DOCLINES_H_
#define QUARNDB_CLI_DOCLINES_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/context.h"
#include <quarndb/client/client.h>
#include <quarndb/collection.h>
#include <quarndb/document.h>
#include <quarndb/util/result.h>

namespace quarndb::cli {

// One JSON line: the stored text, compacted only when it spans lines.
std::string OneLine(std::string_view json);

// The line (without its end) written for `doc`: its JSON, or with `envelope` its envelope
// (metadata and document). Error, naming the document, when the envelope cannot be written.
[[nodiscard]] util::Result<std::string> DocLine(const Document& doc, bool envelope);

// For a read of database `db` that the server answered with ErrNotFound: reports the database
// missing ("database DB: not found on ADDR") or a failure to list the databases, and returns
// kExitFailure; returns nullopt when the database exists, so the answer means no documents.
std::optional<int> ReportMissingDB(Context& ctx, client::Client& cli, const std::string& db);

// A connected client and one of its collections.
struct OpenedCollection {
  std::shared_ptr<client::Client> cli;
  std::shared_ptr<Collection> coll;
  std::string where;  // "DB/COLL", for messages
};

// Connects (the handshake with `timeout` unless --timeout is given; `outages` as in
// Context::Connect) and opens `db`/`coll` into `out`. Returns kExitOK, or reports one error line
// and returns the exit status.
int OpenCollection(Context& ctx, const std::string& db, const std::string& coll,
                   std::chrono::nanoseconds timeout, OpenedCollection* out,
                   Outages outages = Outages::kFail);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_DOCLINES_H_
