/// @file
/// A dynamic value: something of the caller's choosing that the library carries without knowing
/// its type in advance (the values of conditions and atomic rules, values decoded from JSON).
///
/// A Value is absent (null) or holds one value with a kind and a type name:
/// @verbatim
///   kind        type names                      C++ construction
///   kBool       bool                            Value(true)
///   kInt..      int, int8, int16, int32, int64  Value::Int(5) (word size), Value(int32_t{5}), ...
///   kUint..     uint, uint8 ... uint64, uintptr Value::Uint(5), Value(uint8_t{5}), ...
///   kFloat32/64 float32, float64                Value(0.25f), Value(0.25)
///   kComplex..  complex64, complex128           Value(std::complex<double>(1, 2))
///   kString     string                          Value("text"), Value(std::string(...))
///   kRecord     time                            Value(Time::Now())
///   kReference  "*" + target's type name        Value::Ref(Value(1.5)), Value::Ref(nullptr)
///   kList       list                            Value::List({Value(1.0), Value("a")})
///   kMap        map                             Value::Map({{"k", Value(true)}})
///   kBytes      bytes                           Value::Bytes("\x01\x02")
///   kRawJSON    json                            Value::RawJSON("{\"a\":1}")
/// @endverbatim
/// Construction from a C++ scalar keeps its exact width: Value(5) is an int32 (C++ int is 32
/// bits), Value(int64_t{5}) an int64; Value::Int(5) is the word-size "int".
///
/// Named types have the kind of the type they are built on and a name of their own:
/// Value::Duration(ns) is kind kInt64 named "duration"; Value::Named("cond.Operator", Value("$eq"))
/// is of text kind but is not a plain text. IsPlainString()/IsPlainBool() tell the two apart.
///
/// JSON form (to_json/from_json): null, booleans, numbers, strings; a time as its RFC 3339 text;
/// a reference as the value it refers to (null for a reference to nothing); lists as arrays, maps
/// as objects (keys in order); bytes as standard base64 with padding; raw JSON embedded as a
/// value. Encoding fails (throws, which EncodeJSON reports) for complex numbers, NaN and
/// infinities, times whose year lies outside 0..9999, raw JSON that is not valid, and nesting
/// deeper than kMaxJSONDepth (util/json.h) levels. Decoding JSON gives texts, float64 numbers,
/// booleans, absent values (null), lists and maps, and fails beyond kMaxJSONDepth levels.
///
/// Thread-safety: a Value never changes after it is made (assignment replaces it as a whole);
/// const operations may run concurrently. Copies are cheap: lists, maps and references share
/// their contents.
#ifndef QUARNDB_UTIL_VALUE_H_
#define QUARNDB_UTIL_VALUE_H_

#include <cmath>
#include <complex>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarndb/util/error.h>
#include <quarndb/util/json.h>
#include <quarndb/util/jsontype.h>
#include <quarndb/util/time.h>

namespace quarndb::util {

/// A dynamic value of the caller's choosing (see the file comment).
class Value {
 public:
  /// What a value holds.
  enum class Kind {
    kNull,  ///< absent
    kBool,
    kInt,  ///< word size (64 bits)
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kUint,  ///< word size (64 bits)
    kUint8,
    kUint16,
    kUint32,
    kUint64,
    kUintptr,  ///< address size (64 bits)
    kFloat32,
    kFloat64,
    kComplex64,
    kComplex128,
    kString,
    kRecord,     ///< a point in time
    kReference,  ///< refers to another Value, or to nothing
    kList,
    kMap,
    kBytes,    ///< a byte string
    kRawJSON,  ///< JSON text embedded as a value
  };

  /// The items of a list.
  using ListType = std::vector<Value>;
  /// The members of a map, sorted by name.
  using MapType = std::map<std::string, Value, std::less<>>;

