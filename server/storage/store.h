// The document store of the reference server: databases of collections of stored documents
// (envelopes), kept in memory and, when opened on a data directory, logged to a write-ahead
// log before each write is answered. Every write is atomic: it is logged and applied as one
// unit or not at all. Expired documents are invisible to reads and removed by RemoveExpired().
//
// Errors are status errors carrying the gRPC code the server answers with: NOT_FOUND for an
// unknown database, collection or document, INVALID_ARGUMENT for bad names, and the system
// error of the log when a write cannot be made durable.
//
// Thread-safety: safe for concurrent use. Reads run in parallel and never wait for the disk.
// Writes are ordered and committed in groups: writers queue up, and the first in the queue
// decides each queued write against the state (a write that reads what an earlier write of
// the group changes waits for the next group), logs the records of the whole group as one
// frame, flushes it once, applies it in memory and answers every writer of the group. A write
// is answered only once its records are on disk, and readers see it only then; they wait only
// for the short step that applies a group in memory. The log is rewritten (compacted) from a
// state that holds every write already logged: when the log has grown past a few times the live
// data (StoreOptions), in the turn of the write that found it so, or, when the log found at
// open is already past that, on a thread of its own started by Open while writes go on. The
// change listener is called in the order of the writes, one group at a time; it must not call
// back into the store.
#ifndef QUARNDB_SERVER_STORAGE_STORE_H_
#define QUARNDB_SERVER_STORAGE_STORE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "server/storage/envelope.h"
#include "server/storage/wal.h"
#include <quarndb/notification.h>
#include <quarndb/util/result.h>
#include <quarndb/util/threadsafety.h>

namespace quarndb::server {

// Durability settings of a store with a data directory.
struct StoreOptions {
  Env* env = nullptr;  // the log's file operations; null: the real file system
  // The log is rewritten when it grows past this many times the live data (or the size of the
  // log written by the last rewrite, when that is larger), and past this many bytes.
  double compact_ratio = 4;
  uint64_t compact_min = 16 << 20;
  // Opens the data directory for reads only: nothing is created or written there (no lock file
  // is made; an existing one is locked shared), a torn tail is left as it is, and every write
  // is refused with FAILED_PRECONDITION.
  bool read_only = false;
  // A failed rewrite is tried again at the first write after this long, doubled after each
  // failure up to the maximum; writes go on meanwhile.
  std::chrono::milliseconds retry_min{1000}, retry_max{300000};
  // Where the store reports what happened to its log (a rewrite failed, an old log was
  // upgraded); none: not reported. Called with the writers' lock held: no call into the store.
  std::function<void(const std::string&)> warn, info;
};

// One change of one document, as the broker hands it to subscribers.
struct ChangeEvent {
  std::string db, coll, id;
  int32_t op = 0;  // EvtDelete or EvtStore (quarndb/notification.h)
};

class Store {
 public:
  using Listener = std::function<void(const std::vector<ChangeEvent>&)>;

  explicit Store(Listener listener = {}) : listener_(std::move(listener)) {}
  // Waits for a rewrite of the log under way on its own thread, which it cuts short.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Loads the state logged in `data_dir` (holding its lock file for the life of the store) and
  // logs every later write there. Rewrites nothing before it returns, unless the log is of an
  // older format: then it is rewritten in the current one beside the old file, which is kept (a
  // failure is reported through options.warn and tried again later; writes are refused until it
  // succeeds). A log already past its rewrite threshold (after unclean stops) is rewritten on a
  // thread of its own, started here, while reads and writes go on; the outcome is reported
  // through options.info or options.warn. Returns what the replay found (a torn tail that was
  // dropped and where it was kept, for the caller to report). Call at most once, before any
  // other operation.
  [[nodiscard]] util::Result<WalReplay> Open(const std::string& data_dir,
                                             const StoreOptions& options = {});
  // Replays a log held in memory (the content of a log file) into a store without a data
  // directory, as Open does with the file. For tests and fuzzing of the replay.
  [[nodiscard]] util::Result<WalReplay> Load(std::string_view log);
  // The current state as the log records that Compact writes, joined by new lines.
  std::string LogRecords() const;
  // Rewrites the log as the current state (no-op without a data directory, or read-only); a
  // rewrite under way on its own thread is cut short first.
  [[nodiscard]] util::Error Compact() QUARNDB_EXCLUDES(rmu_, wmu_);
  // Path of the log file ("" without a data directory).
  std::string LogPath() const;

