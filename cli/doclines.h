// Documents as the command line writes them: one JSON line each, the document alone or its
// whole envelope. Shared by find, get and export.
//
// Thread-safety: free of state.
#ifndef QUARNDB_CLI_DOCLINES_H_
#define QUARNDB_CLI_DOCLINES_H_

#include <optional>
#include <string>
#include <string_view>

#include "cli/context.h"
#include <quarndb/client/client.h>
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

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_DOCLINES_H_
