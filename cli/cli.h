// The operator's command line as a function: the binary's main passes its arguments and
// streams, tests call it directly.
//
// Not thread-safe: one run at a time per set of streams.
#ifndef QUARNDB_CLI_CLI_H_
#define QUARNDB_CLI_CLI_H_

#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/signals.h"

namespace quarndb::cli {

// Runs the command line `args` (args[0] is the program name) and returns the exit status:
// kExitOK, kExitFailure when the work failed, kExitUsage when the command line was wrong.
// Help goes to `streams.out`; errors are single lines on `streams.err`. `signals` is the
// program's catcher of SIGINT and SIGTERM (see signals.h), which commands that run until
// interrupted (watch) use to end cleanly; without one they run until their output fails.
int RunCli(const std::vector<std::string>& args, Streams streams, SignalCatcher* signals = nullptr);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_CLI_H_
