/// @file
/// Kind tests and numeric conversions of dynamic values (util::Value), used by conditions and
/// atomic rules on values of the caller's choosing.
///
/// Thread-safety: stateless; may be called from any number of threads.
#ifndef QUARNDB_UTIL_REFLECTION_H_
#define QUARNDB_UTIL_REFLECTION_H_

#include <cstdint>
#include <initializer_list>
#include <span>

#include <quarndb/util/result.h>
#include <quarndb/util/value.h>

namespace quarndb::util {

/// Whether the kind of `obj` itself (a reference is not followed) is one of `types`.
/// False for an empty list and for an absent `obj`.
bool ReflectValidType(const Value& obj, std::span<const Value::Kind> types);
/// @overload
bool ReflectValidType(const Value& obj, std::initializer_list<Value::Kind> types);

/// Whether `unk` (after following one reference) is of a numeric kind: a signed or unsigned
/// integer of any width, or a floating point number. False for absent values, references to
/// nothing, texts, booleans, complex numbers, times, lists, maps and everything else.
bool CanBeFloat(const Value& unk);

/// `unk` (after following one reference) as a 64-bit floating point number: integers to the
/// nearest double, float32 exactly. Texts are never parsed.
/// Errors: "cannot convert <type name> to float64", e.g. "cannot convert string to float64";
/// the absent value (or a reference to nothing) is named "nil".
[[nodiscard]] Result<double> AsFloat64(const Value& unk);

/// `unk` (after following one reference) as a signed 64-bit integer: signed integers keep their
/// value, unsigned integers keep their 64 bits (values above 2^63-1 come out negative), floating
/// point numbers are truncated toward zero; NaN gives 0 and magnitudes beyond the int64 range
/// saturate at its nearest end.
/// Errors: "cannot convert <type name> to int64".
[[nodiscard]] Result<int64_t> AsInt64(const Value& unk);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_REFLECTION_H_
