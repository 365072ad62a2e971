/*
 * Ends the process with the error's message when a value is missing, and builds the error that
 * describes a null one.
 */
#include <cstdio>
#include <cstdlib>

#include <quarndb/util/result.h>

namespace quarndb::util::internal {

void ResultWithoutValue(const Error& error) {
  std::fprintf(stderr, "quarndb: Result accessed without a value: %s\n",
               error ? error.message().c_str() : "(no error)");
  // abort need not flush open streams, so the message is flushed first.
  std::fflush(stderr);
  std::abort();
}

Error NullResultError() { return Error::New("result made from a null error"); }

}  // namespace quarndb::util::internal
