// Integer operands read back exactly from the JSON a client sent. The library's decoders read
// every JSON number as a double, which holds integers exactly only up to 2^53; the client
// writes integers in decimal, so their text is still exact.
#ifndef QUARNDB_SERVER_RPC_EXACTINT_H_
#define QUARNDB_SERVER_RPC_EXACTINT_H_

#include <optional>
#include <string_view>

#include <quarndb/util/json.h>
#include <quarndb/util/value.h>

namespace quarndb::server {

// The integer that the JSON number `r` names when its text is a decimal integer without a
// fraction or an exponent: an int64 in that range, else (when `allowUnsigned`) a uint64 in
// that one. Nothing for any other value, which keeps the double the decoder read.
std::optional<util::Value> ExactInteger(const util::PathResult& r, bool allowUnsigned);

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_RPC_EXACTINT_H_
