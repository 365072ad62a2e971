/*
 * Builds the database's errors: printf-style arguments become one message that starts with
 * "quarndb: ", which then makes an error of kind kDatabase, with or without a cause.
 */
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include <quarndb/errors.h>

namespace quarndb {

const util::Error ErrNotFound =
    util::Error::Coded(util::ErrorKind::kPlain, util::kNotFound, "quarndb: not found");

namespace {

std::string Format(const char* format, va_list args) {
  std::string out = "quarndb: ";
  va_list copy;
  // The measuring call uses up the copy, which leaves args unread for the second call.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    const size_t start = out.size();
    // One byte more for the terminating zero that vsnprintf writes; the last resize drops it
    // again.
    out.resize(start + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + start, static_cast<size_t>(n) + 1, format, args);
    out.resize(start + static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

util::Error NewErr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = Format(format, args);
  va_end(args);
  return util::Error::Make(util::ErrorKind::kDatabase, std::move(msg));
}

util::Error WrapErr(util::Error cause, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = Format(format, args);
  va_end(args);
  return util::Error::Make(util::ErrorKind::kDatabase, std::move(msg), 0, std::move(cause));
}

}  // namespace quarndb
