/*
 * Keeps databases, collections and documents in memory and, when a log is open, appends each write
 * there before readers can see it. A write fills a Writer with the keys it reads and changes and a
 * prepare step, then calls Commit; the first writer in the queue runs CommitGroup for itself and
 * those behind it. qmu_ guards the queue, wmu_ the decisions and the log, mu_ what readers see,
 * and rmu_ the rewrite thread; where they nest, rmu_ comes before wmu_ and wmu_ before mu_. Replay
 * rebuilds the state from the logged records.
 */
#include "server/storage/store.h"

#include <malloc.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include <quarndb/util/json.h>

namespace quarndb::server {
namespace {

// Log records are JSON objects: {"o":<op>,"db":..,"coll":..,<what the op needs>}. Each
// builder appends one record to `r`.
void RecTo(std::string& r, std::string_view op, const std::string& db) {
  // Leaves the object open: "mkdb" and "a" give {"o":"mkdb","db":"a" and the caller adds further
  // members and the closing brace. `op` goes in unescaped, so it must be a plain word like the
  // literals used below.
  r += "{\"o\":\"";
  r += op;
  r += "\",\"db\":";
  util::JSONQuoteTo(r, db);
}

void RecTo(std::string& r, std::string_view op, const std::string& db, const std::string& coll) {
  RecTo(r, op, db);
  r += ",\"coll\":";
  util::JSONQuoteTo(r, coll);
}

void RecOp(std::string& r, std::string_view op, const std::string& db) {
  RecTo(r, op, db);
  r += '}';
}

void RecOp(std::string& r, std::string_view op, const std::string& db, const std::string& coll) {
  RecTo(r, op, db, coll);
  r += '}';
}

// The envelope is logged as one quoted string, not as a nested object, so Replay gets the very
// text back and ParseEnvelope can keep its bytes.
void RecSet(std::string& r, const std::string& db, const std::string& coll, const StoredDoc& d) {
  RecTo(r, "set", db, coll);
  r += ",\"env\":";
  util::JSONQuoteTo(r, d.envelope);
  r += '}';
}

void RecDel(std::string& r, const std::string& db, const std::string& coll, const std::string& id) {
  RecTo(r, "del", db, coll);
  r += ",\"id\":";
  util::JSONQuoteTo(r, id);
  r += '}';
}

// Logs the full set of indexed fields, not the difference, since Replay assigns the set as a
// whole. Fields {a, b} give "f":["a","b"]; the empty set gives "f":[], which is how DropIndexes
// clears them.
void RecIdx(std::string& r, const std::string& db, const std::string& coll,
            const std::set<std::string>& fields) {
  RecTo(r, "idx", db, coll);
  r += ",\"f\":[";
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) r += ',';
    first = false;
    util::JSONQuoteTo(r, f);
  }
  r += "]}";
}

// Groups take at most this many bytes of records, unless one write alone is larger.
constexpr size_t kMaxGroupBytes = 8 << 20;
// A write of more documents than this is taken as a write of their whole collection when
// groups are made.
constexpr size_t kKeysPerWrite = 16;
// An update whose document keeps changing under it runs its change in its turn after this
// many tries.
constexpr int kOptimisticTries = 4;
// Memory is given back to the system once writes have freed this much.
constexpr uint64_t kGiveBackAt = 16 << 20;

util::Error NoDB(const std::string& db) { return NotFound("database " + db + " not found"); }
util::Error NoColl(const std::string& db, const std::string& coll) {
  return NotFound("collection " + coll + " not found in database " + db);
}

util::Error CheckNames(const std::string& db, const std::string& coll) {
  if (db.empty()) return InvalidArgument("database name must not be empty");
  if (coll.empty()) return InvalidArgument("collection name must not be empty");
  return {};
}

}  // namespace

// Only for a document with an expiration: `exp` is read unchecked, so callers test it first. Time
// comes before the identifier, so `expiring` runs from the earliest expiration on, and the
// identifier keeps apart documents that expire at the same instant.
Store::ExpKey Store::ExpKeyOf(const StoredDoc& d) {
  return {d.exp->InternalSeconds(), d.exp->Nanosecond(), d.id};
}

// Keeps `expiring` and live_bytes_ in step with the map. The map's keys are views of the
// identifiers inside the stored documents, so a key must not outlive its document.
void Store::PutDoc(Coll& c, DocPtr d) {
  auto it = c.docs.lower_bound(d->id);
  const bool replacing = it != c.docs.end() && it->first == d->id;
  if (replacing) {
    // The old entry goes before the new one is added: with an unchanged expiration both are equal,
    // and erasing last would remove the new document's entry.
    if (it->second->exp) c.expiring.erase(ExpKeyOf(*it->second));
    live_bytes_ -= it->second->envelope.size();
  }
  if (d->exp) c.expiring.insert(ExpKeyOf(*d));
  live_bytes_ += d->envelope.size();
  const std::string_view id = d->id;  // the document's own bytes, kept by the node
  if (!replacing) {
    c.docs.emplace_hint(it, id, std::move(d));
    return;
  }
  // The old document goes, so the node's key must view the new one's identifier.
  auto node = c.docs.extract(it++);
  // The key is turned to the new identifier before the next line lets the old document go. Both
  // texts are equal, so the node returns to its old place, just before `it`.
  node.key() = id;
  node.mapped() = std::move(d);
  c.docs.insert(it, std::move(node));
}

