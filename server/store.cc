/*
 * Keeps named databases of collections of documents in memory and writes each change to a
 * write-ahead log. Writers queue on wmu_, check their input against the current state, append
 * records through Log, and only then take mu_ exclusively to alter the maps. Since a change needs
 * both locks, a writer may read the maps with wmu_ alone, and document reads, which share mu_, are
 * not held up by a log flush. On opening, Replay turns the records back into state, and EmitState
 * does the reverse when the log is rewritten. Listeners are told of stored and deleted documents
 * after mu_ is released but with wmu_ still held.
 */
#include "server/store.h"

#include <nlohmann/json.hpp>
#include <utility>

#include <quarndb/util/json.h>

namespace quarndb::server {
namespace {

// Leaves the JSON object open so that callers can add fields; they must append the closing brace
// themselves. Rec("dropdb", "d") + "}" gives {"o":"dropdb","db":"d"}. The op is copied without
// escaping, so it has to be a plain literal, while the names go through JSONQuoteTo.
std::string Rec(std::string_view op, const std::string& db) {
  std::string r = "{\"o\":\"";
  r += op;
  r += "\",\"db\":";
  util::JSONQuoteTo(r, db);
  return r;
}

std::string Rec(std::string_view op, const std::string& db, const std::string& coll) {
  std::string r = Rec(op, db);
  r += ",\"coll\":";
  util::JSONQuoteTo(r, coll);
  return r;
}

// The envelope is JSON text itself and is stored as a quoted string, so Replay can hand the same
// text to ParseEnvelope.
std::string RecSet(const std::string& db, const std::string& coll, const StoredDoc& d) {
  std::string r = Rec("set", db, coll);
  r += ",\"env\":";
  util::JSONQuoteTo(r, d.envelope);
  r += '}';
  return r;
}

std::string RecDel(const std::string& db, const std::string& coll, const std::string& id) {
  std::string r = Rec("del", db, coll);
  r += ",\"id\":";
  util::JSONQuoteTo(r, id);
  r += '}';
  return r;
}

// Carries the complete set of fields rather than the difference, because Replay overwrites the old
// set with it. An empty set yields "f":[] and thereby clears the indexes.
std::string RecIdx(const std::string& db, const std::string& coll,
                   const std::set<std::string>& fields) {
  std::string r = Rec("idx", db, coll);
  r += ",\"f\":[";
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) r += ',';
    first = false;
    util::JSONQuoteTo(r, f);
  }
  r += "]}";
  return r;
}

util::Error NoDB(const std::string& db) { return NotFound("database " + db + " not found"); }
util::Error NoColl(const std::string& db, const std::string& coll) {
  return NotFound("collection " + coll + " not found in database " + db);
}

// Needed by the writes that create a database or collection on demand; the others simply fail to
// find an empty name.
util::Error CheckNames(const std::string& db, const std::string& coll) {
  if (db.empty()) return InvalidArgument("database name must not be empty");
  if (coll.empty()) return InvalidArgument("collection name must not be empty");
  return {};
}

}  // namespace

// Requires d.exp to be set. Keys sort by time first, seconds then nanoseconds, and the id keeps
// two documents that expire at the same instant apart.
Store::ExpKey Store::ExpKeyOf(const StoredDoc& d) {
  return {d.exp->InternalSeconds(), d.exp->Nanosecond(), d.id};
}

// Inserts or replaces a document and keeps c.expiring and live_bytes_ in step with c.docs. Changes
// that bypass this method and EraseDoc have to do that bookkeeping on their own.
void Store::PutDoc(Coll& c, DocPtr d) {
  auto [it, inserted] = c.docs.try_emplace(d->id);
  if (!inserted) {
    // The old key can only be computed while the old document is still in place, so it is removed
    // before the pointer is overwritten. Left behind, it would make RemoveExpired delete the
    // replacement. For sizes, replacing a 100-byte envelope by one of 130 takes off 100 and adds
    // 130.
    if (it->second->exp) c.expiring.erase(ExpKeyOf(*it->second));
    live_bytes_ -= it->second->envelope.size();
  }
  if (d->exp) c.expiring.insert(ExpKeyOf(*d));
  live_bytes_ += d->envelope.size();
  it->second = std::move(d);
}

// The iterator must point at a document, not at end(). The map entry goes last because the key and
// the size are both read from it.
void Store::EraseDoc(Coll& c, std::map<std::string, DocPtr>::iterator it) {
  if (it->second->exp) c.expiring.erase(ExpKeyOf(*it->second));
  live_bytes_ -= it->second->envelope.size();
  c.docs.erase(it);
}

