#include "server/rpc/exactint.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace quarndb::server {

std::optional<util::Value> ExactInteger(const util::PathResult& r, bool allowUnsigned) {
  if (r.kind != util::JSONKind::kNumber) return std::nullopt;
  const std::string_view raw = r.raw;
  const char* end = raw.data() + raw.size();
  // A number out of range ends the text too, with an error: only a read without one counts.
  const auto whole = [end](std::from_chars_result r) {
    return r.ec == std::errc() && r.ptr == end;
  };
  if (int64_t v = 0; whole(std::from_chars(raw.data(), end, v))) return util::Value(v);
  if (uint64_t u = 0; allowUnsigned && whole(std::from_chars(raw.data(), end, u))) {
    return util::Value(u);
  }
  return std::nullopt;
}

}  // namespace quarndb::server