// `it` must not be the end. The bookkeeping reads the document, so it comes before the erase,
// which may free it.
void Store::EraseDoc(Coll& c, DocMap::iterator it) {
  if (it->second->exp) c.expiring.erase(ExpKeyOf(*it->second));
  live_bytes_ -= it->second->envelope.size();
  c.docs.erase(it);
}

// Copies the identifiers out of the documents, because the events are delivered after the
// collection is gone. Callers run it before they clear or erase the collection.
void Store::Gone(const std::string& db, const std::string& coll, const Coll& c,
                 std::vector<ChangeEvent>& events) {
  events.reserve(events.size() + c.docs.size());
  for (const auto& [id, d] : c.docs) events.push_back({db, coll, std::string(id), EvtDelete});
}

// Only corrects live_bytes_. The caller must then erase or reset the collection, or the count that
// RewriteDue relies on would be too low.
void Store::ForgetColl(const Coll& c) {
  for (const auto& [id, d] : c.docs) live_bytes_ -= d->envelope.size();
}

// What the writes of a group so far change. A write whose decision reads any of it waits for
// a later group, so that every write is decided on the state as of every write before it.
struct Store::GroupKeys {
  bool all = false;                      // the whole store
  std::set<std::string> dbs, whole_dbs;  // any change in / every collection of
  std::set<std::pair<std::string, std::string>> colls, whole_colls;
  std::set<std::tuple<std::string, std::string, std::string>> docs;

  // An empty part widens a Key: no id means the whole collection, no coll the whole database, no
  // db the whole store. A write without reads, such as Put, never conflicts. Say the group wrote
  // {a, c, y} and a delete reads {a, c, x}: if collection c is in `state`, only `docs` decides and
  // the delete may join; if c is missing, `colls` holds {a, c} and the delete waits, since the
  // group is about to create c.
  bool Conflicts(const Writer& w, const std::map<std::string, Database>& state) const {
    for (const Key& r : w.reads) {
      if (all) return true;
      if (r.db.empty()) {
        if (!dbs.empty()) return true;
        continue;
      }
      if (whole_dbs.count(r.db)) return true;
      // What is missing now may be created by the group: then the decision would change.
      auto d = state.find(r.db);
      if (r.coll.empty() || d == state.end()) {
        if (dbs.count(r.db)) return true;
        continue;
      }
      if (whole_colls.count({r.db, r.coll})) return true;
      if (r.id.empty() || !d->second.colls.count(r.coll)) {
        if (colls.count({r.db, r.coll})) return true;
        continue;
      }
      if (docs.count({r.db, r.coll, r.id})) return true;
    }
    return false;
  }

  // A key is also entered at the levels above it, so that a later read of a whole collection or
  // database meets a change to one document in it.
  void Add(const Writer& w) {
    for (const Key& k : w.writes) {
      if (k.db.empty()) {
        all = true;
        continue;
      }
      dbs.insert(k.db);
      if (k.coll.empty()) {
        whole_dbs.insert(k.db);
        continue;
      }
      colls.insert({k.db, k.coll});
      if (k.id.empty()) {
        whole_colls.insert({k.db, k.coll});
      } else {
        docs.insert({k.db, k.coll, k.id});
      }
    }
  }
};

// 16 documents give 16 keys, 17 give the one key {db, coll, ""}. The wider key may make other
// writes wait more often, but lets none join that the exact keys would hold back.
std::vector<Store::Key> Store::DocKeys(const std::string& db, const std::string& coll,
                                       const std::vector<DocPtr>& docs) {
  if (docs.size() > kKeysPerWrite) return {{db, coll, ""}};
  std::vector<Key> keys;
  keys.reserve(docs.size());
  for (const DocPtr& d : docs) keys.push_back({db, coll, d->id});
  return keys;
}

// Returns once a group holding `w` is through. `w` lives on the caller's stack and its steps refer
// to the caller's variables; that works because the caller waits here while the leading writer
// runs them.
util::Error Store::Commit(Writer& w) {
  std::vector<Writer*> queued;
  {
    util::MutexLock q(qmu_);
    queue_.push_back(&w);
    while (!w.done && queue_.front() != &w) w.cv.Wait(q);
    if (w.done) return w.result;
    // A copy, since more writers may join queue_ while the group is committed without qmu_. Those
    // in the copy stay alive, because only the leader takes writers off the queue.
    queued.assign(queue_.begin(), queue_.end());
  }
  // This writer is first in the queue: it commits a group of itself and those behind it.
  {
    util::MutexLock wlock(wmu_);
    CommitGroup(queued);
  }
  util::MutexLock q(qmu_);
  // Writers are marked and woken with qmu_ held, so none can return and destroy its condition
  // variable while it is being notified. Writers that were passed over keep their place in the
  // queue.
  std::erase_if(queue_, [](Writer* x) {
    if (!x->in_group) return false;
    x->done = true;
    x->cv.NotifyOne();
    return true;
  });
  if (!queue_.empty()) queue_.front()->cv.NotifyOne();  // the next group's turn
  return w.result;
}

