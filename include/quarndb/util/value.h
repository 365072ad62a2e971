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

#include <complex>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
  Value(bool b);            ///< NOLINT(google-explicit-constructor)
  ///@}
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
  Value(const char* s);           ///< NOLINT(google-explicit-constructor)
  Value(std::string s);           ///< NOLINT(google-explicit-constructor)
  Value(std::string_view s);      ///< NOLINT(google-explicit-constructor)
  Value(Time t);                  ///< NOLINT(google-explicit-constructor)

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

///@{
/// JSON form of a dynamic value, for EncodeJSON and DecodeJSON (found by nlohmann::json through
/// ADL).
void to_json(nlohmann::json& j, const Value& v);
void to_json(nlohmann::ordered_json& j, const Value& v);
void from_json(const nlohmann::json& j, Value& v);
void from_json(const nlohmann::ordered_json& j, Value& v);
///@}

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_VALUE_H_
