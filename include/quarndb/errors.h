/// @file
/// The errors of package quarndb (documents and cursors).
///
/// A QuarnError is a util::Error of kind ErrorKind::kDatabase whose message starts "quarndb: ";
/// it may wrap a cause, which Unwrap() returns and which its message does not repeat.
/// ErrNotFound is one process-wide error that reads answer with when nothing was found; test for
/// it with util::Is(err, quarndb::ErrNotFound), which also finds it inside wrapped errors.
///
/// Thread-safety: errors never change; use them from any thread.
#ifndef QUARNDB_QUARNDB_ERRORS_H_
#define QUARNDB_QUARNDB_ERRORS_H_

#include <quarndb/util/error.h>

namespace quarndb {

/// An error made by this package: a util::Error of kind kDatabase.
using QuarnError = util::Error;

/// "quarndb: not found". A plain error (kind kPlain, not a QuarnError), recognised by identity;
/// its canonical code is kNotFound, so util::IsNotFound is true for it as for every other "not
/// found" of the library.
extern const util::Error ErrNotFound;

/// A new QuarnError whose message is "quarndb: " followed by `format` filled in printf-style
/// with the arguments; no cause.
[[nodiscard]] util::Error NewErr(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The same as NewErr, wrapping `cause` (which may be null: then there is no cause).
[[nodiscard]] util::Error WrapErr(util::Error cause, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_ERRORS_H_
