/// @file
/// Errors made by the client: a complete message prefixed "quarncli: " and an optional wrapped
/// cause. They are util::Error values of kind kClient; Unwrap() gives the cause.
#ifndef QUARNDB_CLIENT_ERRORS_H_
#define QUARNDB_CLIENT_ERRORS_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include <quarndb/util/error.h>

namespace quarndb::client {

/// A QuarnClientError whose message is "quarncli: " + `format` with each "%s" replaced by the
/// next of `args` (a "%s" without an argument stays as it is), and whose cause is `cause`
/// (may be null).
util::Error WrapErr(util::Error cause, std::string_view format,
                    std::initializer_list<std::string_view> args = {});

/// True when `err` is an error made by WrapErr.
inline bool IsQuarnClientError(const util::Error& err) {
  return err && err.kind() == util::ErrorKind::kClient;
}

}  // namespace quarndb::client

#endif  // QUARNDB_CLIENT_ERRORS_H_