  // Stores `docs` (replacing documents with the same identifier), creating the database and
  // collection when missing. Returns the identifiers in the order of `docs`.
  [[nodiscard]] util::Result<std::vector<std::string>> Put(const std::string& db,
                                                           const std::string& coll,
                                                           const std::vector<DocPtr>& docs);
  // The document `id`; NOT_FOUND when the database, collection or document is missing.
  [[nodiscard]] util::Result<DocPtr> Get(const std::string& db, const std::string& coll,
                                         const std::string& id) const;
  // Every live document of the collection in identifier order; NOT_FOUND for an unknown
  // database, an empty list for an unknown collection.
  [[nodiscard]] util::Result<std::vector<DocPtr>> Scan(const std::string& db,
                                                       const std::string& coll) const;
  // Every live document of each collection of `colls` (of every collection of `db`, by name,
  // when `colls` is empty), in identifier order, all read at one moment: no write falls between
  // two collections. NOT_FOUND for an unknown database; an unknown collection gives an empty
  // list. The documents are shared, not copied: later writes replace them in the store and
  // leave the ones returned as they were.
  [[nodiscard]] util::Result<std::vector<std::pair<std::string, std::vector<DocPtr>>>> ScanColls(
      const std::string& db, const std::vector<std::string>& colls) const;
  // Removes one document; NOT_FOUND when it does not exist.
  [[nodiscard]] util::Error Delete(const std::string& db, const std::string& coll,
                                   const std::string& id);
  // Removes the documents that exist among `ids`; the others are skipped. NOT_FOUND for an
  // unknown database.
  [[nodiscard]] util::Error DeleteMany(const std::string& db, const std::string& coll,
                                       const std::vector<std::string>& ids);
  // Number of live documents; NOT_FOUND for an unknown database, 0 for an unknown collection.
  [[nodiscard]] util::Result<int64_t> Count(const std::string& db, const std::string& coll) const;
  // Names of the databases, sorted.
  std::vector<std::string> ListDBs() const;
  // Names of the collections of `db`, sorted; NOT_FOUND for an unknown database.
  [[nodiscard]] util::Result<std::vector<std::string>> CollNames(const std::string& db) const;
  // Drop a database or a collection. Subscribers are told of a delete (EvtDelete) for each
  // document that went.
  [[nodiscard]] util::Error DropDB(const std::string& db);
  [[nodiscard]] util::Error DropColl(const std::string& db, const std::string& coll);

  // Declares indexed fields; returns whether a field not declared before was added to a
  // collection that holds documents (so it needs re-indexing).
  [[nodiscard]] util::Result<bool> AddIndexes(const std::string& db, const std::string& coll,
                                              const std::vector<std::string>& fields);
  // Whether `field` is declared ("_id" always is). NOT_FOUND for an unknown database.
  [[nodiscard]] util::Result<bool> HasIndex(const std::string& db, const std::string& coll,
                                            const std::string& field) const;
  // Forgets the declared fields. NOT_FOUND for an unknown database or collection.
  [[nodiscard]] util::Error DropIndexes(const std::string& db, const std::string& coll);
  // NOT_FOUND for an unknown database or collection; otherwise nothing to do.
  [[nodiscard]] util::Error CheckColl(const std::string& db, const std::string& coll) const;

  // Replaces each named collection of `db` by the given documents (creating the database),
  // as one write. Other collections are untouched. Subscribers are told of a delete for each
  // document that was there and is not among the new ones, then of a store for each new one.
  [[nodiscard]] util::Error ReplaceColls(
      const std::string& db, const std::vector<std::pair<std::string, std::vector<DocPtr>>>& colls);

  // Replaces document `id` by what `change` makes of it, as one write; returns the new
  // document. NOT_FOUND when it does not exist; errors of `change` are returned unchanged.
  // `change` runs outside the writers' turn, on the document as last committed; when another
  // write replaced it meanwhile, `change` runs again on the new one (after a few tries, inside
  // the turn). So `change` may run more than once and must have no other effect.
  [[nodiscard]] util::Result<DocPtr> Update(
      const std::string& db, const std::string& coll, const std::string& id,
      const std::function<util::Result<DocPtr>(const StoredDoc&)>& change);

