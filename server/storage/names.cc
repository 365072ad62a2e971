/*
 * Turns the shared name rule into status errors for databases and collections, and checks lock
 * names by a looser rule. Refused names appear in messages only through QuoteName.
 */
#include "server/storage/names.h"

#include "server/storage/envelope.h"
#include "util/archivenames.h"
#include "util/utf8.h"
#include <quarndb/util/json.h>

namespace quarndb::server {

util::Error CheckName(std::string_view what, std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return InvalidArgument(std::string(what) + " name " + QuoteName(name) + " " + std::string(why));
  };
  // Tested before the rule, so that the message does not show an empty pair of quotes.
  if (name.empty()) return InvalidArgument(std::string(what) + " name must not be empty");
  const std::string fault = util::NameFault(name);
  return fault.empty() ? util::Error() : refuse(fault);
}

util::Error CheckLockName(std::string_view name) {
  if (name.empty()) return InvalidArgument("lock name must not be empty");
  // Only the encoding is checked: "a/b" passes here but not in CheckName.
  if (!util::ValidUTF8(name)) {
    return InvalidArgument("lock name " + QuoteName(name) + " is not valid UTF-8");
  }
  return {};
}

std::string QuoteName(std::string_view name) { return util::JSONQuote(name); }

}  // namespace quarndb::server
