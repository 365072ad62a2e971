// quarndb dbs: the names of the server's databases, one per line.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace quarndb::cli {
namespace {

int RunDbs(Context& ctx) {
  util::Result<std::shared_ptr<client::Client>> cli = ctx.ConnectAndPing(kQuickRequestTimeout);
  if (!cli.ok()) {
    // Errors from ConnectAndPing already name the address, so the message is written as it stands;
    // a failed listing goes through Fail with the address put in front.
    ctx.ErrLine(cli.error().message());
    return kExitFailure;
  }
  util::Result<std::vector<std::string>> names = (*cli)->ListDBs();
  if (!names.ok()) return ctx.Fail(ctx.addr() + ": listing databases", names.error());
  for (const std::string& n : *names) ctx.out() << n << '\n';
  return kExitOK;
}

}  // namespace

Command AddDbs(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand("dbs", "list the databases, one name per line");
  // The callback holds a reference to ctx, so the Context must outlive the returned Command.
  return {app, [&ctx] { return RunDbs(ctx); }};
}

}  // namespace quarndb::cli
