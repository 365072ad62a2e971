/// @file
/// Query conditions: a test on one field of a JSON document (a dotted path, an operator and one
/// or two values), and Match, which applies it to a document's raw JSON text.
///
/// Conditions are shared as std::shared_ptr<Condition>; an absent condition is a null pointer.
/// They travel as JSON: each condition is an object {"fld":...,"op":...,"val":...[,"val2":...]}
/// and a list of conditions an array of them (ConditionsToJSON / ConditionsFromJSON).
///
/// @code{.cpp}
///   auto c = cond::Cond("age", cond::kOpBetween, 18, 65);
///   bool ok = c->Match(R"({"age":30})");  // true
/// @endcode
///
/// Thread-safety: Match, DetermineCompareAs and the accessors only read the condition and may run
/// on any number of threads at once. WithAutoTimeDetection and assignments to the fields of a
/// ConditionObj need the condition to themselves.
#ifndef QUARNDB_COND_CONDITIONS_H_
#define QUARNDB_COND_CONDITIONS_H_

#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarndb/util/jsontype.h>
#include <quarndb/util/result.h>
#include <quarndb/util/time.h>
#include <quarndb/util/value.h>

namespace re2 {
class RE2;
}  // namespace re2

namespace quarndb::cond {

///@{
/// The text naming a test. Exactly the nine operators below match anything; any other text is
/// accepted when a condition is built but never matches.
using Operator = std::string;
inline constexpr std::string_view kOpEq = "$eq";            // equal
inline constexpr std::string_view kOpNeq = "$neq";          // not equal
inline constexpr std::string_view kOpGt = "$gt";            // greater than
inline constexpr std::string_view kOpGte = "$gte";          // greater than or equal
inline constexpr std::string_view kOpLt = "$lt";            // less than
inline constexpr std::string_view kOpLte = "$lte";          // less than or equal
inline constexpr std::string_view kOpBetween = "$between";  // between Val and Val2
inline constexpr std::string_view kOpRegex = "$regex";      // RE2 search, texts only
inline constexpr std::string_view kOpWcard = "$wcard";      // wildcard match, texts only
///@}

/// The type name an Operator carries when it is itself used as a dynamic value: of text kind,
/// but not a plain text.
inline constexpr std::string_view kOperatorTypeName = "cond.Operator";

/// The kind of comparison, chosen from the kind of Val (DetermineCompareAs).
enum CompareAs : int {
  AsString = 0,  ///< Val is of text kind
  AsNumber = 1,  ///< Val is of a numeric kind (also behind one reference)
  AsTime = 2,    ///< Val is a point in time
  AsBool = 3,    ///< Val is of boolean kind
  AsNil = 4,     ///< Val is absent
};

///@{
/// The latest instant the time representation holds (INT64_MAX seconds after the start of year
/// 1, plus 999999999 ns), and the instant as far before the Unix epoch as MaxTime lies after it.
/// Both in the local time zone at program start. Nothing in the library uses them.
extern const util::Time MaxTime;
extern const util::Time MinTime;
///@}

/// The interface of a condition. ConditionObj is the only implementation.
class Condition {
 public:
  virtual ~Condition() = default;

