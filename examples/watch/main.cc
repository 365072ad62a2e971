// Watches a collection while it changes, under a lock, and checks errors by their code:
// a watcher loop that ends when the watcher is removed, a shield held by a guard, "not found"
// told apart from other failures, and the library's version.
//
//   watch [URL]    URL of the server, default quarndb://127.0.0.1:57888
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <quarndb/client/client.h>
#include <quarndb/collection.h>
#include <quarndb/notification.h>
#include <quarndb/setoptions.h>
#include <quarndb/shield.h>
#include <quarndb/version.h>

using namespace std::chrono_literals;

int Fail(const std::string& step, const quarndb::util::Error& err) {
  std::cerr << step << ": " << err.message() << "\n";
  return 1;
}

int main(int argc, char** argv) {
  const std::string url = argc > 1 ? argv[1] : "quarndb://127.0.0.1:57888";
  // The headers compiled against and the library linked.
  std::cout << "library " << quarndb::Version() << " (headers " << QUARNDB_VERSION_STRING << ")\n";

  auto client = quarndb::client::NewClient(
      {quarndb::client::ClientOptionsFromURL(url), quarndb::client::WithTimeout(10s)});
  if (!client.ok()) return Fail("connect", client.error());
  if (quarndb::util::Error err = (*client)->Ping()) return Fail("ping", err);
  auto db = (*client)->DB("shop");
  auto fruit = db->Collection("fruit");
  if (!fruit.ok()) return Fail("collection", fruit.error());
  quarndb::Collection& coll = **fruit;

  // Errors carry one status code: "not found" reads the same from every operation.
  auto missing = coll.Get("no-such-fruit");
  if (quarndb::util::IsNotFound(missing.error())) {
    std::cout << "no-such-fruit is not there\n";
  } else if (!missing.ok()) {
    return Fail("get", missing.error());  // another failure: code missing.error().canonical_code()
  }

  // A watcher loop that ends by itself: Pop returns nothing once the watcher is removed.
  auto watch = (*client)->Watch(quarndb::EvtAny, "shop", "fruit");
  if (!watch.ok()) return Fail("watch", watch.error());
  std::shared_ptr<quarndb::NotificationQueue> changes = watch->notifications;
  std::thread reader([changes] {
    int seen = 0;
    while (std::optional<quarndb::Notification> n = changes->Pop()) {
      std::cout << "changed " << n->ID << " (event " << n->Evt << ")\n";
      ++seen;
    }
    std::cout << "watcher ended after " << seen << " notifications\n";
  });

  {
    // Lock one document for this block; another holder makes LockGuard fail with a code of
    // its own, and the guard releases the lock however the block is left.
    auto guard = db->Shield()->DocExclusive("fruit", "kiwi").WithTimeout(5s).LockGuard();
    if (quarndb::IsShieldHeld(guard.error())) {
      std::cerr << "kiwi is locked by someone else\n";
    } else if (!guard.ok()) {
      (void)(*client)->Unwatch(watch->subID);
      reader.join();
      return Fail("lock", guard.error());
    } else {
      auto id = coll.SetJSON(quarndb::WriteOptions(), R"({"_id":"kiwi","stock":4})");
      if (!id.ok()) std::cerr << "store: " << id.error().message() << "\n";
      // Released here by the guard's destructor; Release(timeout) instead reports the outcome.
      if (quarndb::util::Error err = guard->Release(2s)) std::cerr << err.message() << "\n";
    }
  }

  std::this_thread::sleep_for(1s);  // time for the notification to arrive
  // Removing the watcher closes its queue: the reader's loop ends, the thread can be joined.
  if (quarndb::util::Error err = (*client)->Unwatch(watch->subID)) return Fail("unwatch", err);
  reader.join();
  return 0;
}