  // Removes the documents whose expiration has passed, found through an index by expiration
  // time, in batches of at most `batch` (readers wait only while a batch is applied). Returns
  // the number removed.
  size_t RemoveExpired(size_t batch = 4096);

  // Bytes of the log file (0 without a data directory).
  uint64_t LogSize() const;

  // Gives the allocator's free memory back to the system when writes have let go of much of it
  // since the last call (drops, restores over collections, large writes): glibc otherwise keeps
  // freed blocks in its heap for later. Returns whether it did. Meant for a housekeeping thread
  // (a second or so after such a write, the request's own buffers are free too); cheap when
  // there is nothing to give back.
  bool GiveBackMemory();

 private:
  // Expiration instant (seconds since year 1, nanoseconds) and identifier.
  using ExpKey = std::tuple<int64_t, int32_t, std::string>;
  // The documents of a collection by identifier. Each key views the identifier of the document
  // its node holds, so it lives as long as the node: a replaced document's node takes the new
  // document's view with it (PutDoc).
  using DocMap = std::map<std::string_view, DocPtr, std::less<>>;
  struct Coll {
    DocMap docs;
    std::set<std::string> idx;
    std::set<ExpKey> expiring;  // the documents with an expiration, soonest first
  };
  struct Database {
    std::map<std::string, Coll> colls;
  };

  // The state as a rewrite of the log reads it, its documents shared with the store.
  struct SnapColl {
    std::string name;
    std::set<std::string> idx;
    std::vector<DocPtr> docs;
  };
  struct SnapDB {
    std::string name;
    std::vector<SnapColl> colls;
  };
  struct Snapshot {
    std::vector<SnapDB> dbs;
  };

  // The collection `coll` of `db`, or NOT_FOUND naming whichever is missing. Call with mu_ or
  // wmu_ held.
  util::Result<Coll*> FindColl(const std::string& db, const std::string& coll);
  util::Result<const Coll*> FindColl(const std::string& db, const std::string& coll) const;
  // The unexpired document `id` of `c`, or NOT_FOUND.
  static util::Result<DocPtr> LiveDoc(const Coll& c, const std::string& id);

  // What a write does once its records are on disk: changes the state (mu_ held exclusively)
  // and adds the changes subscribers are told of to `events`.
  using Apply = std::function<void(std::vector<ChangeEvent>& events)>;
  // A document, or all of a collection (id empty), a database (coll empty), the store (db
  // empty).
  struct Key {
    std::string db, coll, id;
  };
  // A write waiting for its turn, on the stack of its caller.
  struct Writer {
    // Called in the write's turn (wmu_ held), with the state as of every earlier write: checks
    // the write, appends its records to `frame` (null without a log) and returns what to
    // apply (null: nothing), or an error that ends the write with nothing changed.
    std::function<util::Result<Apply>(WalFrameBuffer* frame)> prepare;
    // What the decision of `prepare` depends on, and what the write changes.
    std::vector<Key> reads, writes;
    util::Error result;
    bool in_group = false;  // taken into a group by the committing writer
    bool done = false;      // guarded by qmu_
    util::CondVar cv;
  };
  // What the writes of a group so far change.
  struct GroupKeys;
  static std::vector<Key> DocKeys(const std::string& db, const std::string& coll,
                                  const std::vector<DocPtr>& docs);

