// The subcommands. Each file adds one subcommand to the program: its options, its help text
// and the function that runs it once the command line has been parsed.
#ifndef QUARNDB_CLI_COMMANDS_H_
#define QUARNDB_CLI_COMMANDS_H_

#include <functional>

#include "cli/context.h"

namespace CLI {
class App;
}

namespace quarndb::cli {

// A subcommand as registered: its parser (owned by the program's CLI::App) and what runs it.
// `run` reads the values the parser stored and returns the exit status.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

Command AddPing(CLI::App& root, Context& ctx);
Command AddDbs(CLI::App& root, Context& ctx);
Command AddBackup(CLI::App& root, Context& ctx);
Command AddVerify(CLI::App& root, Context& ctx);
Command AddRestore(CLI::App& root, Context& ctx);
Command AddFind(CLI::App& root, Context& ctx);
Command AddGet(CLI::App& root, Context& ctx);
Command AddImport(CLI::App& root, Context& ctx);
Command AddExport(CLI::App& root, Context& ctx);
Command AddWatch(CLI::App& root, Context& ctx);
Command AddPrune(CLI::App& root, Context& ctx);

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_COMMANDS_H_
