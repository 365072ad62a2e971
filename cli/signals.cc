#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

namespace quarndb::cli {
namespace {

sigset_t CaughtSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalCatcher::Scope& SignalCatcher::Scope::operator=(Scope&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->Clear();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

SignalCatcher::Scope::~Scope() {
  if (owner_ != nullptr) owner_->Clear();
}

SignalCatcher::SignalCatcher() {
  const sigset_t set = CaughtSignals();
  blocked_ = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  if (!blocked_) return;
  try {
    thread_ = std::thread([this] { Wait(); });
  } catch (const std::system_error&) {
    // Nobody would wait for the signals: leave them to their default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    blocked_ = false;
  }
}

SignalCatcher::~SignalCatcher() {
  if (thread_.joinable()) {
    {
      std::scoped_lock lock(mu_);
      done_ = true;
    }
    // The thread sees done_ when its sigwait returns; a signal aimed at it alone wakes it.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  if (blocked_) {
    const sigset_t set = CaughtSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

SignalCatcher::Scope SignalCatcher::Catch(std::function<void()> handler) {
  std::scoped_lock lock(mu_);
  handler_ = std::move(handler);
  return Scope(this);
}

void SignalCatcher::Clear() {
  std::scoped_lock lock(mu_);
  handler_ = nullptr;
}

void SignalCatcher::Wait() {
  const sigset_t set = CaughtSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(mu_);
    if (done_) return;
    // A signal the process was started to ignore (a background job of a shell) stays ignored:
    // blocked, it is still queued for sigwait.
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    if (handler_) {
      handler_();
      continue;
    }
    lock.unlock();
    // No command asked for the signal: end the process as the signal would have, by letting
    // it through to this thread.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);  // only reached when the signal's action does not end the process
  }
}

}  // namespace quarndb::cli
