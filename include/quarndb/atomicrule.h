/// @file
/// Atomic rules: one change to one field of a JSON document, either writing a value at a path
/// (ModSet) or adding to the number or point in time found there (ModAdd). Rule sets carry them
/// to the server as a JSON array of {"fld":...,"op":...,"val":...}; whoever applies them decodes
/// that array back into rules and calls Apply on the document's JSON, one rule after another.
///
/// Apply works on the raw text: it reads one value through the path reader and writes one value
/// through the path writer, never decoding the document as a whole.
///
/// Thread-safety: Apply and the accessors only read the rule and may run on any number of
/// threads at once; WithAutoTimeDetection changes the rule and needs it to itself.
#ifndef QUARNDB_QUARNDB_ATOMICRULE_H_
#define QUARNDB_QUARNDB_ATOMICRULE_H_

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarndb/atom/modifier.h>
#include <quarndb/util/jsontype.h>
#include <quarndb/util/result.h>
#include <quarndb/util/value.h>

namespace quarndb {

/// The interface of a rule. atomicRule is the only implementation.
class AtomicRule {
 public:
  virtual ~AtomicRule() = default;

  /// The document JSON `raw` with the rule applied; see atomicRule for the details. Returns
  /// `raw` itself where nothing changes.
  [[nodiscard]] virtual util::Result<std::string> Apply(std::string_view raw) const = 0;
  /// The path of the field.
  virtual std::string GetField() const = 0;
  /// The change.
  virtual atom::Modifier GetOp() const = 0;
  /// The operand.
  virtual util::Value GetVal() const = 0;
};

/// The rule record.
///
/// Apply, by Op:
/// @verbatim
///   ModSet  writes Val at Field, replacing the value there or adding the member (missing
///           intermediate members become objects). Val is written as: a text or a byte string
///           as a JSON string; a boolean as true/false; an integer in decimal; a floating point
///           number in plain decimal notation with the fewest digits that read back the same
///           (1e21 -> 1000000000000000000000; NaN and infinities are rejected by the writer); a
///           point in time as its RFC 3339 text; the absent value as null; anything else as its
///           JSON encoding (an encoder error is returned).
///   ModAdd  needs a value at Field ("field [<Field>] not found in JSON" otherwise).
///           - On a JSON number, by the exact type of Val: a signed integer (word size, 8, 16,
///             32 or 64 bits) is added in wrapping 64-bit arithmetic to the field's integer
///             value and the sum written in decimal; a float32/float64 is added to the field's
///             value as a double and the sum written as a floating point number (above).
///             Anything else (unsigned integers, named types such as durations, texts, ...)
///             changes nothing and is no error.
///             The field's integer value is its number with the fraction dropped; beyond
///             2^53 - 1 in magnitude, where a double no longer holds every integer, its raw
///             text is read as a decimal integer when it is one. A field whose value lies
///             outside the signed 64-bit range saturates at the nearest end of that range
///             (1e300 and 99999999999999999999 count as 9223372036854775807, -1e300 as
///             -9223372036854775808) before the addition.
///           - Elsewhere the field must hold an RFC 3339 text and Val a duration in nanoseconds
///             (anything util::AsInt64 converts). The sum keeps the field's zone. Errors:
///             "value [<Val>] could not be converted to time.Duration: [<AsInt64 error>]" and
///             "field's original value [<string value>] could not be converted to time.Time:
///             [<time reader error>]" (the string value is empty for a field that is no string).
///   other   changes nothing.
/// @endverbatim
/// The errors of the path writer are returned unchanged. On any error no JSON is returned.
///
/// JSON form: {"fld":Field,"op":Op,"val":Val}, "val" always written (null when absent). Decoded
/// from JSON, Val holds a text, a float64 number, a boolean, the absent value, a list or a map;
/// a point in time arrives as a text until WithAutoTimeDetection turns it back.
class atomicRule final : public AtomicRule {
 public:
  atomicRule() = default;
  /// A rule that applies `op` with `val` at `field`.
  atomicRule(std::string field, atom::Modifier op, util::Value val)
      : Field(std::move(field)), Op(op), Val(std::move(val)) {}

  std::string Field;                 ///< path of the field in the document's JSON
  atom::Modifier Op = atom::ModSet;  ///< the change
  util::Value Val;                   ///< the operand; absent for none

  util::Result<std::string> Apply(std::string_view raw) const override;
  std::string GetField() const override { return Field; }
  atom::Modifier GetOp() const override { return Op; }
  util::Value GetVal() const override { return Val; }

