/*
 * Links contexts into a tree in which cancelling one cancels its descendants. A child owns its
 * parent through a shared pointer, while the parent reaches the child only through a hook that
 * Cancel runs. Deadlines take another path: a child fixes its own at creation, and Done compares
 * it with the clock.
 */
#include <vector>

#include <quarndb/util/context.h>

namespace quarndb::util {

Context::Context(Key, std::shared_ptr<const Context> parent,
                 std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  // A zero id means AddHook ran the hook at once and stored nothing, so there is nothing to
  // remove.
  if (parent_ && parentHook_ != 0) parent_->RemoveHook(parentHook_);
}

std::shared_ptr<const Context> Context::Background() {
  static const std::shared_ptr<const Context> root =
      std::make_shared<Context>(Key{}, nullptr, std::nullopt);
  return root;
}

namespace {

std::optional<Context::Clock::time_point> Earlier(std::optional<Context::Clock::time_point> a,
                                                  std::optional<Context::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::pair<std::shared_ptr<const Context>, Context::CancelFunc> Context::WithCancel(
    std::shared_ptr<const Context> parent) {
  if (!parent) parent = Background();
  // Read before the move below, which leaves `parent` empty.
  std::optional<Clock::time_point> deadline = parent->Deadline();
  auto child = std::make_shared<Context>(Key{}, std::move(parent), deadline);
  // The parent's hook holds the child weakly, so a forgotten child is still freed.
  std::weak_ptr<const Context> weak = child;
  child->parentHook_ = child->parent_->AddHook([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel();
          }};
}

std::pair<std::shared_ptr<const Context>, Context::CancelFunc> Context::WithDeadline(
    std::shared_ptr<const Context> parent, Clock::time_point deadline) {
  if (!parent) parent = Background();
  // A child can't outlast its parent: with 5 s left on the parent, asking for 10 s still gives 5
  // s.
  std::optional<Clock::time_point> d = Earlier(parent->Deadline(), deadline);
  auto child = std::make_shared<Context>(Key{}, std::move(parent), d);
  std::weak_ptr<const Context> weak = child;
  child->parentHook_ = child->parent_->AddHook([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel();
          }};
}

bool Context::Cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

bool Context::Done() const {
  if (Cancelled()) return true;
  // A passed deadline neither sets cancelled_ nor runs hooks, so Cancelled can still be false
  // here.
  return deadline_ && Clock::now() >= *deadline_;
}

// Testing cancelled_ and storing the hook under one lock means a concurrent Cancel can't miss it:
// either Cancel takes the stored hook, or the caller's thread runs it here.
uint64_t Context::AddHook(std::function<void()> hook) const {
  {
    MutexLock lock(mu_);
    if (!cancelled_) {
      uint64_t id = nextHook_++;
      hooks_.emplace(id, std::move(hook));
      return id;
    }
  }
  hook();
  return 0;
}

// A hook that Cancel has already swapped out may still run after this returns.
void Context::RemoveHook(uint64_t id) const {
  MutexLock lock(mu_);
  hooks_.erase(id);
}

void Context::Cancel() const {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Emptying hooks_ under the lock lets a child destroyed during its hook call RemoveHook on
    // this context, which then finds nothing to erase.
    hooks.swap(hooks_);
  }
  // Outside the lock: a hook may cancel children, which take their own locks.
  for (auto& [id, hook] : hooks) hook();
}

}  // namespace quarndb::util
