/*
 * Turns the text given to --where into the conditions of a query, in two passes over the same
 * text. ParseWhere first parses it and hands the objects one by one to CheckCondition, which
 * answers with a reason for refusal or an empty text; the first reason found becomes the error.
 * Once the checks have passed, the original text, not the parsed value, goes to
 * cond::ConditionsFromJSON, which builds the result.
 */
#include "cli/where.h"

#include <re2/re2.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include <quarndb/util/json.h>

namespace quarndb::cli {

const char kWhereHelp[] =
    "Conditions (--where): one JSON object, or an array of them, each\n"
    "  {\"fld\":FIELD,\"op\":OPERATOR,\"val\":VALUE} (FIELD a dotted path; \"val2\" only for "
    "$between):\n"
    "  $eq       equal; on an array, any element  "
    "{\"fld\":\"state\",\"op\":\"$eq\",\"val\":\"done\"}\n"
    "  $neq      not equal                        "
    "{\"fld\":\"state\",\"op\":\"$neq\",\"val\":\"done\"}\n"
    "  $gt       greater than                     {\"fld\":\"bytes\",\"op\":\"$gt\",\"val\":0}\n"
    "  $gte      greater than or equal            "
    "{\"fld\":\"bytes\",\"op\":\"$gte\",\"val\":1024}\n"
    "  $lt       less than                        "
    "{\"fld\":\"_id\",\"op\":\"$lt\",\"val\":\"job-002\"}\n"
    "  $lte      less than or equal               {\"fld\":\"bytes\",\"op\":\"$lte\",\"val\":0}\n"
    "  $between  val <= x <= val2                 "
    "{\"fld\":\"bytes\",\"op\":\"$between\",\"val\":1,\"val2\":2000000}\n"
    "  $regex    RE2 search in a text             "
    "{\"fld\":\"kind\",\"op\":\"$regex\",\"val\":\"^rep\"}\n"
    "  $wcard    * and ? cover the whole text     "
    "{\"fld\":\"_id\",\"op\":\"$wcard\",\"val\":\"job-*\"}\n"
    "Texts, numbers and RFC 3339 times compare with $gt..$between; $eq with no val (or null)\n"
    "matches a field that is null or missing. Example:\n"
    "  quarndb find OrbSync Jobs --where '{\"fld\":\"state\",\"op\":\"$neq\",\"val\":\"done\"}'\n";

namespace {

// One table serves both the test for a known operator and the list in the messages, so the two
// cannot disagree. Its order is the order the user reads.
constexpr std::array<std::string_view, 9> kWhereOps = {
    cond::kOpEq,  cond::kOpNeq,     cond::kOpGt,    cond::kOpGte,  cond::kOpLt,
    cond::kOpLte, cond::kOpBetween, cond::kOpRegex, cond::kOpWcard};

std::string OperatorList() {
  std::string out;
  for (std::string_view op : kWhereOps) {
    if (!out.empty()) out += ", ";
    out += op;
  }
  return out;
}

// A text or a number: what an ordering operator compares.
bool IsOrdered(const nlohmann::json& v) { return v.is_string() || v.is_number(); }

// Why condition `c` can never do what it says, or the empty text.
std::string CheckCondition(const nlohmann::json& c) {
  if (!c.is_object()) return "not a JSON object {\"fld\":..,\"op\":..,\"val\":..}";
  // Unknown keys are looked for before missing ones: with "field" written for "fld", the message
  // names the misspelt key instead of saying that "fld" is missing.
  for (const auto& [key, value] : c.items()) {
    if (key != "fld" && key != "op" && key != "val" && key != "val2") {
      return "unknown key \"" + key + "\" (the keys are fld, op, val and val2)";
    }
  }
  if (!c.contains("fld")) return "\"fld\" is missing (the field to test)";
  // `c` is const, and operator[] on a const object is undefined for an absent key, so a lookup
  // must come after a contains() test.
  if (!c["fld"].is_string() || c["fld"].get_ref<const std::string&>().empty()) {
    return "\"fld\" must be a non-empty text (a field name or a dotted path)";
  }
  if (!c.contains("op")) return "\"op\" is missing (one of " + OperatorList() + ")";
  if (!c["op"].is_string()) return "\"op\" must be a text (one of " + OperatorList() + ")";
  const std::string& op = c["op"].get_ref<const std::string&>();
  bool known = false;
  for (std::string_view k : kWhereOps) known = known || op == k;
  if (!known) return "unknown operator \"" + op + "\" (one of " + OperatorList() + ")";

  const nlohmann::json null;
  // An absent "val" counts as null, which $eq and $neq accept and the other operators refuse
  // further down. Both arms are const lvalues, so the reference binds without a copy, and `null`
  // must live as long as `val`.
  const nlohmann::json& val = c.contains("val") ? c["val"] : null;
  if (val.is_array() || val.is_object()) {
    return "\"val\" must be a text, a number, a boolean or null, not a JSON " +
           std::string(val.is_array() ? "array" : "object");
  }
  if (op == cond::kOpBetween) {
    if (!IsOrdered(val) || !c.contains("val2") || !IsOrdered(c["val2"])) {
      return "$between needs \"val\" and \"val2\", two texts or two numbers (the bounds)";
    }
    // Both bounds are texts or numbers by now, so is_string() alone settles their kind: 1 and "9"
    // differ and are refused, 1 and 2.5 pass.
    if (val.is_string() != c["val2"].is_string()) {
      return "$between needs \"val\" and \"val2\" of one kind, two texts or two numbers";
    }
    return "";
  }
  // $between has returned by now, so a "val2" found here is surplus; it is refused even when its
  // value is null.
  if (c.contains("val2")) return "\"val2\" is used by $between only, not by " + op;
  if (op == cond::kOpEq || op == cond::kOpNeq) return "";
  if (op == cond::kOpRegex || op == cond::kOpWcard) {
    if (!val.is_string()) return op + " needs a text in \"val\" (the pattern)";
    if (op == cond::kOpRegex) {
      // The server's engine: a pattern it cannot compile would match nothing.
      RE2 re(val.get_ref<const std::string&>(), RE2::Quiet);
      // RE2::Quiet keeps the library from logging the failure itself; the reason travels only in
      // the returned text.
      if (!re.ok()) return "invalid regular expression: " + re.error();
    }
    return "";
  }
  if (!IsOrdered(val)) return op + " needs a text or a number in \"val\"";
  return "";
}

}  // namespace

util::Result<std::vector<std::shared_ptr<cond::Condition>>> ParseWhere(std::string_view json) {
  if (util::Error err = util::JSONValidate(json)) return err;
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return util::Error::New("not valid JSON");
  // A lone object becomes an array of one, so the loop below has a single form to handle and its
  // errors say "condition 1". An empty array passes with nothing to check.
  if (parsed.is_object()) parsed = nlohmann::json::array({parsed});
  if (!parsed.is_array()) {
    return util::Error::New("expected a condition object or an array of them");
  }
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (std::string why = CheckCondition(parsed[i]); !why.empty()) {
      return util::Error::New("condition " + std::to_string(i + 1) + ": " + why);
    }
  }
  // The text as given goes on, so every value reaches the server as it was written.
  std::string text(json);
  // The text has parsed, so it holds a non-blank character and the search cannot return npos. A
  // lone object gets its brackets here as well, after any leading blanks are skipped for the test.
  if (text[text.find_first_not_of(" \t\r\n")] == '{') text = "[" + text + "]";
  return cond::ConditionsFromJSON(text);
}

}  // namespace quarndb::cli
