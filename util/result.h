// Result<T>: either a value of type T or a non-null Error, never both.
//
//   Result<int> r = Parse(text);
//   if (!r.ok()) return r.error();
//   Use(*r);
//
// Thread-safety: like T.
#ifndef QUARNDB_UTIL_RESULT_H_
#define QUARNDB_UTIL_RESULT_H_

#include <cassert>
#include <optional>
#include <utility>

#include "util/error.h"

namespace quarndb::util {

template <typename T>
class [[nodiscard]] Result {
 public:
  // A successful result holding `value`.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failed result. `error` must not be null.
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(error_);
  }

  bool ok() const { return !error_; }
  // The error; null when ok().
  const Error& error() const { return error_; }

  // The value. Must only be called when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_RESULT_H_