// Only takes the collection's envelopes off live_bytes_; the caller must erase or reset the
// collection under the same lock, or the bytes would be subtracted again later.
void Store::ForgetColl(const Coll& c) {
  for (const auto& [id, d] : c.docs) live_bytes_ -= d->envelope.size();
}

util::Error Store::Log(const std::vector<std::string>& records) {
  if (util::Error err = wal_->Append(records)) return err;
  if (wal_->is_open() && wal_->size() >= compact_at_) {
    // A failed rewrite leaves the log as it was, still valid; it is tried again after as much
    // growth again.
    (void)CompactLocked();
  }
  return {};
}

// Callers hold wmu_, so batches reach the listener in the order of the writes. They have let go of
// mu_, so the listener may read the store, but a write from inside it would need wmu_, which its
// own thread already holds.
void Store::Emit(std::vector<ChangeEvent> events) {
  if (listener_ && !events.empty()) listener_(events);
}

// Replays the log under both locks, then rewrites it from the resulting state. A replay error
// returns before the rewrite, which leaves a log that could not be read for someone to look at.
util::Result<WalReplay> Store::Open(const std::string& data_dir, const StoreOptions& options) {
  util::MutexLock wlock(wmu_);
  options_ = options;
  wal_ = std::make_unique<Wal>(options.write);
  util::Result<WalReplay> info = WalReplay{};
  {
    util::WriterLock lock(mu_);
    info = wal_->Open(data_dir,
                      [this](std::string_view r) QUARNDB_REQUIRES(mu_) { return Replay(r); });
  }
  if (!info.ok()) return info.error();
  // Besides shrinking the log, this first rewrite sets compact_at_ from the size of the loaded
  // data.
  if (util::Error err = CompactLocked()) return err;
  return info;
}

// Applies log text on top of whatever the store already holds; nothing is cleared first.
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

