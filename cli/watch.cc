// quarndb watch DB COLL [--event any|store|delete] [--exit-on-disconnect]: the collection's
// change notifications, one JSON line each ({"db":..,"coll":..,"evt":..,"id":..,"event":..};
// evt 1 a delete, 2 a store, and "event" the same by the name --event takes), until SIGINT (Ctrl-C)
// or SIGTERM, which end it cleanly with status 0.
//
// The connection's fate goes to standard error, one line when the stream breaks and one when
// it works again (with how long it was down), so that a quiet collection can be told from a
// dead connection. With --exit-on-disconnect a break ends the command with status 1 instead.
//
// The signals reach the program's SignalCatcher thread, which closes the client: that stops
// the watcher, and the loop here, which waits for notifications a short while at a time, sees
// the stop, prints what was already received and returns.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "cli/commands.h"
#include <quarndb/notification.h>
#include <quarndb/util/encdec.h>
#include <quarndb/util/signal.h>

namespace quarndb::cli {
namespace {

// How long the loop waits for a notification before it looks whether it must stop.
constexpr std::chrono::milliseconds kPoll{100};

struct WatchOptions {
  std::string db, coll;
  std::string event = "any";
  bool exitOnDisconnect = false;
};

const std::map<std::string, int32_t> kEvents = {
    {"any", EvtAny}, {"store", EvtStore}, {"delete", EvtDelete}};

// What the signal handler and the command share. The handler may run at any moment on the
// catcher's thread, also before the client exists.
struct StopState {
  util::Signal stop;
  std::atomic<bool> disconnected{false};  // set before stop is closed by a break
  std::mutex mu;                          // guards cli
  std::shared_ptr<client::Client> cli;    // GUARDED_BY(mu); set once connected

  void Stop() {
    stop.Close();
    std::scoped_lock lock(mu);
    if (cli) (void)cli->Close();  // stops the client's watchers
  }
};

[[nodiscard]] util::Error Print(Context& ctx, const Notification& n) {
  util::Result<std::string> line = util::EncodeJSON(n);
  if (!line.ok()) return line.error();
  // The event's name beside its code: the name --event takes.
  for (const auto& [name, code] : kEvents) {
    if (code == n.Evt && code != EvtAny && !line->empty() && line->back() == '}') {
      line->pop_back();
      *line += ",\"event\":\"" + name + "\"}";
    }
  }
  ctx.out() << *line << '\n';
  return {};
}

// "2.3s": a duration to a tenth of a second.
std::string Seconds(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
  return buf;
}

// What the watcher's stream does, as lines on standard error. Runs on the watcher's task or a
// gRPC thread: it writes a line and may close the stop signal, nothing more.
client::WatchStatusFunc StatusLines(Context& ctx, const WatchOptions& o,
                                    const std::shared_ptr<StopState>& state) {
  const std::string where = o.db + "/" + o.coll;
  return [&ctx, where, exitOnDisconnect = o.exitOnDisconnect,
          weak = std::weak_ptr<StopState>(state)](const client::StreamStatus& s) {
    if (s.kind == client::StreamStatus::Kind::kResumed) {
      ctx.ErrLine(where + ": stream resumed after " + Seconds(s.down));
      return;
    }
    if (!exitOnDisconnect) {
      ctx.ErrLine(where + ": stream broken: " + Describe(s.err) + "; re-subscribing");
      return;
    }
    ctx.ErrLine(where + ": stream broken: " + Describe(s.err));
    if (auto st = weak.lock()) {
      st->disconnected.store(true);
      st->stop.Close();
    }
  };
}

int RunWatch(Context& ctx, const WatchOptions& o) {
  auto state = std::make_shared<StopState>();
  SignalCatcher::Scope caught;
  if (ctx.signals() != nullptr) caught = ctx.signals()->Catch([state] { state->Stop(); });

  util::Result<std::shared_ptr<client::Client>> cli =
      ctx.ConnectAndPing(kQuickRequestTimeout, Outages::kRideOut);
  if (!cli.ok()) {
    if (state->stop.Closed()) return kExitOK;  // interrupted while connecting
    ctx.ErrLine(cli.error().message());
    return kExitFailure;
  }
  {
    std::scoped_lock lock(state->mu);
    state->cli = *cli;
  }
  const std::string where = o.db + "/" + o.coll;
  util::Result<client::WatchResult> w =
      (*cli)->Watch(kEvents.at(o.event), o.db, o.coll, StatusLines(ctx, o, state));
  if (!w.ok()) return ctx.Fail(where, w.error());

  int status = kExitOK;
  while (!state->stop.Closed()) {
    std::optional<Notification> n = w->notifications->PopFor(kPoll);
    if (!n) continue;
    util::Error err = Print(ctx, *n);
    // Whatever else has arrived goes out with it, then the lines are flushed together.
    for (std::optional<Notification> more; !err && (more = w->notifications->TryPop());) {
      err = Print(ctx, *more);
    }
    ctx.out().flush();
    if (!err && !ctx.out()) err = util::Error::New("standard output: write failed");
    if (err) {
      status = ctx.Fail(where, err);
      break;
    }
  }
  (void)(*cli)->Unwatch(w->subID);  // stops it, if the signal did not; joins its task
  if (status == kExitOK) {
    // Notifications received before the stop are still printed.
    while (std::optional<Notification> n = w->notifications->TryPop()) {
      if (Print(ctx, *n)) break;
    }
    ctx.out().flush();
    if (state->disconnected.load()) status = kExitFailure;
  }
  return status;
}

}  // namespace

Command AddWatch(CLI::App& root, Context& ctx) {
  CLI::App* app = root.add_subcommand(
      "watch",
      "print the change notifications of a collection as JSON lines "
      "{\"db\":..,\"coll\":..,\"evt\":..,\"id\":..,\"event\":..} (evt 2, event \"store\": "
      "a store; evt 1, event \"delete\": a delete) until interrupted (Ctrl-C or SIGTERM end it "
      "with status 0); a line on standard error when the connection breaks and when it is back");
  auto o = std::make_shared<WatchOptions>();
  app->add_option("db", o->db, "database")->required()->type_name("DB");
  app->add_option("coll", o->coll, "collection")->required()->type_name("COLL");
  app->add_option("--event", o->event, "which changes: any (default), store or delete")
      ->check(CLI::IsMember({"any", "store", "delete"}))
      ->type_name("EVENT");
  app->add_flag("--exit-on-disconnect", o->exitOnDisconnect,
                "end with status 1 when the stream breaks, instead of re-subscribing until "
                "it works again (for scripts)");
  return {app, [&ctx, o] { return RunWatch(ctx, *o); }};
}

}  // namespace quarndb::cli
