// The conditions of `find --where`, read strictly: a condition the server would accept but that
// could never match (an unknown operator, a misspelt key, a missing bound, a pattern that does
// not compile) is refused here with a message, instead of coming back as an empty answer.
//
// Thread-safety: free of state.
#ifndef QUARNDB_CLI_WHERE_H_
#define QUARNDB_CLI_WHERE_H_

#include <memory>
#include <string_view>
#include <vector>

#include <quarndb/cond/conditions.h>
#include <quarndb/util/result.h>

namespace quarndb::cli {

// The help text on conditions: their form and the nine operators, each with an example.
extern const char kWhereHelp[];

// Reads `json`, a JSON array of condition objects or one such object. Each object has the keys
// "fld" (a non-empty text), "op" (one of the nine operators) and, as the operator needs, "val"
// and "val2". Errors are one line naming the condition by its position ("condition 2: ...").
[[nodiscard]] util::Result<std::vector<std::shared_ptr<cond::Condition>>> ParseWhere(
    std::string_view json);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_WHERE_H_
