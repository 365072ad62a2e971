// The store under power cuts: a mixed workload that crosses several log rewrites, cut at every
// flush of the disk, must reopen every time with every acknowledged write and nothing that was
// reported failed.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/store.h"
#include "server/testing/faultenv.h"
#include "server/testing/testkit.h"

namespace quarndb::server {
namespace {

using testkit::Doc;

const std::string kDir = "/data";

// One step of the workload, chosen by a seeded generator so that every run is the same.
class Workload {
 public:
  explicit Workload(Store& st) : st_(st), rng_(20261216) {}

  // Runs step `i`; returns whether the store accepted it.
  bool Step() {
    const std::string db = "db" + std::to_string(Pick(3));
    const std::string coll = "c" + std::to_string(Pick(3));
    const int kind = Pick(100);
    if (kind < 35) return st_.Put(db, coll, {NewDoc()}).ok();
    if (kind < 45) {
      std::vector<DocPtr> docs;
      for (int i = 0, n = 2 + Pick(15); i < n; ++i) docs.push_back(NewDoc());
      return st_.Put(db, coll, docs).ok();
    }
    if (kind < 60) return !st_.Delete(db, coll, Id());
    if (kind < 65) return !st_.DeleteMany(db, coll, {Id(), Id(), Id()});
    if (kind < 85) {
      return st_
          .Update(db, coll, Id(),
                  [&](const StoredDoc& old) {
                    return Doc(old.id, std::to_string(old.envelope.size()));
                  })
          .ok();
    }
    if (kind < 90) return st_.AddIndexes(db, coll, {"v", "f" + std::to_string(Pick(4))}).ok();
    if (kind < 93) return !st_.DropIndexes(db, coll);
    if (kind < 96) return !st_.DropColl(db, coll);
    if (kind < 97) return !st_.DropDB(db);
    // A restore: whole collections replaced in one write.
    std::vector<std::pair<std::string, std::vector<DocPtr>>> colls(1 + Pick(2));
    for (size_t c = 0; c < colls.size(); ++c) {
      colls[c].first = "c" + std::to_string(c);
      for (int i = 0, n = Pick(120); i < n; ++i) colls[c].second.push_back(NewDoc());
    }
    return !st_.ReplaceColls(db, colls);
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string Id() { return "id" + std::to_string(Pick(150)); }
  DocPtr NewDoc() {
    // Texts with escapes, of every size up to a couple of hundred bytes.
    std::string body = "\"q\\\"\\\\\\n\\u00e9" + std::string(Pick(150), 'x') + "\"";
    return Doc(Id(), body);
  }

  Store& st_;
  std::mt19937 rng_;
};

// The state a store reopens with from what `cut` holds, as its log records.
std::string Reopen(FaultEnv& cut) {
  StoreOptions opt;
  opt.env = &cut;
  Store st;
  util::Result<WalReplay> info = st.Open(kDir, opt);
  EXPECT_TRUE(info.ok()) << info.error().message();
  return info.ok() ? st.LogRecords() : "(did not open)";
}

// Reopen, remembering the last few logs seen: neighbouring cuts often leave the same bytes.
class Reopener {
 public:
  std::string operator()(FaultEnv& cut) {
    std::string log = cut.Contents(kDir + "/wal.log");
    for (const auto& [bytes, state] : seen_) {
      if (bytes == log) return state;
    }
    std::string state = Reopen(cut);
    seen_.emplace_front(std::move(log), state);
    if (seen_.size() > 4) seen_.pop_back();
    return state;
  }

 private:
  std::deque<std::pair<std::string, std::string>> seen_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer builds are unoptimized and many times slower: the same kinds of step, fewer.
constexpr int64_t kPoints = 250;
#else
constexpr int64_t kPoints = 1100;
#endif

TEST(StoreCrash, EveryFlushIsASafePlaceToLoseThePower) {
  FaultEnv env;
  StoreOptions opt;
  opt.env = &env;
  opt.compact_min = 24 << 10;  // rewrites every few dozen writes
  Store st;
  ASSERT_TRUE(st.Open(kDir, opt).ok());

  // At each flush, what three kinds of power cut leave: nothing of the unflushed bytes, part
  // of them (a torn write), all of them (written but not yet flushed).
  std::vector<std::string> recovered;  // during the current step
  Reopener reopen;
  int64_t points = 0;
  env.OnFlush([&](int64_t) {
    ++points;
    for (size_t keep : {size_t{0}, size_t{1000}, SIZE_MAX}) {
      recovered.push_back(reopen(*env.PowerCut(keep)));
    }
  });

  Workload work(st);
  std::string before = st.LogRecords();
  int rewrites = 0, failed = 0;
  uint64_t last_size = st.LogSize();
  for (int step = 0; points < kPoints; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Now and then the disk is full for one append: the write must fail and stay out.
    if (step % 37 == 36) env.FailAppend(0);
    bool ok = work.Step();
    failed += ok ? 0 : 1;
    std::string after = st.LogRecords();
    if (step % 37 == 36) {
      EXPECT_TRUE(after == before) << "a write that failed changed the state";
    }
    // A cut during the step gives the state before it or, once its frame is on disk, after it.
    for (const std::string& r : recovered) {
      ASSERT_TRUE(r == before || r == after) << "reopened with neither the state before the "
                                                "write nor after it";
    }
    recovered.clear();
    rewrites += st.LogSize() < last_size ? 1 : 0;
    last_size = st.LogSize();
    before = std::move(after);
  }
  env.OnFlush({});
  EXPECT_GE(rewrites, kPoints / 200);
  EXPECT_GT(failed, kPoints / 100);
  // And after the last step, with no clean stop.
  EXPECT_TRUE(Reopen(*env.PowerCut()) == before) << "reopened with another state";
}

}  // namespace
}  // namespace quarndb::server
