// quarndb: the operator's command line. Everything happens in RunCli; this file only hands it
// the arguments and the process's streams.
#include <grpc/support/log.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/signals.h"
#include "util/opensslexit.h"

namespace {
// Errors are reported as one line each by the command line itself; the RPC framework's own
// log lines would only repeat them in another form.
void DropLog(gpr_log_func_args*) {}
}  // namespace

int main(int argc, char** argv) {
  quarndb::util::KeepOpenSSLStateUntilExit();
  // First, before any thread starts, so that every thread inherits the block of SIGINT and
  // SIGTERM and only the catcher's thread receives them.
  quarndb::cli::SignalCatcher signals;
  gpr_set_log_function(DropLog);
  std::vector<std::string> args(argv, argv + argc);
  return quarndb::cli::RunCli(args, {std::cout, std::cerr, isatty(STDERR_FILENO) == 1}, &signals);
}
