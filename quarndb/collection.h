// A collection handle names one collection of one database. It is a small value: making one
// sends nothing, it holds nothing that needs releasing, and any number may exist.
//
// Thread-safety: handles never change after they are made; use them from any thread.
#ifndef QUARNDB_QUARNDB_COLLECTION_H_
#define QUARNDB_QUARNDB_COLLECTION_H_

#include <memory>
#include <string>

#include "quarndb/atomicruleset.h"
#include "quarndb/finder.h"

namespace quarndb {

class Collection {
 public:
  virtual ~Collection() = default;

  // A new atomic rule set for the document `id`: no rules, no replacements, the client's
  // identifier and the handle's time-out. Sends nothing and cannot fail.
  virtual std::unique_ptr<AtomicRuleSet> Atomic(std::string id) = 0;

  // A new finder on this collection: skip 0, limit 0, match all, no conditions, no sort, the
  // handle's time-out. Sends nothing.
  virtual std::unique_ptr<Finder> Find() = 0;

  // The collection name, unchanged.
  virtual std::string Name() const = 0;
};

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_COLLECTION_H_
