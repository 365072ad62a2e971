/*
 * Builds client errors whose message has its %s placeholders filled in order and whose cause is
 * kept.
 */
#include <quarndb/client/errors.h>

namespace quarndb::client {

util::Error WrapErr(util::Error cause, std::string_view format,
                    std::initializer_list<std::string_view> args) {
  std::string msg = "quarncli: ";
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Once the arguments run out, a further %s is copied literally.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && arg != args.end()) {
      msg += *arg++;
      ++i;
    } else {
      msg += format[i];
    }
  }
  return util::Error::Make(util::ErrorKind::kClient, std::move(msg), 0, std::move(cause));
}

}  // namespace quarndb::client
