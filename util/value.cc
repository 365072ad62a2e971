/*
 * Implements a value whose type is known at run time: a kind tag beside a variant holding the
 * data. Several kinds share one storage type, so the tag alone tells an int8 from an int64 or a
 * string from raw JSON, and the factories set it to match the data they store. Lists, maps and
 * reference targets sit behind shared pointers, which shapes both destruction and equality. An
 * accessor that does not fit the stored type returns a zero, empty or null result instead of
 * failing.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/base64.h"
#include <quarndb/util/json.h>
#include <quarndb/util/value.h>

namespace quarndb::util {
namespace {

using Kind = Value::Kind;

// These names reach callers through type_name() and also take part in equality, so two kinds must
// not share one.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint:
      return "uint";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kUintptr:
      return "uintptr";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kComplex64:
      return "complex64";
    case Kind::kComplex128:
      return "complex128";
    case Kind::kString:
      return "string";
    case Kind::kRecord:
      return "time";
    case Kind::kReference:
      return "*";  // completed by type_name()
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    case Kind::kBytes:
      return "bytes";
    case Kind::kRawJSON:
      return "json";
  }
  return "unknown";
}

// Created on first use and never freed, so references handed out by string_value() stay valid even
// while other static objects are being destroyed.
const std::string& EmptyString() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

// Shortest text of a floating point number, in exponent form when the decimal exponent is
// below -4 or at least 6 (3.6e+12, 1e-05), otherwise plain (100000, 0.25).
template <typename F>
std::string FormatFloat(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus, so it is skipped, while a minus is kept: "e+12"
  // reads as 12 and "e-05" as -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // 100000 has exponent 5 and goes on to the plain form; 1000000 has exponent 6 and stays 1e+06.
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

}  // namespace

namespace internal {

[[noreturn]] void ThrowUnsupportedJSON(const std::string& what) {
  throw std::invalid_argument("json: unsupported " + what);
}

[[noreturn]] void ThrowTooDeepJSON() {
  throw std::invalid_argument("json: value nested deeper than " + std::to_string(kMaxJSONDepth) +
                              " levels");
}

double JSONFloat(const Value& v) {
  double d = v.float_value();
  // JSON has no way to write NaN or infinity, so these throw.
  if (!std::isfinite(d)) ThrowUnsupportedJSON("value: " + FormatFloat(d));
  if (v.kind() == Value::Kind::kFloat32) {
    // Write a float32 by its own shortest digits (0.1f as 0.1, not 0.10000000149011612).
    const std::string text = FormatFloat(static_cast<float>(d));
    // The result is the double nearest to the short text, so a writer that prints shortest digits
    // gives 0.1 again.
    d = std::strtod(text.c_str(), nullptr);
  }
  return d;
}

std::string JSONBase64(std::string_view bytes) { return Base64Encode(bytes); }

}  // namespace internal

// Frees nested values with a work list instead of recursion. Otherwise each level would add a
// destructor call inside the last, and a deep enough value would overflow the stack. Kinds that
// cannot nest return at once.
Value::~Value() {
  if (kind_ != Kind::kList && kind_ != Kind::kMap && kind_ != Kind::kReference) return;
  std::vector<Value> pending;
  TakeNested(pending);
  while (!pending.empty()) {
    // Moved out before the pop, because TakeNested pushes to the same vector and could invalidate
    // a reference into it.
    Value v = std::move(pending.back());
    pending.pop_back();
    v.TakeNested(pending);
    // `v` is released here with nothing nested left in it.
  }
}

// Moves the nested children of this value into `out`, so that releasing the container no longer
// descends into them. A container with another owner is left untouched, since that owner still
// needs its contents. Scalar children stay behind and are freed with the container.
void Value::TakeNested(std::vector<Value>& out) {
  const auto nested = [](const Value& v) {
    return v.kind_ == Kind::kList || v.kind_ == Kind::kMap || v.kind_ == Kind::kReference;
  };
  // use_count() == 1 is stable here: no other owner exists to make a copy.
  if (auto* list = std::get_if<std::shared_ptr<ListType>>(&data_)) {
    if (*list == nullptr || list->use_count() != 1) return;
    for (Value& item : **list) {
      if (nested(item)) out.push_back(std::move(item));
    }
  } else if (auto* map = std::get_if<std::shared_ptr<MapType>>(&data_)) {
    if (*map == nullptr || map->use_count() != 1) return;
    for (auto& entry : **map) {
      if (nested(entry.second)) out.push_back(std::move(entry.second));
    }
  } else if (auto* ref = std::get_if<std::shared_ptr<Value>>(&data_)) {
    // The pointer is null for a value made by Ref(nullptr).
    if (*ref == nullptr || ref->use_count() != 1) return;
    if (nested(**ref)) out.push_back(std::move(**ref));
  }
}

Value::Value(float f) : kind_(Kind::kFloat32), data_(f) {}
Value::Value(double d) : kind_(Kind::kFloat64), data_(d) {}
// Widened to double so that both complex kinds use one storage type; the kind still records the
// original width.
Value::Value(std::complex<float> c)
    : kind_(Kind::kComplex64), data_(std::complex<double>(c.real(), c.imag())) {}
Value::Value(std::complex<double> c) : kind_(Kind::kComplex128), data_(c) {}
// Building a std::string from a null pointer is undefined, so null becomes an empty string.
Value::Value(const char* s) : kind_(Kind::kString), data_(std::string(s == nullptr ? "" : s)) {}
Value::Value(std::string s) : kind_(Kind::kString), data_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::kString), data_(std::string(s)) {}
Value::Value(Time t) : kind_(Kind::kRecord), data_(t) {}

// `width` is in bytes, and anything other than 1, 2 or 4 counts as 64-bit. The number is stored as
// int64_t whatever the width, so int_value() has one type to look for.
void Value::InitSigned(size_t width, int64_t v) {
  kind_ = width == 1   ? Kind::kInt8
          : width == 2 ? Kind::kInt16
          : width == 4 ? Kind::kInt32
                       : Kind::kInt64;
  data_ = v;
}

void Value::InitUnsigned(size_t width, uint64_t v) {
  kind_ = width == 1   ? Kind::kUint8
          : width == 2 ? Kind::kUint16
          : width == 4 ? Kind::kUint32
                       : Kind::kUint64;
  data_ = v;
}

// Builds a 64-bit value and then relabels it. The number is the same, but int and int64 remain
// different types for type_name() and ==.
Value Value::Int(int64_t v) {
  Value r(v);
  r.kind_ = Kind::kInt;
  return r;
}

Value Value::Uint(uint64_t v) {
  Value r(v);
  r.kind_ = Kind::kUint;
  return r;
}

Value Value::Uintptr(uint64_t v) {
  Value r(v);
  r.kind_ = Kind::kUintptr;
  return r;
}

Value Value::Duration(int64_t ns) { return Named("duration", Value(ns)); }

Value Value::Named(std::string name, Value base) {
  // A null value cannot carry a name and comes back unchanged. On other values the name replaces
  // the type name, so Duration(5) is not equal to a plain int64 of 5.
  if (base.is_null()) return base;
  base.name_ = std::make_shared<const std::string>(std::move(name));
  return base;
}

Value Value::Ref(Value target) {
  Value r;
  r.kind_ = Kind::kReference;
  r.data_ = std::make_shared<Value>(std::move(target));
  return r;
}

// A reference to nothing, which is not the same as a null value: the kind is still kReference, and
// ref() returns null.
Value Value::Ref(std::nullptr_t) {
  Value r;
  r.kind_ = Kind::kReference;
  r.data_ = std::shared_ptr<Value>();
  return r;
}

Value Value::List(ListType items) {
  Value r;
  r.kind_ = Kind::kList;
  r.data_ = std::make_shared<ListType>(std::move(items));
  return r;
}

Value Value::Map(MapType items) {
  Value r;
  r.kind_ = Kind::kMap;
  r.data_ = std::make_shared<MapType>(std::move(items));
  return r;
}

Value Value::Bytes(std::string bytes) {
  Value r(std::move(bytes));
  r.kind_ = Kind::kBytes;
  return r;
}

Value Value::RawJSON(std::string json) {
  Value r(std::move(json));
  r.kind_ = Kind::kRawJSON;
  return r;
}

// A given name wins over the kind. Each level of reference adds a star, so Ref(Ref(Int(1))) is
// "**int", and Ref(nullptr) is "*nil".
std::string Value::type_name() const {
  if (name_) return *name_;
  if (kind_ != Kind::kReference) return std::string(KindName(kind_));
  const Value* target = ref();
  return "*" + (target ? target->type_name() : std::string("nil"));
}

bool Value::bool_value() const {
  const bool* b = std::get_if<bool>(&data_);
  return b != nullptr && *b;
}

// Nothing is converted between signed and unsigned: a value holding a uint64_t gives 0 here and
// must be read with uint_value().
int64_t Value::int_value() const {
  const int64_t* i = std::get_if<int64_t>(&data_);
  return i ? *i : 0;
}

uint64_t Value::uint_value() const {
  const uint64_t* u = std::get_if<uint64_t>(&data_);
  return u ? *u : 0;
}

double Value::float_value() const {
  if (const float* f = std::get_if<float>(&data_)) return *f;
  if (const double* d = std::get_if<double>(&data_)) return *d;
  return 0;
}

std::complex<double> Value::complex_value() const {
  const auto* c = std::get_if<std::complex<double>>(&data_);
  return c ? *c : std::complex<double>();
}

// The reference points into this value, so it must not be used after the value is changed or
// destroyed.
const std::string& Value::string_value() const {
  const std::string* s = std::get_if<std::string>(&data_);
  return s ? *s : EmptyString();
}

Time Value::time_value() const {
  const Time* t = std::get_if<Time>(&data_);
  return t ? *t : Time();
}

// Null has two meanings here, a value that is no reference and a reference to nothing; kind()
// tells them apart.
const Value* Value::ref() const {
  const auto* p = std::get_if<std::shared_ptr<Value>>(&data_);
  return p ? p->get() : nullptr;
}

// Other kinds share one empty list that is never freed, so the returned reference is valid in
// either case.
const Value::ListType& Value::list() const {
  static const ListType* const kEmpty = new ListType();
  const auto* p = std::get_if<std::shared_ptr<ListType>>(&data_);
  return p && *p ? **p : *kEmpty;
}

const Value::MapType& Value::map() const {
  static const MapType* const kEmpty = new MapType();
  const auto* p = std::get_if<std::shared_ptr<MapType>>(&data_);
  return p && *p ? **p : *kEmpty;
}

// These range tests depend on the order of the enumerators: a kind added between the two ends
// would count as an integer.
bool Value::IsSignedKind(Kind k) { return k >= Kind::kInt && k <= Kind::kInt64; }
bool Value::IsUnsignedKind(Kind k) { return k >= Kind::kUint && k <= Kind::kUintptr; }
bool Value::IsFloatKind(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

// Strings appear without quotes, so the text cannot be parsed back: a list of "a b" and a list of
// "a" and "b" both give [a b].
std::string Value::ToString() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return bool_value() ? "true" : "false";
    case Kind::kFloat32:
      return FormatFloat(static_cast<float>(float_value()));
    case Kind::kFloat64:
      return FormatFloat(float_value());
    case Kind::kComplex64:
    case Kind::kComplex128: {
      const std::complex<double> c = complex_value();
      std::string im = FormatFloat(c.imag());
      // Supplies the sign that joins the two parts, as in (1+2i). Negative and infinite parts
      // bring their own.
      if (im[0] != '-' && im[0] != '+') im = "+" + im;
      return "(" + FormatFloat(c.real()) + im + "i)";
    }
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kRawJSON:
      return string_value();
    case Kind::kRecord:
      return time_value().FormatRFC3339();
    case Kind::kReference:
      return ref() ? "&" + ref()->ToString() : "<nil>";
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list().size(); ++i) {
        if (i > 0) out += ' ';
        out += list()[i].ToString();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : map()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + item.ToString();
      }
      return out + "]";
    }
    default:
      break;
  }
  // The kinds that reach this point are the integers, signed or unsigned.
  if (IsSignedKind(kind_)) return std::to_string(int_value());
  return std::to_string(uint_value());
}

bool operator==(const Value& a, const Value& b) {
  // Equality is strict about type: Int(1) differs from an int64 of 1, and a named value from an
  // unnamed one with the same data.
  if (a.kind_ != b.kind_ || a.type_name() != b.type_name()) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kReference:
      // Ref(nullptr) and a reference to a null value are both named "*nil", so they pass the type
      // check and are told apart here.
      if (a.ref() == nullptr || b.ref() == nullptr) return a.ref() == b.ref();
      return *a.ref() == *b.ref();
    case Kind::kList:
      // Compares item by item; comparing the variants would compare the shared pointers and call
      // equal lists different.
      return a.list() == b.list();
    case Kind::kMap:
      return a.map() == b.map();
    case Kind::kRecord:
      return a.time_value() == b.time_value();
    case Kind::kFloat32:
    case Kind::kFloat64:
      // NaN is unequal to itself, so a list containing NaN does not equal its own copy.
      return a.float_value() == b.float_value();
    default:
      // The remaining kinds keep their data in the variant itself, so comparing the variants
      // compares the contents.
      return a.data_ == b.data_;
  }
}

}  // namespace quarndb::util
