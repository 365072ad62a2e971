// quarndb-dump: backs up every database of the product into ./dump. Takes no arguments.
#include <grpc/support/log.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "dump/run.h"
#include "util/opensslexit.h"

namespace {
// The tool reports nothing while it works: the RPC framework's own log lines are dropped, so
// that a failure shows only as the fatal message.
void DropLog(gpr_log_func_args*) {}
}  // namespace

int main(int argc, char**) {
  // Any argument is refused before anything is touched: "--help" typed by a newcomer must not
  // start a backup.
  if (argc > 1) {
    std::fputs("quarndb-dump takes no arguments; its manual: man quarndb-dump\n", stderr);
    return 2;
  }
  quarndb::util::KeepOpenSSLStateUntilExit();
  gpr_set_log_function(DropLog);
  const quarndb::util::Error err =
      quarndb::dump::Run(quarndb::dump::Settings{}, std::cout, std::cerr);
  // The client and its connection go while the RPC framework is still whole, not among the
  // destructors of static objects after main.
  quarndb::dump::DB.reset();
  if (err) {
    std::fprintf(stderr, "panic: %s\n", err.message().c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  return 0;
}
