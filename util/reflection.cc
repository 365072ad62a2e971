/*
 * Converts a dynamically typed Value to double or int64_t and tests its kind. The conversions and
 * CanBeFloat go through Deref and so see the target of one reference, while ReflectValidType
 * judges the value as given. A conversion picks its accessor by kind family (signed, unsigned,
 * float) and turns everything else into an error naming the type.
 */
#include <cmath>
#include <limits>

#include <quarndb/util/reflection.h>

namespace quarndb::util {
namespace {

// The value a conversion looks at: the target of a reference (one step), else `v` itself.
// nullptr for a reference to nothing.
const Value* Deref(const Value& v) { return v.kind() == Value::Kind::kReference ? v.ref() : &v; }

std::string TypeNameOf(const Value* v) { return v ? v->type_name() : "nil"; }

}  // namespace

// A null value is refused before the list is read, so listing kNull does not admit it. An empty
// list matches nothing.
bool ReflectValidType(const Value& obj, std::span<const Value::Kind> types) {
  if (obj.is_null()) return false;
  for (Value::Kind k : types) {
    if (obj.kind() == k) return true;
  }
  return false;
}

bool ReflectValidType(const Value& obj, std::initializer_list<Value::Kind> types) {
  return ReflectValidType(obj, std::span<const Value::Kind>(types.begin(), types.size()));
}

bool CanBeFloat(const Value& unk) {
  const Value* v = Deref(unk);
  return v != nullptr && Value::IsNumericKind(v->kind());
}

Result<double> AsFloat64(const Value& unk) {
  const Value* v = Deref(unk);
  if (v != nullptr) {
    if (Value::IsSignedKind(v->kind())) return static_cast<double>(v->int_value());
    if (Value::IsUnsignedKind(v->kind())) return static_cast<double>(v->uint_value());
    if (Value::IsFloatKind(v->kind())) return v->float_value();
  }
  return Error::New("cannot convert " + TypeNameOf(v) + " to float64");
}

Result<int64_t> AsInt64(const Value& unk) {
  const Value* v = Deref(unk);
  if (v != nullptr) {
    if (Value::IsSignedKind(v->kind())) return v->int_value();
    // Wraps rather than saturates: values from 2^63 up turn negative, so 2^64 - 1 gives -1.
    if (Value::IsUnsignedKind(v->kind())) return static_cast<int64_t>(v->uint_value());
    if (Value::IsFloatKind(v->kind())) {
      const double d = v->float_value();
      // NaN would slip through both range checks below, since comparisons with it are false, and
      // casting it to an integer is undefined.
      if (std::isnan(d)) return int64_t{0};
      // 2^63 is exactly representable; anything at or beyond it saturates.
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);  // truncates toward zero
    }
  }
  return Error::New("cannot convert " + TypeNameOf(v) + " to int64");
}

}  // namespace quarndb::util
