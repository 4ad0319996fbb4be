/*
 * Builds error chains and checks their joined text, and checks that identity comes from the
 * sentinel object and its copies, not from equal text. Wrapping an error and replacing its text
 * both keep that identity. A result carries either a value or such an error, whose identity
 * survives there too.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapKeepsCauseAndIdentity) {
  static const Error kSentinel = Error::Sentinel("shut down");
  Error copy = kSentinel;
  Error wrapped = Error::Wrap("dial", Error::Wrap("read", copy));
  EXPECT_EQ(wrapped.Text(), "dial: read: shut down");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_EQ(wrapped.Cause()->Text(), "read: shut down");

  Error same_text("shut down");
  EXPECT_FALSE(same_text.Is(kSentinel));
  // Each call to Sentinel makes a new identity, so equal text does not match.
  EXPECT_FALSE(kSentinel.Is(Error::Sentinel("shut down")));
  EXPECT_FALSE(wrapped.Is(same_text));  // a plain error has no identity to match
}

TEST(Error, WithTextKeepsIdentity) {
  static const Error kKind = Error::Sentinel("kind");
  Error member = kKind.WithText("can not find method: Pay");
  EXPECT_EQ(member.Text(), "can not find method: Pay");
  EXPECT_TRUE(member.Is(kKind));
  EXPECT_TRUE(Error::Wrap("call", member).Is(kKind));
  EXPECT_FALSE(Error("can not find method: Pay").Is(kKind));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2) return Fail("odd");
    return n / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd");
  EXPECT_TRUE(Result<int>(Fail(ErrEOF())).error().Is(ErrEOF()));
}

}  // namespace
}  // namespace base
