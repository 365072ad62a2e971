#include "quarndb/documentsorter.h"

#include <algorithm>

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

void By::Sort(std::vector<std::shared_ptr<Document>>& docs) const {
  documentSorter(docs, *this).Sort();
}

}  // namespace quarndb
