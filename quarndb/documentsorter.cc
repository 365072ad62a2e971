#include <algorithm>
#include <string>

#include <quarndb/documentsorter.h>

namespace quarndb {
namespace {

int KindRank(util::JSONKind k) {
  switch (k) {
    case util::JSONKind::kNull:
      return 0;
    case util::JSONKind::kFalse:
      return 1;
    case util::JSONKind::kNumber:
      return 2;
    case util::JSONKind::kString:
      return 3;
    case util::JSONKind::kTrue:
      return 4;
    case util::JSONKind::kJSON:
      return 5;
  }
  return 6;
}

// A document's sort value reduced to what PathResultLess looks at: the kind's rank, the number
// for numbers, and the bytes compared for every other kind (the unescaped text of a string,
// the raw text otherwise). Short texts sit inside the key itself, so comparing keys seldom
// leaves the array being sorted.
struct SortKey {
  std::string bytes;
  double num;
  int rank;
  size_t pos;  // the document's position before sorting
};

constexpr int kNumberRank = 2;

// PathResultLess on the reduced form, as -1, 0 or 1.
int KeyCompare(const SortKey& a, const SortKey& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.rank == kNumberRank) return a.num < b.num ? -1 : (b.num < a.num ? 1 : 0);
  return a.bytes.compare(b.bytes);  // compares as unsigned bytes, like std::string
}

// Keys of values of one kind, the usual case: numbers compare by value, every other kind by
// its bytes, and the keys are smaller than SortKey.
struct NumberKey {
  double num;
  size_t pos;
};
struct BytesKey {
  std::string bytes;
  size_t pos;
};

// Sorts `keys` by value, ascending or descending, and equal values by their position before
// sorting: every key differs, so the fast unstable sort gives the order of a stable one.
template <typename Key, typename Compare>
void SortKeys(std::vector<Key>& keys, bool ascending, Compare compare) {
  if (ascending) {
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      const int c = compare(a, b);
      return c != 0 ? c < 0 : a.pos < b.pos;
    });
  } else {
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      const int c = compare(a, b);
      return c != 0 ? c > 0 : a.pos < b.pos;
    });
  }
}

}  // namespace

bool PathResultLess(const util::PathResult& a, const util::PathResult& b) {
  const int ra = KindRank(a.kind), rb = KindRank(b.kind);
  if (ra != rb) return ra < rb;
  switch (a.kind) {
    case util::JSONKind::kString:
      return a.str < b.str;  // char_traits<char> compares as unsigned bytes
    case util::JSONKind::kNumber:
      return a.num < b.num;
    default:
      return a.raw < b.raw;
  }
}

void documentSorter::Sort() {
  // A stable sort over positions: an order in which nothing compares less leaves the list as
  // it was, which an unstable sort would not promise.
  std::vector<size_t> order(Len());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](size_t i, size_t j) { return Less(i, j); });
  std::vector<std::shared_ptr<Document>> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(docs_[i]);
  docs_.swap(sorted);
}

void SortByPath(std::vector<std::shared_ptr<Document>>& docs, std::string_view path,
                bool ascending) {
  // Each value read once, its parts kept apart until it is known whether all are of one kind.
  std::vector<BytesKey> bytes;
  std::vector<double> nums;
  std::vector<int> ranks;
  bytes.reserve(docs.size());
  nums.reserve(docs.size());
  ranks.reserve(docs.size());
  bool one_rank = true;
  for (size_t i = 0; i < docs.size(); ++i) {
    util::PathResult v = docs[i]->Field(path);
    const int rank = KindRank(v.kind);
    std::string b;  // numbers compare by value alone
    if (v.kind == util::JSONKind::kString) {
      b = std::move(v.str);
    } else if (rank != kNumberRank) {
      b = std::move(v.raw);
    }
    bytes.push_back(BytesKey{std::move(b), i});
    nums.push_back(v.num);
    ranks.push_back(rank);
    one_rank = one_rank && rank == ranks.front();
  }
  std::vector<size_t> order;
  order.reserve(docs.size());
  if (one_rank && !ranks.empty() && ranks.front() == kNumberRank) {
    std::vector<NumberKey> keys;
    keys.reserve(docs.size());
    for (size_t i = 0; i < nums.size(); ++i) keys.push_back(NumberKey{nums[i], i});
    SortKeys(keys, ascending, [](const NumberKey& a, const NumberKey& b) {
      return a.num < b.num ? -1 : (b.num < a.num ? 1 : 0);
    });
    for (const NumberKey& k : keys) order.push_back(k.pos);
  } else if (one_rank) {
    SortKeys(bytes, ascending,
             [](const BytesKey& a, const BytesKey& b) { return a.bytes.compare(b.bytes); });
    for (const BytesKey& k : bytes) order.push_back(k.pos);
  } else {
    std::vector<SortKey> keys;
    keys.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      keys.push_back(SortKey{std::move(bytes[i].bytes), nums[i], ranks[i], i});
    }
    SortKeys(keys, ascending, KeyCompare);
    for (const SortKey& k : keys) order.push_back(k.pos);
  }
  std::vector<std::shared_ptr<Document>> sorted;
  sorted.reserve(docs.size());
  for (size_t pos : order) sorted.push_back(std::move(docs[pos]));
  docs.swap(sorted);
}

void By::Sort(std::vector<std::shared_ptr<Document>>& docs) const {
  documentSorter(docs, *this).Sort();
}

}  // namespace quarndb
