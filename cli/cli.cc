#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include "cli/age.h"
#include "cli/commands.h"

namespace quarndb::cli {

int RunCli(const std::vector<std::string>& args, Streams streams, SignalCatcher* signals) {
  GlobalOptions opts;
  Context ctx(streams, opts, signals);
  CLI::App app("quarndb: the operator's command line of a QuarnDB server", "quarndb");
  app.require_subcommand(1);
  AddGlobalOptions(app, opts);
  // Adding a subcommand is one line here and one file of its own.
  const Command commands[] = {AddPing(app, ctx),   AddDbs(app, ctx),     AddBackup(app, ctx),
                              AddVerify(app, ctx), AddRestore(app, ctx), AddFind(app, ctx),
                              AddGet(app, ctx),    AddImport(app, ctx),  AddExport(app, ctx),
                              AddWatch(app, ctx),  AddPrune(app, ctx)};
  for (const Command& c : commands) AddGlobalOptions(*c.app, opts);

  // Secret keys are read from their files (-i FILE), never given as arguments. One given by
  // mistake, where a recipient or a name belongs, is refused before anything can repeat it (an
  // error, a manifest, the metrics file).
  for (size_t i = 1; i < args.size(); ++i) {
    if (age::MayHoldSecretKey(args[i])) {
      streams.err << "quarndb: argument " << i
                  << " is an identity (a secret key), not a recipient or a name; give its "
                     "public key, age-keygen -y prints it (identities are read from their file: "
                     "-i FILE)\n";
      return kExitUsage;
    }
  }
  // CLI11 parses the arguments in reverse order when given a vector.
  std::vector<std::string> rest(args.rbegin(), args.rend());
  if (!rest.empty()) rest.pop_back();  // the program name
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      return app.exit(e, streams.out, streams.err);  // --help
    }
    std::string cmd;
    for (const Command& c : commands) {
      if (c.app->parsed()) cmd = " " + c.app->get_name();
    }
    std::string what = e.what();
    if (cmd.empty() && !app.remaining().empty()) {
      what = "unknown subcommand \"" + app.remaining().front() + "\"";
    }
    streams.err << "quarndb" << cmd << ": " << what << " (see quarndb" << cmd << " --help)\n";
    return kExitUsage;
  }
  for (const Command& c : commands) {
    if (!c.app->parsed()) continue;
    ctx.SetCommand(c.app->get_name());
    if (util::Error err = ctx.Settle()) {
      ctx.ErrLine(err.message());
      return kExitUsage;
    }
    return c.run();
  }
  return kExitUsage;  // not reached: a subcommand is required
}

}  // namespace quarndb::cli