// Needs wmu_. Prepare steps decide the writes and fill the frame, the log takes the frame in one
// append, and only then do the apply steps change the state. The first writer is never passed
// over, so each group settles at least one write and the queue moves on.
void Store::CommitGroup(const std::vector<Writer*>& queued) {
  // Without an open log `frame` is null: the prepare steps then log nothing and the writes change
  // memory alone.
  WalFrameBuffer* frame = wal_->is_open() ? &frame_ : nullptr;
  frame_.Clear();
  GroupKeys keys;
  std::vector<Apply> applies;
  std::vector<Writer*> applied;
  for (Writer* w : queued) {
    if (frame_.payload_size() >= kMaxGroupBytes) break;
    // A write that depends on what this group changes waits for the next one. Writes that
    // wait are concurrent with the group's: committing these first is one valid order.
    if (w != queued.front() && keys.Conflicts(*w, dbs_)) continue;
    w->in_group = true;
    const size_t mark = frame_.mark(), records = frame_.records();
    util::Result<Apply> apply = w->prepare(frame);
    if (!apply.ok()) {
      frame_.Rewind(mark, records);  // a refused write logs nothing
      w->result = apply.error();
      continue;
    }
    // An empty Apply means success with nothing to change, such as AddIndexes with fields already
    // there. It adds no keys, and a failed append does not touch its result.
    if (*apply) {
      keys.Add(*w);
      applies.push_back(std::move(*apply));
      applied.push_back(w);
    }
  }
  // A log of an older format takes no append until it is rewritten: try now if it is time.
  if (frame && !frame_.empty() && wal_->needs_upgrade()) MaybeCompact();
  if (frame && !frame_.empty()) {
    if (util::Error err = wal_->Append(frame_)) {
      // A failed append fails the writes that had a change to make, and their apply steps are
      // dropped, so readers do not see what the log refused.
      for (Writer* w : applied) w->result = err;
      applies.clear();
    }
  }
  if (!applies.empty()) {
    const uint64_t live_before = live_bytes_;
    std::vector<ChangeEvent> events;
    {
      util::WriterLock lock(mu_);
      for (const Apply& a : applies) a(events);
    }
    // mu_ is free again, so a listener may read documents; wmu_ is still held, so groups reach it
    // in the order they were committed.
    Emit(std::move(events));
    if (live_bytes_ < live_before) let_go_ += live_before - live_bytes_;
  }
  // The records of a large group, and the request that brought them, are freed after it.
  if (frame_.payload_size() >= kGiveBackAt) let_go_ += frame_.payload_size();
  // Every write of the group is in the state now, so a rewrite of the log keeps them all. A
  // failed rewrite leaves the log as it was, still valid; it is tried again after a backoff.
  MaybeCompact();
  // A large write's frame is not kept for the next ones.
  frame_.Clear();
}

// With 40 MiB live, a last rewritten log of 50 MiB and a ratio of 2, a rewrite is due at 100 MiB;
// a ratio of 1 counts as 1.5 and gives 75 MiB. compact_min takes over when it is larger, so a
// small log is not rewritten again and again.
bool Store::RewriteDue() const {
  if (!wal_->is_open() || !wal_->can_rewrite()) return false;
  if (wal_->needs_upgrade()) return true;
  // From the live data (or the last rewritten log, when larger), never from the log found at
  // open: a log that unclean stops left long is not taken as the measure of the next one.
  const uint64_t base = std::max(live_bytes_, rewritten_size_);
  const uint64_t at = std::max<uint64_t>(
      options_.compact_min,
      static_cast<uint64_t>(static_cast<double>(base) * std::max(options_.compact_ratio, 1.5)));
  return wal_->size() >= at;
}

// Needs wmu_. Does nothing while the background rewrite runs or while a failure is in its backoff;
// a zero retry_wait_ means that no failure is pending.
void Store::MaybeCompact() {
  if (rewriting_ || !RewriteDue()) return;
  const auto now = std::chrono::steady_clock::now();
  if (retry_wait_.count() > 0 && now < retry_at_) return;
  const bool upgrade = wal_->needs_upgrade();
  RewriteDone(CompactLocked(), upgrade);
}

// With retry_min 1 s and retry_max 5 s, failures in a row wait 1, 2, 4, 5 and 5 s; a retry_max
// below retry_min counts as retry_min. No timer is set: the next group committed after retry_at_
// makes the new try.
void Store::RewriteDone(const util::Error& err, bool upgrade) {
  if (err) {
    retry_wait_ = retry_wait_.count() == 0
                      ? options_.retry_min
                      : std::min(retry_wait_ * 2, std::max(options_.retry_min, options_.retry_max));
    retry_at_ = std::chrono::steady_clock::now() + retry_wait_;
    // The wait is rounded up for the message: 1500 ms gives (1500 + 999) / 1000 = 2 s.
    if (options_.warn) {
      options_.warn(std::string("write-ahead log: ") + (upgrade ? "upgrading" : "rewriting") +
                    " the log failed: " + err.message() + "; the log is kept as it is" +
                    (upgrade ? ", writes are refused until it is upgraded" : ", writes go on") +
                    ", and it is tried again in " +
                    std::to_string((retry_wait_.count() + 999) / 1000) + " s");
    }
    return;
  }
  if (retry_wait_.count() > 0 && options_.info) {
    options_.info("write-ahead log: " + wal_->path() + " rewritten after earlier failures");
  }
  retry_wait_ = std::chrono::milliseconds(0);
  if (upgrade && options_.info) {
    options_.info("write-ahead log: " + wal_->path() +
                  " rewritten in the current format; the old log is kept as " + wal_->kept_old());
  }
}

