// Fuzzes the decoding of condition lists as the server receives them, and matching the
// conditions decoded. The input is the conditions' JSON, optionally followed by a line break
// and a document to match them against.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <quarndb/cond/conditions.h>
#include <quarndb/util/json.h>

namespace {
constexpr std::string_view kDoc =
    R"({"_id":"a","n":[1,2.5,"3",null,{"x":1}],"s":"abc","t":"2024-01-01T00:00:00Z","b":true})";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view conds = in.substr(0, nl);
  const std::string_view doc = nl == std::string_view::npos ? kDoc : in.substr(nl + 1);
  auto list = quarndb::cond::ConditionsFromJSON(conds);
  if (!list.ok()) return 0;
  // What decodes must also pass the text toolkit's strictest check.
  if (quarndb::util::JSONValidate(conds, quarndb::util::JSONCheck::Strict())) std::abort();
  for (const auto& c : *list) {
    if (c == nullptr) continue;
    (void)c->Match(doc);
    (void)c->Match(doc);  // the second match reuses what the first compiled
    (void)c->DetermineCompareAs();
  }
  (void)quarndb::cond::ConditionsToJSON(*list);
  return 0;
}