// Applies one record to the maps; the caller holds mu_ exclusively. Records are lenient about what
// exists: dropping something absent does nothing, and a record inside a collection creates the
// database and collection if needed. An unknown op is an error rather than being skipped.
util::Error Store::Replay(std::string_view record) {
  // With exceptions turned off, bad JSON gives a discarded value. Missing fields and wrong types
  // do throw, from at() and get(), and are caught below.
  nlohmann::json j = nlohmann::json::parse(record, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Error::New("malformed log record");
  try {
    std::string op = j.at("o").get<std::string>();
    std::string db = j.at("db").get<std::string>();
    if (op == "mkdb") {
      // Indexing is enough to create the entry, and leaves an existing database untouched.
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
        // Going through PutDoc rebuilds the expiry keys and live_bytes_, neither of which is in
        // the log.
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

util::Error Store::Compact() {
  util::MutexLock wlock(wmu_);
  return CompactLocked();
}

// Writes the shortest list of records that rebuilds the state: containers come before their
// contents, so that empty databases and collections survive too. Expired documents that have not
// been removed yet are still included. The caller must hold a lock that keeps writers out.
void Store::EmitState(const std::function<void(const std::string&)>& out) const {
  for (const auto& [db, d] : dbs_) {
    out(Rec("mkdb", db) + "}");
    for (const auto& [coll, c] : d.colls) {
      out(Rec("mkcoll", db, coll) + "}");
      if (!c.idx.empty()) out(RecIdx(db, coll, c.idx));
      for (const auto& [id, doc] : c.docs) out(RecSet(db, coll, *doc));
    }
  }
}

std::string Store::LogRecords() const {
  util::ReaderLock lock(mu_);
  std::string text;
  EmitState([&](const std::string& r) {
    // The newline goes between records, so there is none at the end and an empty store gives an
    // empty string.
    if (!text.empty()) text += '\n';
    text += r;
  });
  return text;
}

util::Error Store::CompactLocked() {
  // Only writers change the state, and they wait for wmu_: it can be read without mu_.
  util::Error err =
      wal_->Compact([this](const std::function<void(const std::string&)>& out) { EmitState(out); });
  // After a failure the old log is still in use, so the next threshold grows from its present
  // size. After a success it grows from the larger of the new log and the live envelopes.
  uint64_t base = err ? wal_->size() : std::max<uint64_t>(wal_->size(), live_bytes_);
  // The growth factor is at least 1.5 even if the options ask for less, and compact_min is the
  // floor. With a base of 100,000, a ratio of 1 and a minimum of 65,536 the threshold is 150,000;
  // with a base of 5,000 it is 65,536.
  compact_at_ = std::max<uint64_t>(
      options_.compact_min,
      static_cast<uint64_t>(static_cast<double>(base) * std::max(options_.compact_ratio, 1.5)));
  return err;
}

util::Result<std::vector<std::string>> Store::Put(const std::string& db, const std::string& coll,
                                                  const std::vector<DocPtr>& docs) {
  if (util::Error err = CheckNames(db, coll)) return err;
  std::vector<std::string> ids;
  // An empty list is a success that creates neither the database nor the collection.
  if (docs.empty()) return ids;
  ids.reserve(docs.size());
  std::vector<ChangeEvent> events;
  util::MutexLock wlock(wmu_);
  // Building the records copies and quotes every envelope, which is skipped for a store that has
  // no log.
  if (wal_->is_open()) {
    std::vector<std::string> records;
    records.reserve(docs.size());
    for (const DocPtr& d : docs) records.push_back(RecSet(db, coll, *d));
    if (util::Error err = Log(records)) return err;
  }
  {
    util::WriterLock lock(mu_);
    // Missing databases and collections are created here, after logging, so a failed append does
    // not leave empty ones behind.
    Coll& c = dbs_[db].colls[coll];
    for (const DocPtr& d : docs) {
      ids.push_back(d->id);
      // If an id occurs twice in one call, both occurrences give an event and the later document
      // stays.
      events.push_back({db, coll, d->id, EvtStore});
      PutDoc(c, d);
    }
  }
  Emit(std::move(events));
  return ids;
}

// The returned pointer leads into the map, so the caller must hold mu_ or wmu_ for the call and
// for as long as it uses the pointer.
util::Result<const Store::Coll*> Store::FindColl(const std::string& db,
                                                 const std::string& coll) const {
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  auto c = d->second.colls.find(coll);
  if (c == d->second.colls.end()) return NoColl(db, coll);
  return &c->second;
}

util::Result<Store::Coll*> Store::FindColl(const std::string& db, const std::string& coll) {
  util::Result<const Coll*> c = std::as_const(*this).FindColl(db, coll);
  if (!c.ok()) return c.error();
  // Casting const away is valid because this overload runs on a non-const store; the lookup is
  // shared with the const one.
  return const_cast<Coll*>(*c);
}

util::Result<DocPtr> Store::LiveDoc(const Coll& c, const std::string& id) {
  auto it = c.docs.find(id);
  // A document past its expiration is reported as missing even while it still waits for
  // RemoveExpired.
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

// Returns the live documents in id order, all judged against one point in time. The list holds
// DocPtrs, and a write swaps the stored pointer instead of editing the document, so the result
// stays as it was after the lock is released.
util::Result<std::vector<DocPtr>> Store::Scan(const std::string& db,
                                              const std::string& coll) const {
  util::Time now = util::Time::NowUTC();
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  std::vector<DocPtr> out;
  auto c = d->second.colls.find(coll);
  // A missing collection reads as empty, whereas a missing database is an error. Count and
  // DeleteMany make the same distinction.
  if (c == d->second.colls.end()) return out;
  out.reserve(c->second.docs.size());
  for (const auto& [id, doc] : c->second.docs) {
    if (!doc->ExpiredAt(now)) out.push_back(doc);
  }
  return out;
}

util::Result<std::vector<std::pair<std::string, std::vector<DocPtr>>>> Store::ScanColls(
    const std::string& db, const std::vector<std::string>& colls) const {
  util::Time now = util::Time::NowUTC();
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  std::vector<std::pair<std::string, std::vector<DocPtr>>> out;
  // A null collection yields its name with an empty list, so a requested name is not lost from the
  // result.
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
    // Results follow the order of the request, not the order of the map, and a repeated name is
    // repeated in the output.
    for (const std::string& name : colls) {
      auto c = d->second.colls.find(name);
      take(name, c == d->second.colls.end() ? nullptr : &c->second);
    }
  }
  return out;
}

util::Error Store::Delete(const std::string& db, const std::string& coll, const std::string& id) {
  util::MutexLock wlock(wmu_);
  util::Result<Coll*> c = FindColl(db, coll);
  if (!c.ok()) return c.error();
  // The iterator stays valid through Log although mu_ is not held, because other writers are kept
  // out by wmu_. Expiration is not checked, so an expired document can still be deleted.
  auto it = (*c)->docs.find(id);
  if (it == (*c)->docs.end()) return NotFound("document not found");
  if (util::Error err = Log({RecDel(db, coll, id)})) return err;
  {
    util::WriterLock lock(mu_);
    EraseDoc(**c, it);
  }
  Emit({{db, coll, id, EvtDelete}});
  return {};
}

util::Error Store::DeleteMany(const std::string& db, const std::string& coll,
                              const std::vector<std::string>& ids) {
  util::MutexLock wlock(wmu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  auto c = d->second.colls.find(coll);
  if (c == d->second.colls.end()) return {};
  std::vector<std::string> records;
  std::vector<ChangeEvent> events;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // Unknown ids are passed over without error. Repeated ones must be dropped, since the loop
    // below looks up each event's id and a second lookup would hand end() to EraseDoc.
    if (c->second.docs.count(id) && seen.insert(id).second) {
      records.push_back(RecDel(db, coll, id));
      events.push_back({db, coll, id, EvtDelete});
    }
  }
  if (records.empty()) return {};
  if (util::Error err = Log(records)) return err;
  {
    util::WriterLock lock(mu_);
    for (const ChangeEvent& e : events) EraseDoc(c->second, c->second.docs.find(e.id));
  }
  Emit(std::move(events));
  return {};
}

util::Result<int64_t> Store::Count(const std::string& db, const std::string& coll) const {
  util::Time now = util::Time::NowUTC();
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  auto c = d->second.colls.find(coll);
  if (c == d->second.colls.end()) return int64_t{0};
  // Without expiring documents the map size is the answer; otherwise each document is checked, as
  // expired ones may still be in the map.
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
  util::MutexLock wlock(wmu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  // Logged before anything is dropped, so a failed append leaves the database in place. One record
  // covers all its collections, and the listener gets no event for the documents that go with it.
  if (util::Error err = Log({Rec("dropdb", db) + "}"})) return err;
  util::WriterLock lock(mu_);
  for (const auto& [name, c] : d->second.colls) ForgetColl(c);
  dbs_.erase(d);
  return {};
}

util::Error Store::DropColl(const std::string& db, const std::string& coll) {
  util::MutexLock wlock(wmu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  auto c = d->second.colls.find(coll);
  if (c == d->second.colls.end()) return NoColl(db, coll);
  if (util::Error err = Log({Rec("dropcoll", db, coll) + "}"})) return err;
  util::WriterLock lock(mu_);
  // The bytes have to be subtracted while the collection still exists, hence before the erase.
  ForgetColl(c->second);
  d->second.colls.erase(c);
  return {};
}

// Returns true only if a field was added to a collection that already holds documents. False
// therefore means either that nothing was new or that the collection is empty. A missing
// collection is created, provided there is a field to add.
util::Result<bool> Store::AddIndexes(const std::string& db, const std::string& coll,
                                     const std::vector<std::string>& fields) {
  if (util::Error err = CheckNames(db, coll)) return err;
  util::MutexLock wlock(wmu_);
  Coll* existing = nullptr;
  if (auto d = dbs_.find(db); d != dbs_.end()) {
    if (auto c = d->second.colls.find(coll); c != d->second.colls.end()) existing = &c->second;
  }
  // Works on a copy, so the live set is unchanged if logging fails.
  std::set<std::string> idx = existing ? existing->idx : std::set<std::string>();
  bool added = false;
  // The compound assignment evaluates insert for every field; a short-circuiting || would stop
  // adding after the first new one.
  for (const std::string& f : fields) added |= idx.insert(f).second;
  if (!added) return false;
  std::vector<std::string> records;
  if (!existing) records.push_back(Rec("mkcoll", db, coll) + "}");
  records.push_back(RecIdx(db, coll, idx));
  if (util::Error err = Log(records)) return err;
  util::WriterLock lock(mu_);
  Coll& c = dbs_[db].colls[coll];
  c.idx = std::move(idx);
  return !c.docs.empty();
}

util::Result<bool> Store::HasIndex(const std::string& db, const std::string& coll,
                                   const std::string& field) const {
  util::ReaderLock lock(mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return NoDB(db);
  // "_id" counts as indexed in any existing database, even if the collection does not exist.
  if (field == "_id") return true;
  auto c = d->second.colls.find(coll);
  return c != d->second.colls.end() && c->second.idx.count(field) > 0;
}

util::Error Store::DropIndexes(const std::string& db, const std::string& coll) {
  util::MutexLock wlock(wmu_);
  util::Result<Coll*> c = FindColl(db, coll);
  if (!c.ok()) return c.error();
  // Nothing to clear means nothing to log.
  if ((*c)->idx.empty()) return {};
  if (util::Error err = Log({RecIdx(db, coll, {})})) return err;
  util::WriterLock lock(mu_);
  (*c)->idx.clear();
  return {};
}

util::Error Store::CheckColl(const std::string& db, const std::string& coll) const {
  util::ReaderLock lock(mu_);
  return FindColl(db, coll).error();
}

// Replaces the listed collections completely and leaves the others in the database alone. The new
// contents are logged as one batch and applied under one hold of mu_, so readers see either the
// old or the new set.
util::Error Store::ReplaceColls(
    const std::string& db, const std::vector<std::pair<std::string, std::vector<DocPtr>>>& colls) {
  if (db.empty()) return InvalidArgument("database name must not be empty");
  util::MutexLock wlock(wmu_);
  if (wal_->is_open()) {
    std::vector<std::string> records{Rec("mkdb", db) + "}"};
    for (const auto& [coll, docs] : colls) {
      // Replay ignores a drop of an absent collection, so the record can be written without
      // checking. The mkcoll after it keeps a collection whose new list is empty.
      records.push_back(Rec("dropcoll", db, coll) + "}");
      records.push_back(Rec("mkcoll", db, coll) + "}");
      for (const DocPtr& d : docs) records.push_back(RecSet(db, coll, *d));
    }
    if (util::Error err = Log(records)) return err;
  }
  std::vector<ChangeEvent> events;
  {
    util::WriterLock lock(mu_);
    Database& d = dbs_[db];
    for (const auto& [coll, docs] : colls) {
      Coll& c = d.colls[coll];
      ForgetColl(c);
      // A fresh Coll also discards the expiry keys and the indexes, matching what replaying
      // dropcoll and mkcoll does.
      c = Coll();
      for (const DocPtr& doc : docs) {
        PutDoc(c, doc);
        events.push_back({db, coll, doc->id, EvtStore});
      }
    }
  }
  Emit(std::move(events));
  return {};
}

util::Result<DocPtr> Store::Update(
    const std::string& db, const std::string& coll, const std::string& id,
    const std::function<util::Result<DocPtr>(const StoredDoc&)>& change) {
  util::MutexLock wlock(wmu_);
  util::Result<Coll*> c = FindColl(db, coll);
  if (!c.ok()) return c.error();
  util::Result<DocPtr> current = LiveDoc(**c, id);
  if (!current.ok()) return current.error();
  // The callback runs with wmu_ held, so no other write can slip in between reading the current
  // document and storing the new one. It must not write to the store itself. An error from it ends
  // the update before anything is logged.
  util::Result<DocPtr> next = change(**current);
  if (!next.ok()) return next.error();
  if (util::Error err = Log({RecSet(db, coll, **next)})) return err;
  {
    util::WriterLock lock(mu_);
    PutDoc(**c, *next);
  }
  Emit({{db, coll, id, EvtStore}});
  return *next;
}

// Deletes expired documents in rounds of at most batch across all collections and returns how many
// went. wmu_ is released after each round, which lets other writers in between. The clock is read
// anew every time.
size_t Store::RemoveExpired(size_t batch) {
  size_t removed = 0;
  for (bool more = true; more;) {
    more = false;
    util::Time now = util::Time::NowUTC();
    const std::pair<int64_t, int32_t> limit{now.InternalSeconds(), now.Nanosecond()};
    util::MutexLock wlock(wmu_);
    std::vector<std::string> records;
    std::vector<ChangeEvent> events;
    for (auto& [db, d] : dbs_) {
      for (auto& [coll, c] : d.colls) {
        for (const ExpKey& k : c.expiring) {
          // Keys are sorted by time, so the first one past the limit ends the search in this
          // collection. An expiration equal to the limit counts as expired.
          if (std::pair(std::get<0>(k), std::get<1>(k)) > limit) break;
          // A full batch with another expired key waiting asks for a further round. With seven
          // expired documents and a batch of three, the rounds remove 3, 3 and 1, and the last
          // leaves more false.
          if (events.size() == batch) {
            more = true;
            break;
          }
          records.push_back(RecDel(db, coll, std::get<2>(k)));
          events.push_back({db, coll, std::get<2>(k), EvtDelete});
        }
      }
    }
    if (records.empty() || Log(records)) break;  // a failed log keeps them for the next round
    {
      util::WriterLock lock(mu_);
      for (const ChangeEvent& e : events) {
        Coll& c = dbs_[e.db].colls[e.coll];
        EraseDoc(c, c.docs.find(e.id));
      }
    }
    removed += events.size();
    Emit(std::move(events));
  }
  return removed;
}

}  // namespace quarndb::server