// Open calls this with wmu_ held. The rewrite begins and the snapshot is taken under that one
// hold, so no write falls between them.
void Store::StartRewrite() {
  util::Result<std::unique_ptr<WalRewrite>> begun = wal_->BeginRewrite();
  if (!begun.ok()) {
    RewriteDone(begun.error(), false);
    return;
  }
  std::shared_ptr<WalRewrite> rewrite = std::move(*begun);
  auto state = std::make_shared<Snapshot>(TakeSnapshot());
  cancel_rewrite_ = false;
  rewriting_ = true;
  try {
    rewriter_ = std::thread([this, rewrite, state] { RunRewrite(rewrite, *state); });
  } catch (const std::system_error& e) {
    // Without its thread nothing would finish the rewrite, so it is taken back and counts as a
    // failure with a backoff; the store opens all the same.
    rewriting_ = false;
    wal_->AbandonRewrite(*rewrite);
    RewriteDone(util::Error::New(std::string("cannot start its thread: ") + e.what()), false);
  }
}

// Runs on the background thread. The snapshot shares documents that do not change, so its records
// are written without a lock; wmu_ is taken only at both ends, and writes go on in between.
void Store::RunRewrite(const std::shared_ptr<WalRewrite>& rewrite, Snapshot& state) {
  const uint64_t live = [&] {
    util::MutexLock wlock(wmu_);
    return live_bytes_;
  }();
  EmitSnapshot(state, [&](const std::string& record) {
    if (!cancel_rewrite_.load(std::memory_order_relaxed)) rewrite->Add(record);
  });
  state = Snapshot();  // the documents replaced meanwhile may go now
  util::MutexLock wlock(wmu_);
  // Cleared under wmu_, in the same hold that finishes or abandons the rewrite, so a group sees
  // the rewrite either running or settled.
  rewriting_ = false;
  if (cancel_rewrite_) {
    wal_->AbandonRewrite(*rewrite);
    return;
  }
  const uint64_t before = wal_->size();
  util::Error err = wal_->FinishRewrite(*rewrite);
  if (!err) {
    rewritten_size_ = wal_->size();
    if (options_.info) {
      options_.info("write-ahead log: " + wal_->path() + " was " + std::to_string(before) +
                    " bytes for " + std::to_string(live) +
                    " bytes of live data; rewritten after the start, now " +
                    std::to_string(wal_->size()) + " bytes");
    }
  }
  RewriteDone(err, false);
}

// Must be called without wmu_: the thread needs that lock to end, so joining it with the lock held
// would block both. A thread already past its check of the flag completes its rewrite first. The
// flag stays set until the next StartRewrite.
void Store::StopRewrite() {
  util::MutexLock rlock(rmu_);
  cancel_rewrite_ = true;
  if (rewriter_.joinable()) rewriter_.join();
}

Store::~Store() { StopRewrite(); }

void Store::Emit(std::vector<ChangeEvent> events) {
  if (listener_ && !events.empty()) listener_(events);
}

util::Result<WalReplay> Store::Open(const std::string& data_dir, const StoreOptions& options) {
  util::MutexLock rlock(rmu_);
  util::MutexLock wlock(wmu_);
  options_ = options;
  wal_ = std::make_unique<Wal>(options.env ? options.env : DefaultEnv());
  util::Result<WalReplay> info = WalReplay{};
  {
    util::WriterLock lock(mu_);
    info = wal_->Open(
        data_dir, [this](std::string_view r) QUARNDB_REQUIRES(mu_) { return Replay(r); },
        options.read_only);
  }
  if (!info.ok()) return info.error();
  // No log has been rewritten since this open, so RewriteDue goes by the live bytes just replayed.
  rewritten_size_ = 0;
  if (wal_->needs_upgrade()) {
    // A log of an older format is rewritten now (beside the old one, which is kept).
    MaybeCompact();
  } else if (RewriteDue()) {
    // Unclean stops left the log long: it is rewritten while the store serves.
    StartRewrite();
  }
  return info;
}

// Applies the records on top of the state already held. Nothing is appended to this store's own
// log and no listener is told.
util::Result<WalReplay> Store::Load(std::string_view log) {
  util::MutexLock wlock(wmu_);
  util::WriterLock lock(mu_);
  return Wal::Replay(log, "log",
                     [this](std::string_view r) QUARNDB_REQUIRES(mu_) { return Replay(r); });
}

uint64_t Store::LogSize() const {
  util::MutexLock wlock(wmu_);
  return wal_->is_open() ? wal_->size() : 0;
}