  /// Replaces Val by the point in time it names when it is a plain text in RFC 3339 form
  /// (2024-01-01T00:00:00Z, with an optional fraction and Z or a signed hh:mm offset); leaves
  /// every other value alone ("2024-01-01" stays a text). Returns this rule.
  atomicRule& WithAutoTimeDetection();
};

/// A new rule with Field = `field`, Op = `op`, Val = `val`, unchanged.
std::shared_ptr<atomicRule> NewAtomicRule(std::string field, atom::Modifier op, util::Value val);

/// The document JSON `raw` with `rules` applied in order: the result of calling Apply with each
/// rule on what the one before gave, and the first error any of them gives. Several rules work
/// on one working copy of the document, split only where their paths go, rather than on a copy
/// per rule, so the time is linear in the size of the document and of the rules; a single rule
/// is applied as Apply does, in one walk over the text and one copy of it. `check`, when
/// given, is called before each rule; an error it returns stops the work and is returned
/// unchanged (a deadline passed, a call cancelled). Returns `raw` itself where nothing changes.
[[nodiscard]] util::Result<std::string> ApplyAtomicRules(
    std::string_view raw, std::span<const std::shared_ptr<atomicRule>> rules,
    const std::function<util::Error()>& check = {});

///@{
/// JSON form of rules (for EncodeJSON / DecodeJSON). A rule held through the interface is
/// written from its accessors, so any implementation has the same form; a null pointer is
/// written as null. Decoding errors (thrown, reported by DecodeJSON): a rule that is not an
/// object, a "fld" that is not a string, an "op" that is not an integer of the int range.
/// Written for any nlohmann JSON type (util/jsontype.h).
template <util::JSONType J>
void to_json(J& j, const atomicRule& r) {
  // Built aside and stored when complete, so a value that cannot be encoded leaves `j` (which
  // may be under construction) untouched.
  J out = J::object();
  out["fld"] = r.Field;
  out["op"] = static_cast<int>(r.Op);
  util::to_json(out["val"], r.Val);
  j = std::move(out);
}
template <util::JSONType J>
void from_json(const J& j, atomicRule& r) {
  if (!j.is_object()) {
    throw J::type_error::create(
        302, "an atomic rule must be a JSON object, not " + std::string(j.type_name()), &j);
  }
  atomicRule out;
  if (auto it = j.find("fld"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      throw J::type_error::create(
          302, "\"fld\" of an atomic rule must be a string, not " + std::string(it->type_name()),
          &j);
    }
    it->get_to(out.Field);
  }
  if (auto it = j.find("op"); it != j.end() && !it->is_null()) {
    // A number of the int range without a fraction; 1.0 is read as 1.
    double op = 0.5;
    if (it->is_number_integer() || it->is_number_float()) op = it->template get<double>();
    if (op != std::trunc(op) || op < std::numeric_limits<int>::min() ||
        op > std::numeric_limits<int>::max()) {
      throw J::type_error::create(
          302, "\"op\" of an atomic rule must be an integer, not " + it->dump(), &j);
    }
    out.Op = static_cast<atom::Modifier>(static_cast<int>(op));
  }
  if (auto it = j.find("val"); it != j.end()) util::from_json(*it, out.Val);
  r = std::move(out);
}
template <util::JSONType J>
void to_json(J& j, const std::shared_ptr<AtomicRule>& r) {
  if (r == nullptr) {
    j = nullptr;
    return;
  }
  to_json(j, atomicRule(r->GetField(), r->GetOp(), r->GetVal()));
}
///@}

/// The rules as a JSON array in order; "[]" for none. Errors: the encoder's (a value with no
/// JSON form, such as a complex number, NaN or a time outside years 0..9999).
[[nodiscard]] util::Result<std::string> AtomicRulesToJSON(
    std::span<const std::shared_ptr<AtomicRule>> rules);

/// Decodes a JSON array of rules (null reads as no rules). When `detectTimes` is set, each
/// rule's WithAutoTimeDetection runs. Errors: the decoder's, and "quarndb: atomic rule <n> is
/// null" for a null element.
[[nodiscard]] util::Result<std::vector<std::shared_ptr<atomicRule>>> AtomicRulesFromJSON(
    std::string_view json, bool detectTimes = false);

}  // namespace quarndb

#endif  // QUARNDB_QUARNDB_ATOMICRULE_H_
