/*
 * Tests the strict reading of --where from both sides. The refusals run the whole `find` command
 * through RunCli, so that exit status, error prefix and the wording of the message are checked
 * together; the accepted forms go straight to ParseWhere, which needs no connection. The help text
 * is checked last, both as a constant and as the command prints it.
 */
#include "cli/where.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace quarndb::cli {
namespace {

// Conditions that could never match are refused before anything is sent: exit status 2 and one
// line naming the condition and what is wrong. No server runs here; none is needed.
TEST(FindWhere, MistakesAreRefusedWithOneLine) {
  struct Case {
    std::string where;
    std::string err;  // a part of the one error line
  };
  // In the rows with two conditions the first one is valid, so "condition 2" proves that the
  // position is counted from one and that checking goes on past a good entry. The last row is
  // cut-off JSON; only the prefix is expected there, since the rest of the wording comes from the
  // JSON validation.
  const Case cases[] = {
      {R"({"fld":"state","op":"$ne","val":"done"})",
       R"(--where: condition 1: unknown operator "$ne" (one of $eq, $neq, $gt, $gte, $lt, )"},
      {R"([{"fld":"state","op":"$eq","val":"done"},{"fld":"name","op":"$regex","val":"(("}])",
       "condition 2: invalid regular expression: missing ): (("},
      {R"({"fld":"bytes","op":"$between","val":1})", "condition 1: $between needs \"val\" and"},
      {R"({"fld":"bytes","op":"$between","val":1,"val2":"9"})", "of one kind"},
      {R"({"field":"state","op":"$eq","val":"done"})", "condition 1: unknown key \"field\""},
      {R"({"fld":"state","op":"$eq","value":"done"})", "unknown key \"value\""},
      {R"({"op":"$eq","val":1})", "\"fld\" is missing"},
      {R"({"fld":"","op":"$eq","val":1})", "\"fld\" must be a non-empty text"},
      {R"({"fld":"state","val":"done"})", "\"op\" is missing"},
      {R"({"fld":"state","op":"$gt"})", "$gt needs a text or a number"},
      {R"({"fld":"state","op":"$lte","val":true})", "$lte needs a text or a number"},
      {R"({"fld":"state","op":"$wcard","val":5})", "$wcard needs a text"},
      {R"({"fld":"state","op":"$eq","val":"a","val2":"b"})", "\"val2\" is used by $between only"},
      {R"({"fld":"tags","op":"$eq","val":["a"]})", "not a JSON array"},
      {R"([{"fld":"a","op":"$eq","val":1},7])", "condition 2: not a JSON object"},
      {R"("state")", "expected a condition object or an array of them"},
      {R"({"fld":)", "--where: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::ostringstream out, err;
    const int status = RunCli({"quarndb", "find", "OrbSync", "Jobs", "--where", c.where, "--addr",
                               "127.0.0.1:1", "--timeout", "1s"},
                              {out, err});
    EXPECT_EQ(status, kExitUsage);
    EXPECT_EQ(out.str(), "");
    // Position 0 means that the message starts with this prefix, not merely that it contains it.
    EXPECT_EQ(err.str().find("quarndb find: --where: "), 0u) << err.str();
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    // The first line break must be the last character, which makes it exactly one line. An empty
    // text would satisfy this too, as both sides become npos, but it already fails the prefix
    // check above.
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
  }
}

TEST(FindWhere, EveryOperatorInItsRightFormIsAccepted) {
  // Covers the edges of the rules: $eq without "val", $neq with null, a boolean for $eq, a
  // fraction as a bound, and an empty array, which means no conditions.
  const char* const good[] = {
      R"({"fld":"state","op":"$eq","val":"done"})",
      R"({"fld":"gone","op":"$eq"})",
      R"({"fld":"gone","op":"$neq","val":null})",
      R"([{"fld":"bytes","op":"$gt","val":0},{"fld":"bytes","op":"$gte","val":1.5}])",
      R"({"fld":"at","op":"$lt","val":"2024-05-01T12:00:00Z"})",
      R"({"fld":"_id","op":"$lte","val":"job-002"})",
      R"({"fld":"bytes","op":"$between","val":1,"val2":2000000})",
      R"({"fld":"kind","op":"$regex","val":"^rep(licate)?$"})",
      R"({"fld":"_id","op":"$wcard","val":"job-*"})",
      R"({"fld":"enabled","op":"$eq","val":true})",
      R"([])",
  };
  for (const char* where : good) {
    SCOPED_TRACE(where);
    util::Result<std::vector<std::shared_ptr<cond::Condition>>> conds = ParseWhere(where);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(conds.ok()) << conds.error().message();
  }
  // The help lists the nine operators, each with an example.
  for (const char* op :
       {"$eq", "$neq", "$gt", "$gte", "$lt", "$lte", "$between", "$regex", "$wcard"}) {
    // The closing quote is part of the search, so that $gt is not found merely because $gte is
    // there.
    EXPECT_NE(std::string(kWhereHelp).find(std::string("\"op\":\"") + op + "\""), std::string::npos)
        << op;
  }
  // Asking for help must succeed and write to standard output; the row looked for shows that the
  // conditions' help reaches the user with its spacing intact.
  std::ostringstream out, err;
  EXPECT_EQ(RunCli({"quarndb", "find", "--help"}, {out, err}), kExitOK);
  EXPECT_NE(out.str().find("$between  val <= x <= val2"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace quarndb::cli