// Dropping or deleting what is missing is no error, as ReplaceColls logs a dropcoll whether or not
// the collection exists. Changes made by earlier records stay when a later one is refused.
util::Error Store::Replay(std::string_view record) {
  // With exceptions off, bad JSON comes back as a discarded value. at() and get() below still
  // throw on a missing or mistyped member, which the catch turns into an error.
  nlohmann::json j = nlohmann::json::parse(record, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Error::New("malformed log record");
  try {
    std::string op = j.at("o").get<std::string>();
    std::string db = j.at("db").get<std::string>();
    if (op == "mkdb") {
      // Creates the database only when missing: ReplaceColls logs mkdb for an existing one too,
      // whose other collections must stay.
      dbs_[db];
    } else if (op == "dropdb") {
      if (auto it = dbs_.find(db); it != dbs_.end()) {
        for (const auto& [name, c] : it->second.colls) ForgetColl(c);
        dbs_.erase(it);
      }
    } else {
      std::string coll = j.at("coll").get<std::string>();
      if (op == "mkcoll") {
        dbs_[db].colls[coll];
      } else if (op == "dropcoll") {
        if (auto it = dbs_.find(db); it != dbs_.end()) {
          if (auto c = it->second.colls.find(coll); c != it->second.colls.end()) {
            ForgetColl(c->second);
            it->second.colls.erase(c);
          }
        }
      } else if (op == "set") {
        util::Result<DocPtr> d = ParseEnvelope(j.at("env").get<std::string>());
        if (!d.ok()) return d.error();
        // The database and collection are created on the way, because Put logs its set records
        // without mkdb or mkcoll in front.
        PutDoc(dbs_[db].colls[coll], std::move(*d));
      } else if (op == "del") {
        Coll& c = dbs_[db].colls[coll];
        if (auto it = c.docs.find(j.at("id").get<std::string>()); it != c.docs.end()) {
          EraseDoc(c, it);
        }
      } else if (op == "idx") {
        dbs_[db].colls[coll].idx = j.at("f").get<std::set<std::string>>();
      } else {
        return util::Error::New("unknown log record " + op);
      }
    }
  } catch (const std::exception& e) {
    return util::Error::New(std::string("malformed log record: ") + e.what());
  }
  return {};
}

// The background rewrite is stopped before wmu_ is taken, as StopRewrite requires. A read-only log
// is left alone, which counts as success.
util::Error Store::Compact() {
  StopRewrite();
  util::MutexLock wlock(wmu_);
  if (wal_->read_only()) return {};
  return CompactLocked();
}

// Copies names, index sets and document pointers but no document text. The caller holds wmu_ or
// mu_; either one keeps writers from changing the maps.
Store::Snapshot Store::TakeSnapshot() const {
  Snapshot state;
  state.dbs.reserve(dbs_.size());
  for (const auto& [db, d] : dbs_) {
    SnapDB& sd = state.dbs.emplace_back();
    sd.name = db;
    sd.colls.reserve(d.colls.size());
    for (const auto& [coll, c] : d.colls) {
      SnapColl& sc = sd.colls.emplace_back();
      sc.name = coll;
      sc.idx = c.idx;
      sc.docs.reserve(c.docs.size());
      for (const auto& [id, doc] : c.docs) sc.docs.push_back(doc);
    }
  }
  return state;
}

// Containers come before their contents and have records of their own, so empty databases and
// collections survive a replay. `r` is reused: `out` must take what it needs before it returns.
void Store::EmitSnapshot(const Snapshot& state,
                         const std::function<void(const std::string&)>& out) {
  std::string r;
  for (const SnapDB& d : state.dbs) {
    r.clear();
    RecOp(r, "mkdb", d.name);
    out(r);
    for (const SnapColl& c : d.colls) {
      r.clear();
      RecOp(r, "mkcoll", d.name, c.name);
      out(r);
      if (!c.idx.empty()) {
        r.clear();
        RecIdx(r, d.name, c.name, c.idx);
        out(r);
      }
      for (const DocPtr& doc : c.docs) {
        r.clear();
        RecSet(r, d.name, c.name, *doc);
        out(r);
      }
    }
  }
}

void Store::EmitState(const std::function<void(const std::string&)>& out) const {
  EmitSnapshot(TakeSnapshot(), out);
}

std::string Store::LogRecords() const {
  util::ReaderLock lock(mu_);
  std::string text;
  EmitState([&](const std::string& r) {
    if (!text.empty()) text += '\n';
    text += r;
  });
  return text;
}

util::Error Store::CompactLocked() {
  // Only writers change the state, and they wait for wmu_: it can be read without mu_.
  util::Error err =
      wal_->Compact([this](const std::function<void(const std::string&)>& out) { EmitState(out); });
  // A failure keeps the threshold: the rewrite is due again once its backoff has passed.
  if (!err) rewritten_size_ = wal_->size();
  return err;
}

std::string Store::LogPath() const {
  util::MutexLock wlock(wmu_);
  return wal_->is_open() ? wal_->path() : std::string();
}

// Creates the database and collection when missing, but an empty list returns before anything is
// created. When an identifier comes twice, both records are logged, the later document stays, and
// the events and the returned list name it twice.
util::Result<std::vector<std::string>> Store::Put(const std::string& db, const std::string& coll,
                                                  const std::vector<DocPtr>& docs) {
  if (util::Error err = CheckNames(db, coll)) return err;
  std::vector<std::string> ids;
  if (docs.empty()) return ids;
  Writer w;  // replaces whatever is there: decides nothing
  w.writes = DocKeys(db, coll, docs);
  // May run on another writer's thread, and must leave the state alone: when the append fails,
  // there is no step that would undo a change.
  w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
    for (const DocPtr& d : docs)
      if (frame) RecSet(frame->NewRecord(), db, coll, *d);
    return Apply([&](std::vector<ChangeEvent>& events) QUARNDB_REQUIRES(mu_) {
      Coll& c = dbs_[db].colls[coll];
      for (const DocPtr& d : docs) {
        events.push_back({db, coll, d->id, EvtStore});
        PutDoc(c, d);
      }
    });
  };
  if (util::Error err = Commit(w)) return err;
  ids.reserve(docs.size());
  for (const DocPtr& d : docs) ids.push_back(d->id);
  return ids;
}

util::Result<const Store::Coll*> Store::FindColl(const std::string& db,
                                                 const std::string& coll) const {
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  auto c = d->second.colls.find(coll);
  if (c == d->second.colls.end()) return NoColl(db, coll);
  return &c->second;
}

// as_const picks the const overload; without it the method would call itself. The cast is allowed
// because this object is not const.
util::Result<Store::Coll*> Store::FindColl(const std::string& db, const std::string& coll) {
  util::Result<const Coll*> c = std::as_const(*this).FindColl(db, coll);
  if (!c.ok()) return c.error();
  return const_cast<Coll*>(*c);
}

