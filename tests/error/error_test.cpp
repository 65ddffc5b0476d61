#include "platform/error/error.hpp"

#include <gtest/gtest.h>

using platform::Error;
using platform::Result;

TEST(Error, ContextWrapsOutermostFirst) {
  Error e = Error("disk full").context("writing frame 3").context("export failed");
  EXPECT_EQ(e.message(), "export failed");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[0], "writing frame 3");
  EXPECT_EQ(e.text(), "export failed: writing frame 3: disk full");
  EXPECT_EQ(Error("alone").text(), "alone");
}

TEST(Error, WithContextTouchesOnlyFailures) {
  Result<int> ok = 4;
  EXPECT_EQ(*platform::with_context(ok, "outer"), 4);
  Result<int> bad = platform::fail("inner");
  EXPECT_EQ(platform::with_context(bad, "outer").error().text(), "outer: inner");
}
