#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <span>

#include "cli/age.h"
#include "cli/commands.h"

namespace quarndb::cli {
namespace {

// For a command line that puts an option of a subcommand before the subcommand's name
// ("quarndb -o DIR backup"): a line saying where it belongs, or the empty text.
std::string MisplacedOptionHint(const std::vector<std::string>& args, CLI::App& root,
                                std::span<const Command> commands) {
  std::vector<std::string> before;
  for (size_t i = 1; i < args.size(); ++i) {
    for (const Command& c : commands) {
      if (args[i] != c.app->get_name()) continue;
      for (const std::string& arg : before) {
        const std::string name = arg.substr(0, arg.find('='));
        if (root.get_option_no_throw(name) != nullptr) continue;
        if (c.app->get_option_no_throw(name) == nullptr) continue;
        return name + " goes after the subcommand's name: quarndb " + args[i] + " " + name + " ...";
      }
      return "";
    }
    if (args[i].size() > 1 && args[i][0] == '-') before.push_back(args[i]);
  }
  return "";
}

}  // namespace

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
    if (std::string hint = MisplacedOptionHint(args, app, commands); !hint.empty()) {
      what = hint;
    } else if (cmd.empty() && !app.remaining().empty()) {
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
