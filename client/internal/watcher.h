// The watcher implementation as the client sees it: besides the public interface, the client
// can wake a watcher's task (Close) and wait for it to end (Close, destruction). Not for callers
// of the library.
#ifndef QUARNDB_CLIENT_INTERNAL_WATCHER_H_
#define QUARNDB_CLIENT_INTERNAL_WATCHER_H_

#include <memory>
#include <string>
#include <thread>

#include <quarndb/client/clientwatcher.h>
#include <quarndb/util/threadsafety.h>

namespace quarndb::client::internal {

class clientImpl;
struct watchState;

class watcher final : public Watcher {
 public:
  // Makes the watcher and starts its task. The task holds only the shared state (stub,
  // closing signal, queue), never the watcher or the client, so it can always be joined by
  // them.
  static util::Result<std::shared_ptr<watcher>> Start(std::shared_ptr<const util::Context> ctx,
                                                      clientImpl& client, int32_t evt,
                                                      std::string db, std::string coll,
                                                      WatchStatusFunc onStatus);
  explicit watcher(std::shared_ptr<watchState> st);
  ~watcher() override;
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  std::shared_ptr<NotificationQueue> NotChan() override;
  void Stop() override;

  const std::string& uid() const;
  // Wakes the task wherever it waits and cancels its calls; it ends at its next stop test.
  void Halt();
  // Waits until the task has ended. May be called from several threads, never from the task.
  void Join();

 private:
  const std::shared_ptr<watchState> st_;
  util::Mutex joinMu_;  // one joiner at a time
  // Set by Start before the watcher is shared, then joined under joinMu_. Not annotated: the
  // analysis cannot tell the one write before sharing from the later uses.
  std::thread thread_;
};

}  // namespace quarndb::client::internal

#endif  // QUARNDB_CLIENT_INTERNAL_WATCHER_H_