  /// The kind of comparison for Val: AsNil when absent, AsBool for boolean kind, AsTime for a
  /// point in time, AsString for text kind (named text types included), AsNumber when
  /// util::CanBeFloat(Val). Error "cannot determine compareAs type/kind" otherwise (lists,
  /// maps, complex numbers, a reference to a text, ...).
  [[nodiscard]] virtual util::Result<CompareAs> DetermineCompareAs() const = 0;
  /// The path of the tested value.
  virtual std::string GetField() const = 0;
  /// The operator.
  virtual Operator GetOp() const = 0;
  /// Whether the JSON document `raw` meets the condition. Never an error: an unknown operator,
  /// an operator that does not apply to the kind of comparison, a value of an unsupported kind,
  /// a Val2 of the wrong type, a field that is not a point in time where one is needed, and a
  /// regular expression that does not compile all give false. The field is read anew from
  /// `raw` at every call; the elements of an array field are each read once, so a call takes
  /// time linear in the size of `raw`.
  virtual bool Match(std::string_view raw) const = 0;
  /// Val2 when it holds a point in time; otherwise the zero time.
  virtual util::Time SubValAsDate() const = 0;
  /// Val2 itself.
  virtual util::Value SubValAsInterface() const = 0;
  /// util::AsFloat64(Val2); 0 when that fails or Val2 is absent.
  virtual double SubValAsNumber() const = 0;
  /// Val2 when it holds a plain text; otherwise the empty text.
  virtual std::string SubValAsString() const = 0;
  /// Val when it holds a plain boolean. Error "cannot convert condition value to bool"
  /// otherwise (the value is then taken as false).
  [[nodiscard]] virtual util::Result<bool> ValAsBool() const = 0;
  /// Val when it holds a point in time; otherwise the zero time.
  virtual util::Time ValAsDate() const = 0;
  /// Val itself.
  virtual util::Value ValAsInterface() const = 0;
  /// util::AsFloat64(Val); 0 when that fails or Val is absent.
  virtual double ValAsNumber() const = 0;
  /// Val when it holds a plain text; otherwise the empty text.
  virtual std::string ValAsString() const = 0;
};

/// The condition record. JSON form: "fld", "op", "val" (always written, null when absent), then
/// "val2" (left out only when Val2 is absent; a present zero, false or empty text is written).
/// Decoded from JSON, Val and Val2 hold texts, float64 numbers, booleans, absent values (null),
/// lists or maps; a missing "val"/"val2" is absent.
///
/// Match, by kind of comparison (s, n, t, b: the field as text, number, time, truth value):
/// @verbatim
///   $eq       s == Val (or an element of an array field whose text form is Val); n == Val (or
///             an element's number value); same instant; b == Val; AsNil: the field is null
///   $neq      s != Val; n != Val; not the same instant; b != Val; AsNil: always (field present)
///   $gt $gte $lt $lte   texts byte by byte, numbers as float64, times as instants
///   $between  Val <= s <= Val2, Val <= n <= Val2 (bounds included); Val < t < Val2 (excluded).
///             An absent Val2 is the empty text, 0, or the zero time.
///   $regex    RE2 expression Val found anywhere in s
///   $wcard    util::MatchWildcard(Val, s)
/// @endverbatim
/// A missing field matches only "$eq" with an absent Val. Booleans: the field is true for JSON
/// true, a non-zero number, or a string that is 1, t or true in any case.
class ConditionObj : public Condition {
 public:
  ConditionObj() = default;
  /// A condition on `field` with operator `op` and its values (absent by default).
  ConditionObj(std::string field, Operator op, util::Value val = {}, util::Value val2 = {})
      : Field(std::move(field)), Op(std::move(op)), Val(std::move(val)), Val2(std::move(val2)) {}

  std::string Field;  ///< path of the tested value in the document's JSON
  Operator Op;        ///< the test
  util::Value Val;    ///< the value tested against; absent for none
  util::Value Val2;   ///< the upper bound of "$between"; absent for none

  util::Result<CompareAs> DetermineCompareAs() const override;
  std::string GetField() const override { return Field; }
  Operator GetOp() const override { return Op; }
  bool Match(std::string_view raw) const override;
  util::Time SubValAsDate() const override;
  util::Value SubValAsInterface() const override { return Val2; }
  double SubValAsNumber() const override;
  std::string SubValAsString() const override;
  util::Result<bool> ValAsBool() const override;
  util::Time ValAsDate() const override;
  util::Value ValAsInterface() const override { return Val; }
  double ValAsNumber() const override;
  std::string ValAsString() const override;

  /// Replaces Val, and then Val2, by the point in time it names when it is a plain text in RFC
  /// 3339 form (2023-12-18T14:06:05Z, with optional fraction and Z or +hh:mm); leaves every
  /// other value alone ("2023-12-18" stays a text). Returns this condition.
  ConditionObj& WithAutoTimeDetection();

  /// The compiled form of the "$regex" expression `pattern` (Val's text), made at the first
  /// match and reused for every later document while Val stays the same.
  std::shared_ptr<const re2::RE2> Regex(const std::string& pattern) const;