  ///@{
  /// The absent value.
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ///@}
  ///@{
  /// Releases nested lists, maps and references one level at a time, so that no depth of
  /// nesting can exhaust the stack.
  ~Value();
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  ///@}
  /// A boolean: bool itself only. A pointer, or anything else that merely converts to bool,
  /// makes no Value (Value(&text) does not compile), so it never turns into true by accident.
  template <typename B>
  requires std::same_as<B, bool> Value(B b)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kBool), data_(b) {}
  /// Any C++ integer keeps its width and signedness (char, int8_t -> int8; int -> int32;
  /// long, long long -> int64; unsigned char -> uint8; ...).
  template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
      Value(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      InitSigned(sizeof(T), static_cast<int64_t>(v));
    } else {
      InitUnsigned(sizeof(T), static_cast<uint64_t>(v));
    }
  }
  Value(float f);                 ///< NOLINT(google-explicit-constructor)
  Value(double d);                ///< NOLINT(google-explicit-constructor)
  Value(std::complex<float> c);   ///< NOLINT(google-explicit-constructor)
  Value(std::complex<double> c);  ///< NOLINT(google-explicit-constructor)
  /// A text: a C string is text (the characters up to its terminating NUL), never a pointer.
  /// Value(static_cast<const char*>(nullptr)) is the empty text.
  Value(const char* s);       ///< NOLINT(google-explicit-constructor)
  Value(std::string s);       ///< NOLINT(google-explicit-constructor)
  Value(std::string_view s);  ///< NOLINT(google-explicit-constructor)
  Value(Time t);              ///< NOLINT(google-explicit-constructor)

  /// The word-size signed integer "int".
  static Value Int(int64_t v);
  /// The word-size unsigned integer "uint".
  static Value Uint(uint64_t v);
  /// The address-size unsigned integer "uintptr".
  static Value Uintptr(uint64_t v);
  /// A duration of `ns` nanoseconds: kind kInt64, type name "duration".
  static Value Duration(int64_t ns);
  /// `base` under the type name `name`: same kind and contents, a name of its own.
  /// `base` must not be absent (an absent base gives the absent value).
  static Value Named(std::string name, Value base);
  ///@{
  /// A reference to a copy of `target`; Ref(nullptr) is a reference to nothing.
  static Value Ref(Value target);
  static Value Ref(std::nullptr_t);
  static Value List(ListType items);
  static Value Map(MapType items);
  static Value Bytes(std::string bytes);
  ///@}
  /// JSON text to embed as a value; validity is checked when it is encoded.
  static Value RawJSON(std::string json);

  /// The kind of the value (a named type has the kind of its base).
  Kind kind() const { return kind_; }
  /// The type name ("int32", "string", "time", "duration", ...); "nil" for the absent value.
  std::string type_name() const;
  /// True for the absent value.
  bool is_null() const { return kind_ == Kind::kNull; }
  /// True when the type has a name of its own (Named, Duration).
  bool is_named() const { return name_ != nullptr; }
  /// The text type itself (not a named type built on text).
  bool IsPlainString() const { return kind_ == Kind::kString && !name_; }
  /// The boolean type itself.
  bool IsPlainBool() const { return kind_ == Kind::kBool && !name_; }
  /// A point in time.
  bool IsTime() const { return kind_ == Kind::kRecord; }

  /// Contents. Each accessor must only be called on a value of a matching kind; on any other
  /// kind it returns the zero value of its result type (false, 0, empty, zero time).
  bool bool_value() const;                     ///< kBool
  int64_t int_value() const;                   ///< signed integer kinds
  uint64_t uint_value() const;                 ///< unsigned integer kinds
  double float_value() const;                  ///< kFloat32 (widened exactly), kFloat64
  std::complex<double> complex_value() const;  ///< complex kinds
  const std::string& string_value() const;     ///< kString, kBytes, kRawJSON
  Time time_value() const;                     ///< kRecord
  /// The value a reference refers to; nullptr for a reference to nothing and for other kinds.
  const Value* ref() const;
  const ListType& list() const;  ///< kList (empty for other kinds)
  const MapType& map() const;    ///< kMap (empty for other kinds)

  /// Default text form, as used in messages: texts as themselves, integers in decimal, floats
  /// in their shortest form (exponent form for very large or small magnitudes, e.g. 3.6e+12),
  /// booleans true/false, the absent value `<nil>`, a time as RFC 3339, lists as [a b], maps as
  /// map[k:v], a reference as & followed by its target's form.
  std::string ToString() const;

  /// Deep equality: same kind, same type name and same contents (times as instants, floats by
  /// value, references by what they refer to).
  friend bool operator==(const Value& a, const Value& b);

  ///@{
  /// Kind groups.
  static bool IsSignedKind(Kind k);
  static bool IsUnsignedKind(Kind k);
  static bool IsFloatKind(Kind k);
  static bool IsNumericKind(Kind k) {
    return IsSignedKind(k) || IsUnsignedKind(k) || IsFloatKind(k);
  }
  ///@}

 private:
  void InitSigned(size_t width, int64_t v);
  void InitUnsigned(size_t width, uint64_t v);
  /// When this value is the only owner of its list, map or referenced value, moves the nested
  /// values that hold more nesting out into `out` (used by the destructor).
  void TakeNested(std::vector<Value>& out);

  /// Contents are never changed once shared; they are mutable only for TakeNested, which runs
  /// when the last owner is going away.
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, float, double,
                               std::complex<double>, std::string, Time, std::shared_ptr<Value>,
                               std::shared_ptr<ListType>, std::shared_ptr<MapType>>;
  Kind kind_ = Kind::kNull;
  Storage data_;
  std::shared_ptr<const std::string> name_;  ///< set only for named types
};

