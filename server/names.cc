/*
 * Tests a name for emptiness, then for the dot names, then byte by byte, and stops at the first
 * fault, quoting the refused name so its control characters reach the message escaped.
 */
#include "server/names.h"

#include "server/envelope.h"
#include <quarndb/util/json.h>

namespace quarndb::server {

util::Error CheckName(std::string_view what, std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return InvalidArgument(std::string(what) + " name " + QuoteName(name) + " " + std::string(why));
  };
  if (name.empty()) return InvalidArgument(std::string(what) + " name must not be empty");
  if (name == "." || name == "..") return refuse("is not allowed");
  for (const char ch : name) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters,
    // refusing UTF-8 names.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return refuse("must not hold control characters");
    if (c == '/' || c == '\\') return refuse("must not hold '/' or '\\'");
  }
  return {};
}

std::string QuoteName(std::string_view name) { return util::JSONQuote(name); }

}  // namespace quarndb::server
