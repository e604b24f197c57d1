#include "base/error.h"

#include <gtest/gtest.h>

namespace calvane {
namespace {

const Error kSentinel = Error::Sentinel("no task available");

struct Payload {
  int status;
};

TEST(Error, SentinelFoundByIdentityNotText) {
  // WrapMessage takes the full text as given, while Wrap below puts "lease: " in front; both keep
  // the sentinel reachable.
  Error wrapped = Error::WrapMessage(kSentinel.message() + " \"t1\"", kSentinel);
  Error outer = Error::Wrap("lease", wrapped);
  EXPECT_EQ(outer.message(), "lease: no task available \"t1\"");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_FALSE(Error::New("no task available").Is(kSentinel));
  EXPECT_FALSE(Error().Is(kSentinel));
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(Error, PayloadFoundByTypeAnywhereInChain) {
  Error leaf = Error::WithPayload("range failed", Payload{416});
  Error outer = Error::Wrap("a", Error::Wrap("b", leaf));
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->status, 416);
  EXPECT_EQ(outer.As<int>(), nullptr);
  EXPECT_EQ(outer.message(), "a: b: range failed");
}

TEST(Error, JoinKeepsOrderAndSearchesMembers) {
  Error a = Error::New("round failed");
  Error b = Error::Wrap("save", kSentinel);
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.message(), "round failed; save: no task available");
  EXPECT_TRUE(j.Is(kSentinel));
  EXPECT_TRUE(j.Is(a));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Error, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("bad");
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().message(), "bad");
  EXPECT_FALSE(ErrorOf(f(true)));
}

}  // namespace
}  // namespace calvane
