/*
 * Pins down the prefix and kind of a formatted error, a wrapper's message that leaves out its
 * cause, and ErrNotFound being matched by identity and not by text.
 */
#include <gtest/gtest.h>

#include <quarndb/errors.h>

namespace quarndb {
namespace {

TEST(Errors, NewErrFormatsWithPrefix) {
  util::Error err = NewErr("cannot sort by %s (%d docs)", "name", 3);
  EXPECT_EQ(err.message(), "quarndb: cannot sort by name (3 docs)");
  EXPECT_EQ(err.kind(), util::ErrorKind::kDatabase);
  EXPECT_FALSE(err.Unwrap());
}

TEST(Errors, WrapErrShowsOnlyItsOwnMessageAndUnwrapsToTheCause) {
  util::Error cause = util::Error::New("disk on fire");
  util::Error err = WrapErr(cause, "reading %s", "x");
  EXPECT_EQ(err.message(), "quarndb: reading x");
  EXPECT_EQ(err.Unwrap(), cause);
  EXPECT_TRUE(util::Is(err, cause));
}

TEST(Errors, ErrNotFoundIsFoundByIdentityAlongTheChain) {
  EXPECT_EQ(ErrNotFound.message(), "quarndb: not found");
  EXPECT_NE(ErrNotFound.kind(), util::ErrorKind::kDatabase);
  // Wrapped twice, so Is must look past the first cause.
  util::Error wrapped = WrapErr(WrapErr(ErrNotFound, "get %s", "a"), "outer");
  EXPECT_TRUE(util::Is(wrapped, ErrNotFound));
  // Same text, different error: not ErrNotFound.
  EXPECT_FALSE(util::Is(util::Error::New("quarndb: not found"), ErrNotFound));
  // The added prefix makes this text equal to ErrNotFound's too.
  EXPECT_FALSE(util::Is(NewErr("not found"), ErrNotFound));
}

}  // namespace
}  // namespace quarndb
