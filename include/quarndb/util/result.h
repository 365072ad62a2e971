/// @file
/// Result<T>: either a value of type T or a non-null Error, never both.
///
/// @code{.cpp}
///   Result<int> r = Parse(text);
///   if (!r.ok()) return r.error();
///   Use(*r);
/// @endcode
///
/// Thread-safety: like T.
#ifndef QUARNDB_UTIL_RESULT_H_
#define QUARNDB_UTIL_RESULT_H_

#include <optional>
#include <utility>

#include <quarndb/util/error.h>

namespace quarndb::util {

namespace internal {
/// Writes "quarndb: Result accessed without a value: <error>" to standard error and aborts.
[[noreturn]] void ResultWithoutValue(const Error& error);
/// The error a Result made from a null Error holds instead.
Error NullResultError();
}  // namespace internal

/// Accessing the value of a failed Result is a programming error. It is caught in every build:
/// the process prints the error it holds and aborts (never undefined behaviour).
template <typename T>
class [[nodiscard]] Result {
 public:
  /// A successful result holding `value`.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  /// A failed result. `error` must not be null; a null one is replaced by an error saying so,
  /// so the result still fails.
  Result(Error error)  // NOLINT(google-explicit-constructor)
      : error_(error ? std::move(error) : internal::NullResultError()) {}

  /// True when the result holds a value.
  bool ok() const { return !error_; }
  /// The error; null when ok().
  const Error& error() const { return error_; }

  ///@{
  /// The value. Must only be called when ok(); otherwise aborts (see above).
  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T&& operator*() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  ///@}

 private:
  T& Checked() {
    if (!value_) internal::ResultWithoutValue(error_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_) internal::ResultWithoutValue(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_RESULT_H_
