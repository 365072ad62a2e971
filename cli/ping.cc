// quarndb ping: the version handshake, then the server's versions and the round-trip time.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/commands.h"

namespace quarndb::cli {
namespace {

int RunPing(Context& ctx) {
  util::Result<std::shared_ptr<client::Client>> cli = ctx.ConnectAndPing(kQuickRequestTimeout);
  if (!cli.ok()) {
    ctx.ErrLine(cli.error().message());
    return kExitFailure;
  }
  // The first handshake also set up the connection; the second one measures the round trip.
  const auto start = std::chrono::steady_clock::now();
  if (util::Error err = (*cli)->Ping()) return ctx.Fail(ctx.addr(), err);
  const std::chrono::duration<double, std::milli> rtt = std::chrono::steady_clock::now() - start;
  util::Result<client::ServerVersion> ver = (*cli)->SrvVer();
  if (!ver.ok()) return ctx.Fail(ctx.addr(), ver.error());
  if (!ctx.quiet()) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", rtt.count());
    ctx.out() << ctx.addr() << ": server " << ver->srvVer << " (data layout " << ver->srvDLVer
              << "), round trip " << ms << " ms\n";
  }
  return kExitOK;
}

}  // namespace

Command AddPing(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand("ping",
                                      "handshake; print the server's version and the "
                                      "round-trip time");
  return {app, [&ctx] { return RunPing(ctx); }};
}

}  // namespace quarndb::cli
