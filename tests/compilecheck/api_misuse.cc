// Uses of the public API that must not compile, one per value of MISUSE; MISUSE 0 is the
// correct use beside them, which must compile (so a refusal is the one asked for, not a typo).
#include <memory>
#include <string>

#include <quarndb/collection.h>
#include <quarndb/cond/conditions.h>
#include <quarndb/notification.h>
#include <quarndb/util/value.h>

namespace {

[[maybe_unused]] void Uses(const std::shared_ptr<quarndb::NotificationQueue>& q,
                           quarndb::Collection& coll) {
  const std::string name = "fruit";
  const char* text = name.c_str();
#if MISUSE == 0
  quarndb::util::Value v(text);  // a C string is text
  auto c = quarndb::cond::Cond("name", quarndb::cond::kOpEq, name);
  std::optional<quarndb::Notification> n = q->TryPop();
  auto found = coll.Find()->Limit(2).Skip(1).WithCondition("n", quarndb::cond::kOpEq, 1).Run();
  auto kept = coll.Find();  // the owner keeps the finder
  quarndb::Finder& f = kept->Limit(2);
  (void)v, (void)c, (void)n, (void)found, (void)f;
#elif MISUSE == 1
  quarndb::util::Value v(&name);  // a pointer is no boolean
  (void)v, (void)text, (void)q, (void)coll;
#elif MISUSE == 2
  auto c = quarndb::cond::Cond("name", quarndb::cond::kOpEq, &name);
  (void)c, (void)text, (void)q, (void)coll;
#elif MISUSE == 3
  q->Push(quarndb::Notification{});  // readers cannot write
  (void)text, (void)coll;
#elif MISUSE == 4
  auto& f = coll.Find()->Limit(2);  // would refer to a finder destroyed at the ';'
  (void)f, (void)text, (void)q;
#elif MISUSE == 5
  auto& rules = *coll.Atomic("id");  // likewise
  (void)rules, (void)text, (void)q;
#endif
}

}  // namespace