 private:
  /// Holds the last compiled expression. Copies of a condition start with an empty cache.
  struct RegexCache {
    RegexCache() = default;
    RegexCache(const RegexCache&) {}
    RegexCache& operator=(const RegexCache&) {
      std::scoped_lock lock(mu);
      re.reset();
      pattern.clear();
      return *this;
    }
    std::mutex mu;                       ///< guards re and pattern
    std::shared_ptr<const re2::RE2> re;  ///< GUARDED_BY(mu); compiled from pattern
    std::string pattern;                 ///< GUARDED_BY(mu)
  };
  mutable RegexCache regex_;
};

///@{
/// A new condition on `field` with operator `op`. No values leave Val and Val2 absent; one sets
/// Val; two or more set Val and Val2 from the first two (the rest are ignored). Each value is
/// converted to util::Value, keeping its C++ width (an int is an int32).
std::shared_ptr<ConditionObj> CondFromValues(std::string field, Operator op,
                                             std::span<const util::Value> vals);
template <typename... Vals>
std::shared_ptr<ConditionObj> Cond(std::string field, std::string_view op, Vals&&... vals) {
  const util::Value values[] = {util::Value(), util::Value(std::forward<Vals>(vals))...};
  return CondFromValues(std::move(field), Operator(op),
                        std::span<const util::Value>(values).subspan(1));
}
///@}

///@{
/// JSON form of conditions (for EncodeJSON / DecodeJSON). A null pointer is written as null and
/// JSON null decodes into a null pointer. Decoding a shared_ptr<Condition> makes a ConditionObj.
/// Errors (thrown, reported by DecodeJSON): a condition that is not an object or null; "fld" or
/// "op" present but not a string.
/// Written for any nlohmann JSON type (util/jsontype.h).
template <util::JSONType J>
void to_json(J& j, const ConditionObj& c) {
  // Built aside and stored when complete, so a value that cannot be encoded leaves `j` (which
  // may be under construction) untouched.
  J out = J::object();
  out["fld"] = c.Field;
  out["op"] = c.Op;
  util::to_json(out["val"], c.Val);
  if (!c.Val2.is_null()) util::to_json(out["val2"], c.Val2);
  j = std::move(out);
}
template <util::JSONType J>
void from_json(const J& j, ConditionObj& c) {
  if (!j.is_object()) {
    throw J::type_error::create(
        302, "a condition must be a JSON object, not " + std::string(j.type_name()), &j);
  }
  c = ConditionObj();
  if (auto it = j.find("fld"); it != j.end() && !it->is_null()) it->get_to(c.Field);
  if (auto it = j.find("op"); it != j.end() && !it->is_null()) it->get_to(c.Op);
  if (auto it = j.find("val"); it != j.end()) util::from_json(*it, c.Val);
  if (auto it = j.find("val2"); it != j.end()) util::from_json(*it, c.Val2);
}
template <util::JSONType J>
void to_json(J& j, const std::shared_ptr<ConditionObj>& c) {
  if (c == nullptr) {
    j = nullptr;
  } else {
    to_json(j, *c);
  }
}
template <util::JSONType J>
void from_json(const J& j, std::shared_ptr<ConditionObj>& c) {
  if (j.is_null()) {
    c = nullptr;
    return;
  }
  auto obj = std::make_shared<ConditionObj>();
  from_json(j, *obj);
  c = std::move(obj);
}
template <util::JSONType J>
void to_json(J& j, const std::shared_ptr<Condition>& c) {
  if (c == nullptr) {
    j = nullptr;
    return;
  }
  // Written through the interface, so any implementation has the same JSON form.
  to_json(j, ConditionObj(c->GetField(), c->GetOp(), c->ValAsInterface(), c->SubValAsInterface()));
}
template <util::JSONType J>
void from_json(const J& j, std::shared_ptr<Condition>& c) {
  std::shared_ptr<ConditionObj> obj;
  from_json(j, obj);
  c = std::move(obj);
}
///@}

/// The JSON array of `conds` in order, as a client sends it: [{"fld":..,"op":..,"val":..},..].
/// Absent conditions are written as null. Errors: the encoder's (a value with no JSON form,
/// such as a complex number or a time outside years 0..9999).
[[nodiscard]] util::Result<std::string> ConditionsToJSON(
    std::span<const std::shared_ptr<Condition>> conds);

/// Decodes a JSON array of conditions (or null, which gives an empty list), as a server
/// receives it. When `detectTimes` is true each condition gets WithAutoTimeDetection, so points
/// in time that travelled as RFC 3339 texts compare as times again. An element that is JSON null
/// becomes an absent (null) condition: callers must skip null entries before calling Match.
/// Errors: text that is not one JSON value, not an array, or holds a malformed condition.
[[nodiscard]] util::Result<std::vector<std::shared_ptr<Condition>>> ConditionsFromJSON(
    std::string_view json, bool detectTimes = true);

}  // namespace quarndb::cond

#endif  // QUARNDB_COND_CONDITIONS_H_
