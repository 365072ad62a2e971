#include "server/rpc/query.h"

#include <vector>

#include "server/rpc/exactint.h"
#include "server/storage/envelope.h"
#include <quarndb/cond/conditions.h>

namespace quarndb::server {

struct Query::Impl {
  std::vector<std::shared_ptr<cond::Condition>> conds;  // no null entries
};

util::Result<Query> Query::Parse(std::string_view conds, bool all) {
  Query q;
  q.all_ = all;
  auto impl = std::make_shared<Impl>();
  if (!conds.empty()) {
    // Times travel as RFC 3339 texts; detecting them makes them compare as instants again.
    util::Result<std::vector<std::shared_ptr<cond::Condition>>> list =
        cond::ConditionsFromJSON(conds, /*detectTimes=*/true);
    if (!list.ok()) return InvalidArgument("conds: " + list.error().message());
    // Integer operands as the client wrote them, so that they compare exactly beyond 2^53.
    size_t i = 0;
    util::JSONAnyElement(conds, [&](const util::PathResult& elem) {
      if (i >= list->size()) return true;
      auto* c = dynamic_cast<cond::ConditionObj*>((*list)[i++].get());
      if (c == nullptr) return false;
      if (auto v = ExactInteger(util::JSONGet(elem.raw, "val"), true)) c->Val = std::move(*v);
      if (auto v = ExactInteger(util::JSONGet(elem.raw, "val2"), true)) c->Val2 = std::move(*v);
      return false;
    });
    for (auto& c : *list) {
      if (c) impl->conds.push_back(std::move(c));
    }
  }
  q.impl_ = std::move(impl);
  return q;
}

bool Query::Matches(std::string_view doc) const {
  if (!impl_ || impl_->conds.empty()) return true;
  for (const auto& c : impl_->conds) {
    bool m = c->Match(doc);
    if (m && !all_) return true;
    if (!m && all_) return false;
  }
  return all_;
}

}  // namespace quarndb::server