  // Queues `w`, waits for its group to be committed, and returns its result.
  util::Error Commit(Writer& w) QUARNDB_EXCLUDES(wmu_, qmu_);
  // Commits a group of writers of `queued`: the first, and each later one that does not depend
  // on what the group changes. Marks them in_group and sets their results.
  void CommitGroup(const std::vector<Writer*>& queued) QUARNDB_REQUIRES(wmu_);
  util::Error CompactLocked() QUARNDB_REQUIRES(wmu_);
  // Rewrites the log when it is due (grown past its threshold, or of an older format) and no
  // failed rewrite asks to wait, nor one under way on its own thread; a failure is reported and
  // tried again after a backoff.
  void MaybeCompact() QUARNDB_REQUIRES(wmu_);
  // Whether the log has grown past its threshold (or is of an older format).
  bool RewriteDue() const QUARNDB_REQUIRES(wmu_);
  // Reports the outcome of a rewrite and sets the backoff after a failure.
  void RewriteDone(const util::Error& err, bool upgrade) QUARNDB_REQUIRES(wmu_);
  // Starts rewriting the log on a thread of its own from the state as of now.
  void StartRewrite() QUARNDB_REQUIRES(rmu_, wmu_);
  // The body of that thread: writes the state, then puts the new log in place in a turn of
  // the writers.
  void RunRewrite(const std::shared_ptr<WalRewrite>& rewrite, Snapshot& state)
      QUARNDB_EXCLUDES(wmu_);
  // Cuts short a rewrite under way on its own thread and waits for the thread.
  void StopRewrite() QUARNDB_EXCLUDES(wmu_);
  // The current state, sharing its documents. Call with wmu_ or mu_ held.
  Snapshot TakeSnapshot() const;
  // Gives `out` the records that rebuild `state`.
  static void EmitSnapshot(const Snapshot& state,
                           const std::function<void(const std::string&)>& out);
  // Gives `out` the records that rebuild the current state. Call with wmu_ or mu_ held.
  void EmitState(const std::function<void(const std::string&)>& out) const;
  util::Error Replay(std::string_view record) QUARNDB_REQUIRES(mu_);
  static ExpKey ExpKeyOf(const StoredDoc& d);
  void Emit(std::vector<ChangeEvent> events);
  void PutDoc(Coll& c, DocPtr d) QUARNDB_REQUIRES(mu_);
  void EraseDoc(Coll& c, DocMap::iterator it) QUARNDB_REQUIRES(mu_);
  void ForgetColl(const Coll& c) QUARNDB_REQUIRES(mu_);
  // Adds a delete for each document of `c` (the collection `coll` of `db`, going) to `events`.
  static void Gone(const std::string& db, const std::string& coll, const Coll& c,
                   std::vector<ChangeEvent>& events);

  // Writers queue on qmu_; the first in the queue commits a group holding wmu_ for it: it
  // reads the state (no one else changes it), logs the group with no other lock held, then
  // applies it under mu_ held exclusively. Readers take mu_ shared. Order: qmu_ is never held
  // with another lock; wmu_ before mu_.
  Listener listener_;
  // Guards the thread of a rewrite started by Open; taken before wmu_.
  util::Mutex rmu_ QUARNDB_ACQUIRED_BEFORE(wmu_);
  std::thread rewriter_ QUARNDB_GUARDED_BY(rmu_);
  std::atomic<bool> cancel_rewrite_{false};  // tells that thread to stop writing
  std::atomic<uint64_t> let_go_{0};          // bytes writes freed since GiveBackMemory gave back
  util::Mutex qmu_;
  std::deque<Writer*> queue_ QUARNDB_GUARDED_BY(qmu_);
  mutable util::Mutex wmu_ QUARNDB_ACQUIRED_BEFORE(mu_);
  mutable util::SharedMutex mu_;
  // Read with mu_ (shared) or wmu_ held, changed with both held. The analysis cannot state
  // "either of two locks", so these two are not annotated; the members below are.
  std::map<std::string, Database> dbs_;
  uint64_t live_bytes_ = 0;  // envelope bytes held
  std::unique_ptr<Wal> wal_ QUARNDB_GUARDED_BY(wmu_) = std::make_unique<Wal>();
  StoreOptions options_ QUARNDB_GUARDED_BY(wmu_);
  // Size of the log written by the last rewrite (0: none since open).
  uint64_t rewritten_size_ QUARNDB_GUARDED_BY(wmu_) = 0;
  bool rewriting_ QUARNDB_GUARDED_BY(wmu_) = false;  // a rewrite runs on its own thread
  // After a failed rewrite: the wait before the next try, and when it may be.
  std::chrono::milliseconds retry_wait_ QUARNDB_GUARDED_BY(wmu_) = std::chrono::milliseconds(0);
  std::chrono::steady_clock::time_point retry_at_ QUARNDB_GUARDED_BY(wmu_);
  WalFrameBuffer frame_ QUARNDB_GUARDED_BY(wmu_);  // the records of the group being committed
};

}  // namespace quarndb::server

#endif  // QUARNDB_SERVER_STORAGE_STORE_H_
