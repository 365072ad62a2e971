// The store under power cuts: a mixed workload that crosses several log rewrites, cut at every
// flush of the disk (keeping none, some or all of the bytes written since the last flush, or any
// subset of their sectors), must reopen every time with every acknowledged write and nothing
// that was reported failed; with one writer and with several at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/storage/store.h"
#include "server/testing/faultenv.h"
#include "server/testing/testkit.h"

namespace quarndb::server {
namespace {

using testkit::Doc;

const std::string kDir = "/data";

// One step of the workload, chosen by a seeded generator so that every run is the same.
class Workload {
 public:
  // Writes to the databases <prefix>0 to <prefix>2.
  explicit Workload(Store& st, uint32_t seed = 20261216, std::string prefix = "db")
      : st_(st), rng_(seed), prefix_(std::move(prefix)) {}

  // Runs one step; returns whether the store accepted it.
  bool Step() {
    const std::string db = prefix_ + std::to_string(Pick(3));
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
  std::string prefix_;
};

// Sectors of the bytes written since the last flush, kept or lost at random.
FaultEnv::KeepPage RandomSectors(std::mt19937_64& rng) {
  return [mask = rng()](const std::string&, uint64_t page) { return (mask >> (page % 64)) & 1; };
}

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

// The sanitizer builds are unoptimized and many times slower: the same kinds of step, fewer.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kPoints = 120;
constexpr int64_t kPointsShared = 40;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int64_t kPoints = 150;
constexpr int64_t kPointsShared = 50;
#else
constexpr int64_t kPoints = 600;
constexpr int64_t kPointsShared = 150;
#endif
// Writes reach the disk a sector at a time.
constexpr size_t kSectorSize = 512;

TEST(StoreCrash, EveryFlushIsASafePlaceToLoseThePower) {
  FaultEnv env;
  env.set_page_size(kSectorSize);
  StoreOptions opt;
  opt.env = &env;
  opt.compact_min = 24 << 10;  // rewrites every few dozen writes
  opt.compact_ratio = 2;       // and logs short enough to reopen quickly at every cut
  Store st;
  ASSERT_TRUE(st.Open(kDir, opt).ok());

  // At each flush, what five kinds of power cut leave: nothing of the unflushed bytes, part
  // of them (a torn write), all of them (written but not yet flushed), and two random subsets
  // of their sectors (the others read as zeros).
  std::vector<std::string> recovered;  // during the current step
  Reopener reopen;
  std::mt19937_64 rng(7);
  int64_t points = 0;
  env.OnFlush([&](int64_t) {
    ++points;
    for (size_t keep : {size_t{0}, size_t{1000}, SIZE_MAX}) {
      recovered.push_back(reopen(*env.PowerCut(keep)));
    }
    for (int i = 0; i < 2; ++i) recovered.push_back(reopen(*env.PowerCut(RandomSectors(rng))));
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
  std::printf("crash points: %lld flushes, %lld power cuts\n", static_cast<long long>(points),
              static_cast<long long>(points * 5));
}

// The records of the databases of writer `w` among `records` (the state as log records).
std::string WriterPart(const std::string& records, int w) {
  const std::string mark = "\"db\":\"w" + std::to_string(w) + "-";
  std::string out;
  for (size_t at = 0; at < records.size();) {
    size_t nl = records.find('\n', at);
    if (nl == std::string::npos) nl = records.size();
    std::string_view line(records.data() + at, nl - at);
    if (line.find(mark) != std::string_view::npos) {
      out += line;
      out += '\n';
    }
    at = nl + 1;
  }
  return out;
}

// Several writers at once, each on databases of its own, their writes committed in shared
// flushes: at every cut, each writer's databases reopen as of its last answered write or the
// one it was waiting for.
TEST(StoreCrash, EveryFlushIsASafePlaceToLoseThePowerWithSeveralWriters) {
  constexpr int kWriters = 4;
  FaultEnv env;
  env.set_page_size(kSectorSize);
  StoreOptions opt;
  opt.env = &env;
  opt.compact_min = 24 << 10;
  opt.compact_ratio = 2;
  Store st;
  ASSERT_TRUE(st.Open(kDir, opt).ok());

  std::hash<std::string> hash;
  // Each writer's state after each of its steps (0: before the first), as a hash.
  std::vector<std::vector<size_t>> history(kWriters, {hash("")});
  std::vector<std::atomic<size_t>> answered(kWriters);  // steps each writer has finished
  struct Cut {
    std::vector<size_t> answered, state;
  };
  std::mutex cuts_mu;
  std::vector<Cut> cuts;
  std::atomic<int64_t> points{0};
  std::mt19937_64 rng(11);
  Reopener reopen;
  env.OnFlush([&](int64_t) {
    // Flushes of the log come one at a time, each with the writers' lock held: the disk does
    // not change while the cuts are taken.
    ++points;
    std::vector<size_t> seen(kWriters);
    for (int w = 0; w < kWriters; ++w) seen[w] = answered[w].load();
    std::lock_guard<std::mutex> lock(cuts_mu);
    for (int kind = 0; kind < 3; ++kind) {
      std::unique_ptr<FaultEnv> cut = kind == 0   ? env.PowerCut(size_t{0})
                                      : kind == 1 ? env.PowerCut(SIZE_MAX)
                                                  : env.PowerCut(RandomSectors(rng));
      const std::string records = reopen(*cut);
      Cut c{seen, {}};
      for (int w = 0; w < kWriters; ++w) c.state.push_back(hash(WriterPart(records, w)));
      cuts.push_back(std::move(c));
    }
  });

  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Workload work(st, 1000 + w, "w" + std::to_string(w) + "-");
      std::string before;
      for (int step = 0; points < kPointsShared; ++step) {
        if (w == 0 && step % 29 == 28) env.FailAppend(0);  // a full disk now and then
        const bool ok = work.Step();
        std::string after = WriterPart(st.LogRecords(), w);
        if (!ok) {
          ++failed;
          EXPECT_TRUE(after == before) << "a write that failed changed the state";
        }
        {
          std::lock_guard<std::mutex> lock(cuts_mu);
          history[w].push_back(hash(after));
        }
        answered[w].fetch_add(1);
        before = std::move(after);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  env.OnFlush({});

  std::lock_guard<std::mutex> lock(cuts_mu);
  for (size_t i = 0; i < cuts.size(); ++i) {
    for (int w = 0; w < kWriters; ++w) {
      const size_t a = cuts[i].answered[w];
      const std::vector<size_t>& h = history[w];
      const bool as_answered = h[a] == cuts[i].state[w];
      const bool with_next = a + 1 < h.size() && h[a + 1] == cuts[i].state[w];
      ASSERT_TRUE(as_answered || with_next)
          << "cut " << i << ": writer " << w << " reopened with neither the state of its " << a
          << " answered writes nor of the next one";
    }
  }
  EXPECT_GT(failed, 0);
  std::printf("crash points with %d writers: %lld flushes, %zu power cuts\n", kWriters,
              static_cast<long long>(points.load()), cuts.size());
}

}  // namespace
}  // namespace quarndb::server
