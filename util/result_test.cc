/*
 * Checks that reading a failed result aborts with a message and that a null error still counts as
 * failure.
 */
#include <gtest/gtest.h>

#include <string>

#include <quarndb/util/result.h>

namespace quarndb::util {
namespace {

TEST(Result, ValueOfAFailedResultAbortsWithItsError) {
  Result<std::string> failed = Error::New("disk on fire");
  // Each death statement runs in a child process, so `failed` stays intact for the next.
  EXPECT_DEATH((void)failed.value(), "Result accessed without a value: disk on fire");
  EXPECT_DEATH((void)failed->size(), "without a value");
  EXPECT_DEATH((void)*std::move(failed), "without a value");
}

TEST(Result, NullErrorStillMakesAFailedResult) {
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error());
}

}  // namespace
}  // namespace quarndb::util
