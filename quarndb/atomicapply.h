// Atomic rules applied to a document already known to be valid JSON, such as one the server
// holds (checked when it was written).
#ifndef QUARNDB_QUARNDB_ATOMICAPPLY_H_
#define QUARNDB_QUARNDB_ATOMICAPPLY_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <quarndb/atomicrule.h>
#include <quarndb/util/result.h>

namespace quarndb {

// ApplyAtomicRules(raw, rules, check) for a `raw` that is valid JSON: a single rule finds its
// field by passing the values before it by their brackets, and does not walk the rest of the
// text, as the text needs no check. On text that is not valid JSON the result is unspecified
// (never a read past the text).
[[nodiscard]] util::Result<std::string> ApplyAtomicRulesToValid(
    std::string_view raw, std::span<const std::shared_ptr<atomicRule>> rules,
    const std::function<util::Error()>& check = {});

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_ATOMICAPPLY_H_