namespace internal {

///@{
/// Helpers of the JSON form below, compiled into the library; they name no JSON type.
[[noreturn]] void ThrowUnsupportedJSON(const std::string& what);
[[noreturn]] void ThrowTooDeepJSON();
/// The double a float kind is written as (a float32 by its own shortest digits); throws for NaN
/// and infinities.
double JSONFloat(const Value& v);
/// Standard base64 with padding.
std::string JSONBase64(std::string_view bytes);
///@}

/// Writes `v` into `j`; `depth` counts the lists, maps and references around `v`.
template <typename J>
void ValueToJSON(J& j, const Value& v, int depth = 0) {
  using Kind = Value::Kind;
  if (depth > kMaxJSONDepth) ThrowTooDeepJSON();
  switch (v.kind()) {
    case Kind::kNull:
      j = nullptr;
      return;
    case Kind::kBool:
      j = v.bool_value();
      return;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      j = v.int_value();
      return;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kUintptr:
      j = v.uint_value();
      return;
    case Kind::kFloat32:
    case Kind::kFloat64: {
      const double d = JSONFloat(v);
      // Integral values within the int64 range are written without a fraction.
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        j = static_cast<int64_t>(d);
      } else {
        j = d;
      }
      return;
    }
    case Kind::kComplex64:
    case Kind::kComplex128:
      ThrowUnsupportedJSON("type: " + std::string(v.type_name()));
    case Kind::kString:
      j = v.string_value();
      return;
    case Kind::kRecord:
      to_json(j, v.time_value());
      return;
    case Kind::kReference:
      if (v.ref() == nullptr) {
        j = nullptr;
      } else {
        J out;
        ValueToJSON(out, *v.ref(), depth + 1);
        j = std::move(out);
      }
      return;
    // Lists and maps are built aside and stored only when complete: `j` may be a JSON value
    // under construction, whose contents would not be released if an element throws.
    case Kind::kList: {
      J out = J::array();
      for (const Value& item : v.list()) {
        J e;
        ValueToJSON(e, item, depth + 1);
        out.push_back(std::move(e));
      }
      j = std::move(out);
      return;
    }
    case Kind::kMap: {
      J out = J::object();
      for (const auto& [k, item] : v.map()) {
        J e;
        ValueToJSON(e, item, depth + 1);
        out[k] = std::move(e);
      }
      j = std::move(out);
      return;
    }
    case Kind::kBytes:
      j = JSONBase64(v.string_value());
      return;
    case Kind::kRawJSON:
      if (v.string_value().empty()) {
        j = nullptr;
      } else {
        // Checked first, so the embedded value keeps the nesting limit of the whole text.
        if (Error err = JSONValidate(v.string_value(), {.max_depth = kMaxJSONDepth - depth})) {
          throw std::invalid_argument("json: invalid raw JSON value: " + err.message());
        }
        j = J::parse(v.string_value());
      }
      return;
  }
}

/// Reads `v` from `j`; `depth` counts the arrays and objects around `j`.
template <typename J>
void ValueFromJSON(const J& j, Value& v, int depth = 0) {
  if (depth > kMaxJSONDepth) ThrowTooDeepJSON();
  switch (j.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      v = Value();
      return;
    case J::value_t::boolean:
      v = Value(j.template get<bool>());
      return;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      v = Value(j.template get<double>());
      return;
    case J::value_t::string:
      v = Value(j.template get<std::string>());
      return;
    case J::value_t::binary:
      v = Value::Bytes(std::string(j.get_binary().begin(), j.get_binary().end()));
      return;
    case J::value_t::array: {
      Value::ListType items;
      items.reserve(j.size());
      for (const auto& e : j) {
        Value item;
        ValueFromJSON(e, item, depth + 1);
        items.push_back(std::move(item));
      }
      v = Value::List(std::move(items));
      return;
    }
    case J::value_t::object: {
      Value::MapType items;
      for (auto it = j.begin(); it != j.end(); ++it) {
        Value item;
        ValueFromJSON(it.value(), item, depth + 1);
        items.insert_or_assign(it.key(), std::move(item));
      }
      v = Value::Map(std::move(items));
      return;
    }
  }
}

}  // namespace internal

///@{
/// JSON form of a dynamic value, for EncodeJSON and DecodeJSON (found by nlohmann's library
/// through ADL), for any nlohmann JSON type (util/jsontype.h).
template <JSONType J>
void to_json(J& j, const Value& v) {
  internal::ValueToJSON(j, v);
}
template <JSONType J>
void from_json(const J& j, Value& v) {
  internal::ValueFromJSON(j, v);
}
///@}

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_VALUE_H_