// A document counts as missing from the instant it expires, though it stays in the map until
// RemoveExpired takes it.
util::Result<DocPtr> Store::LiveDoc(const Coll& c, const std::string& id) {
  auto it = c.docs.find(id);
  if (it == c.docs.end() || it->second->ExpiredAt(util::Time::NowUTC())) {
    return NotFound("document not found");
  }
  return it->second;
}

util::Result<DocPtr> Store::Get(const std::string& db, const std::string& coll,
                                const std::string& id) const {
  util::ReaderLock lock(mu_);
  util::Result<const Coll*> c = FindColl(db, coll);
  if (!c.ok()) return c.error();
  return LiveDoc(**c, id);
}

// A missing database is an error, a missing collection an empty list. The time is read once, so
// the whole scan judges expiration by one instant.
util::Result<std::vector<DocPtr>> Store::Scan(const std::string& db,
                                              const std::string& coll) const {
  util::Time now = util::Time::NowUTC();
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  std::vector<DocPtr> out;
  auto c = d->second.colls.find(coll);
  if (c == d->second.colls.end()) return out;
  out.reserve(c->second.docs.size());
  for (const auto& [id, doc] : c->second.docs) {
    if (!doc->ExpiredAt(now)) out.push_back(doc);
  }
  return out;
}

// One lock covers all the collections, so they show the same state. An empty `colls` asks for
// those the database has; otherwise the result has one entry for each name in the given order,
// with no documents where the collection is missing.
util::Result<std::vector<std::pair<std::string, std::vector<DocPtr>>>> Store::ScanColls(
    const std::string& db, const std::vector<std::string>& colls) const {
  util::Time now = util::Time::NowUTC();
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  std::vector<std::pair<std::string, std::vector<DocPtr>>> out;
  auto take = [&](const std::string& name, const Coll* c) {
    std::vector<DocPtr> docs;
    if (c) {
      docs.reserve(c->docs.size());
      for (const auto& [id, doc] : c->docs) {
        if (!doc->ExpiredAt(now)) docs.push_back(doc);
      }
    }
    out.emplace_back(name, std::move(docs));
  };
  if (colls.empty()) {
    for (const auto& [name, c] : d->second.colls) take(name, &c);
  } else {
    for (const std::string& name : colls) {
      auto c = d->second.colls.find(name);
      take(name, c == d->second.colls.end() ? nullptr : &c->second);
    }
  }
  return out;
}

util::Error Store::Delete(const std::string& db, const std::string& coll, const std::string& id) {
  Writer w;
  w.reads = {{db, coll, id}};
  w.writes = w.reads;
  w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
    util::Result<Coll*> c = FindColl(db, coll);
    if (!c.ok()) return c.error();
    // Presence alone counts here, unlike in LiveDoc: an expired document not yet removed can still
    // be deleted.
    if (!(*c)->docs.count(id)) return NotFound("document not found");
    if (frame) RecDel(frame->NewRecord(), db, coll, id);
    // The Coll pointer is copied, since the outer `c` is gone when this step runs. It still holds
    // then: an earlier write of the group that touched this document or dropped its collection
    // would have made this one wait.
    return Apply([&, c = *c](std::vector<ChangeEvent>& events) QUARNDB_REQUIRES(mu_) {
      EraseDoc(*c, c->docs.find(id));
      events.push_back({db, coll, id, EvtDelete});
    });
  };
  return Commit(w);
}

// Unknown identifiers are passed over and a missing collection is no error, unlike in Delete; a
// missing database is one.
util::Error Store::DeleteMany(const std::string& db, const std::string& coll,
                              const std::vector<std::string>& ids) {
  Writer w;
  if (ids.size() <= kKeysPerWrite) {
    for (const std::string& id : ids) w.reads.push_back({db, coll, id});
  } else {
    w.reads = {{db, coll, ""}};
  }
  w.writes = w.reads;
  w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
    auto d = dbs_.find(db);
    if (d == dbs_.end()) return NoDB(db);
    auto c = d->second.colls.find(coll);
    if (c == d->second.colls.end()) return Apply();
    std::vector<std::string> gone;
    // Keeps a repeated identifier from being deleted twice, which would hand EraseDoc the end
    // iterator. For {"a", "a", "z"} without a "z" stored, `gone` is {"a"}.
    std::set<std::string_view> seen;
    for (const std::string& id : ids) {
      if (c->second.docs.count(id) && seen.insert(id).second) {
        if (frame) RecDel(frame->NewRecord(), db, coll, id);
        gone.push_back(id);
      }
    }
    if (gone.empty()) return Apply();
    return Apply([&, c = &c->second, gone = std::move(gone)](std::vector<ChangeEvent>& events)
                     QUARNDB_REQUIRES(mu_) {
                       for (const std::string& id : gone) {
                         EraseDoc(*c, c->docs.find(id));
                         events.push_back({db, coll, id, EvtDelete});
                       }
                     });
  };
  return Commit(w);
}

util::Result<int64_t> Store::Count(const std::string& db, const std::string& coll) const {
  util::Time now = util::Time::NowUTC();
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  auto c = d->second.colls.find(coll);
  if (c == d->second.colls.end()) return int64_t{0};
  // When no document has an expiration the map's size is the answer; otherwise the expired ones
  // still in the map must be left out one by one.
  if (c->second.expiring.empty()) return static_cast<int64_t>(c->second.docs.size());
  int64_t n = 0;
  for (const auto& [id, doc] : c->second.docs) n += doc->ExpiredAt(now) ? 0 : 1;
  return n;
}

