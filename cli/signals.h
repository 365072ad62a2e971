// SIGINT and SIGTERM for the whole program. The binary makes one SignalCatcher in main before
// any other thread starts: it blocks both signals in the calling thread, so every thread
// started later (gRPC's included) inherits the block, and waits for them with sigwait on a
// thread of its own. While a command has a handler installed (Catch), a signal runs that
// handler on the catcher's thread and the command ends itself cleanly; at any other time the
// signal ends the process as it would have without the catcher.
//
// Thread-safety: Catch and the scopes it returns may be used from any thread.
#ifndef QUARNDB_CLI_SIGNALS_H_
#define QUARNDB_CLI_SIGNALS_H_

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quarndb::cli {

class SignalCatcher {
 public:
  // While a Scope lives its handler is installed; destroying it (or assigning another) takes
  // the handler out again, waiting for a run of it in progress. Move-only.
  class Scope {
   public:
    Scope() = default;
    Scope(Scope&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Scope& operator=(Scope&& other) noexcept;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    friend class SignalCatcher;
    explicit Scope(SignalCatcher* owner) : owner_(owner) {}
    SignalCatcher* owner_ = nullptr;
  };

  // Blocks SIGINT and SIGTERM in the calling thread and starts the waiting thread. Call before
  // any other thread starts. If the thread cannot be started the signals are unblocked again
  // and behave as without a catcher.
  SignalCatcher();
  // Wakes the waiting thread, joins it and restores the calling thread's signal mask.
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  // Installs `handler` (replacing any other) until the returned scope ends. The handler runs on
  // the catcher's thread, once per signal received; it must not block for long.
  [[nodiscard]] Scope Catch(std::function<void()> handler);

 private:
  void Wait();
  void Clear();

  std::mutex mu_;                  // held while the handler runs, and to change it
  std::function<void()> handler_;  // GUARDED_BY(mu_)
  bool done_ = false;              // GUARDED_BY(mu_)
  bool blocked_ = false;           // whether the constructor blocked the signals
  std::thread thread_;
};

}  // namespace quarndb::cli

#endif  // QUARNDB_CLI_SIGNALS_H_