std::vector<std::string> Store::ListDBs() const {
  util::ReaderLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, d] : dbs_) out.push_back(name);
  return out;
}

util::Result<std::vector<std::string>> Store::CollNames(const std::string& db) const {
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  std::vector<std::string> out;
  for (const auto& [name, c] : d->second.colls) out.push_back(name);
  return out;
}

util::Error Store::DropDB(const std::string& db) {
  Writer w;
  w.reads = {{db, "", ""}};
  w.writes = w.reads;
  w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
    if (!dbs_.count(db)) return NoDB(db);
    if (frame) RecOp(frame->NewRecord(), "dropdb", db);
    return Apply([&](std::vector<ChangeEvent>& events) QUARNDB_REQUIRES(mu_) {
      auto d = dbs_.find(db);
      for (const auto& [name, c] : d->second.colls) {
        // Events come first, while the identifiers are still there, then the byte count, then the
        // erase.
        Gone(db, name, c, events);
        ForgetColl(c);
      }
      dbs_.erase(d);
    });
  };
  return Commit(w);
}

util::Error Store::DropColl(const std::string& db, const std::string& coll) {
  Writer w;
  w.reads = {{db, coll, ""}};
  w.writes = w.reads;
  w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
    if (util::Error err = FindColl(db, coll).error()) return err;
    if (frame) RecOp(frame->NewRecord(), "dropcoll", db, coll);
    return Apply([&](std::vector<ChangeEvent>& events) QUARNDB_REQUIRES(mu_) {
      auto& colls = dbs_.find(db)->second.colls;
      auto c = colls.find(coll);
      Gone(db, coll, c->second, events);
      ForgetColl(c->second);
      colls.erase(c);
    });
  };
  return Commit(w);
}

// Returns whether there are documents that still need indexing. With {a} indexed, fields {a, b}
// log the set {a, b}; {a} alone logs nothing and returns false. A missing collection is created if
// there is a field to add.
util::Result<bool> Store::AddIndexes(const std::string& db, const std::string& coll,
                                     const std::vector<std::string>& fields) {
  if (util::Error err = CheckNames(db, coll)) return err;
  bool reindex = false;
  Writer w;
  w.reads = {{db, coll, ""}};
  w.writes = w.reads;
  w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
    const Coll* existing = nullptr;
    if (auto d = dbs_.find(db); d != dbs_.end()) {
      if (auto c = d->second.colls.find(coll); c != d->second.colls.end()) existing = &c->second;
    }
    std::set<std::string> idx = existing ? existing->idx : std::set<std::string>();
    bool added = false;
    for (const std::string& f : fields) added |= idx.insert(f).second;
    if (!added) return Apply();
    if (frame && !existing) RecOp(frame->NewRecord(), "mkcoll", db, coll);
    if (frame) RecIdx(frame->NewRecord(), db, coll, idx);
    return Apply([&, idx = std::move(idx)](std::vector<ChangeEvent>&) QUARNDB_REQUIRES(mu_) {
      Coll& c = dbs_[db].colls[coll];
      c.idx = idx;
      reindex = !c.docs.empty();
    });
  };
  if (util::Error err = Commit(w)) return err;
  return reindex;
}

util::Result<bool> Store::HasIndex(const std::string& db, const std::string& coll,
                                   const std::string& field) const {
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  // Documents are keyed by their identifier, so it counts as indexed in an existing database even
  // when the collection is missing.
  if (field == "_id") return true;
  auto c = d->second.colls.find(coll);
  return c != d->second.colls.end() && c->second.idx.count(field) > 0;
}

util::Error Store::DropIndexes(const std::string& db, const std::string& coll) {
  Writer w;
  w.reads = {{db, coll, ""}};
  w.writes = w.reads;
  w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
    util::Result<Coll*> c = FindColl(db, coll);
    if (!c.ok()) return c.error();
    if ((*c)->idx.empty()) return Apply();
    if (frame) RecIdx(frame->NewRecord(), db, coll, {});
    return Apply([c = *c](std::vector<ChangeEvent>&) QUARNDB_REQUIRES(mu_) { c->idx.clear(); });
  };
  return Commit(w);
}

util::Error Store::CheckColl(const std::string& db, const std::string& coll) const {
  util::ReaderLock lock(mu_);
  return FindColl(db, coll).error();
}

// Replaces the named collections and leaves the others of the database as they are. All of it is
// one write: if the append fails, the old collections stay in memory.
util::Error Store::ReplaceColls(
    const std::string& db, const std::vector<std::pair<std::string, std::vector<DocPtr>>>& colls) {
  if (db.empty()) return InvalidArgument("database name must not be empty");
  Writer w;  // replaces whatever is there: decides nothing
  for (const auto& [coll, docs] : colls) w.writes.push_back({db, coll, ""});
  w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
    if (frame) RecOp(frame->NewRecord(), "mkdb", db);
    for (const auto& [coll, docs] : colls) {
      if (frame) RecOp(frame->NewRecord(), "dropcoll", db, coll);
      if (frame) RecOp(frame->NewRecord(), "mkcoll", db, coll);
      for (const DocPtr& d : docs)
        if (frame) RecSet(frame->NewRecord(), db, coll, *d);
    }
    return Apply([&](std::vector<ChangeEvent>& events) QUARNDB_REQUIRES(mu_) {
      Database& d = dbs_[db];
      for (const auto& [coll, docs] : colls) {
        Coll& c = d.colls[coll];
        // Deletes for the documents the restore does not bring back, then a store for each
        // one it brings: a subscriber's copy ends up as the restored collection.
        std::set<std::string_view> kept;
        for (const DocPtr& doc : docs) kept.insert(doc->id);
        // Holding {a, b} and restoring {b, c} gives the events delete a, store b, store c.
        for (const auto& [id, doc] : c.docs) {
          if (!kept.count(id)) events.push_back({db, coll, std::string(id), EvtDelete});
        }
        // The bytes are taken out while the old documents are still in `c`. The fresh Coll also
        // drops the indexes, as dropcoll and mkcoll do on replay.
        ForgetColl(c);
        c = Coll();
        for (const DocPtr& doc : docs) {
          PutDoc(c, doc);
          events.push_back({db, coll, doc->id, EvtStore});
        }
      }
    });
  };
  return Commit(w);
}

// `change` may run up to five times, four without a lock and once in its turn, so it must bear
// repeating. That last run holds wmu_, where a write to the store from inside `change` would wait
// for itself. The result must keep the identifier, as ReplaceDoc ensures, because the keys and the
// event name only `id`.
util::Result<DocPtr> Store::Update(
    const std::string& db, const std::string& coll, const std::string& id,
    const std::function<util::Result<DocPtr>(const StoredDoc&)>& change) {
  for (int tries = 1;; ++tries) {
    // The change runs on the document as last committed, with no lock held, so a long one
    // holds up no other write; it is stored only if the document is still that one.
    const bool in_turn = tries > kOptimisticTries;
    DocPtr current;
    util::Result<DocPtr> next = DocPtr();
    if (!in_turn) {
      {
        util::ReaderLock lock(mu_);
        util::Result<const Coll*> c = std::as_const(*this).FindColl(db, coll);
        if (!c.ok()) return c.error();
        util::Result<DocPtr> doc = LiveDoc(**c, id);
        if (!doc.ok()) return doc.error();
        current = std::move(*doc);
      }
      next = change(*current);
      if (!next.ok()) return next.error();
    }
    bool stale = false;
    Writer w;
    w.reads = {{db, coll, id}};
    w.writes = w.reads;
    w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
      util::Result<Coll*> c = FindColl(db, coll);
      if (!c.ok()) return c.error();
      util::Result<DocPtr> doc = LiveDoc(**c, id);
      if (!doc.ok()) return doc.error();
      if (in_turn) {
        next = change(**doc);
        if (!next.ok()) return next.error();
      } else if (*doc != current) {
        stale = true;  // replaced meanwhile: change it again
        return Apply();
      }
      if (frame) RecSet(frame->NewRecord(), db, coll, **next);
      return Apply([&, c = *c](std::vector<ChangeEvent>& events) QUARNDB_REQUIRES(mu_) {
        PutDoc(*c, *next);
        events.push_back({db, coll, id, EvtStore});
      });
    };
    if (util::Error err = Commit(w)) return err;
    // A stale try logged and changed nothing although Commit gave no error; the loop then reads
    // the document afresh.
    if (!stale) return *next;
  }
}

// Returns false until 16 MiB have been let go since the last call that returned true. The count
// starts again even where malloc_trim is not available.
bool Store::GiveBackMemory() {
  if (let_go_.load(std::memory_order_relaxed) < kGiveBackAt) return false;
  let_go_ = 0;
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
  return true;
}

// Works in rounds of at most `batch` documents, so that other writes can come in between. 250
// expired documents and a batch of 100 make rounds of 100, 100 and 50.
size_t Store::RemoveExpired(size_t batch) {
  size_t removed = 0;
  for (bool more = true; more;) {
    more = false;
    util::Time now = util::Time::NowUTC();
    const std::pair<int64_t, int32_t> limit{now.InternalSeconds(), now.Nanosecond()};
    std::vector<ChangeEvent> gone;
    Writer w;
    // The round may touch the whole store, so it joins no group that already has changes, and
    // later writes that read anything wait for the next group once it has found something to
    // remove.
    w.reads = {{"", "", ""}};
    w.writes = w.reads;
    w.prepare = [&](WalFrameBuffer* frame) -> util::Result<Apply> {
      for (auto& [db, d] : dbs_) {
        for (auto& [coll, c] : d.colls) {
          for (const ExpKey& k : c.expiring) {
            // The set runs from the earliest expiration, so the first later one ends this
            // collection. An expiration equal to now is taken, as in ExpiredAt.
            if (std::pair(std::get<0>(k), std::get<1>(k)) > limit) break;
            // Asked only for a further expired document, so a count that exactly fills the batch
            // causes no extra round. With a batch of 0 `gone` stays empty, which ends the loop
            // below.
            if (gone.size() == batch) {
              more = true;
              break;
            }
            if (frame) RecDel(frame->NewRecord(), db, coll, std::get<2>(k));
            gone.push_back({db, coll, std::get<2>(k), EvtDelete});
          }
        }
      }
      if (gone.empty()) return Apply();
      return Apply([&](std::vector<ChangeEvent>& events) QUARNDB_REQUIRES(mu_) {
        for (const ChangeEvent& e : gone) {
          Coll& c = dbs_[e.db].colls[e.coll];
          EraseDoc(c, c.docs.find(e.id));
        }
        events.insert(events.end(), gone.begin(), gone.end());
      });
    };
    // A failed log keeps them for the next round.
    if (Commit(w) || gone.empty()) break;
    removed += gone.size();
  }
  return removed;
}

}  // namespace quarndb::server
