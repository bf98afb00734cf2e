#include "client/base/failure_codes.h"

#include <gtest/gtest.h>

namespace aq {
namespace {

TEST(FailureCode, CarriesItsCodeAndShowsTheWrappedError) {
  const ErrorIdentity kInner{"inner failure"};
  Error coded = Error::coded(kCodeConfigurationInvalid, Error::fixed(kInner));
  EXPECT_EQ(coded.message(), "inner failure");
  EXPECT_TRUE(coded.is(kInner));
  EXPECT_EQ(failureCode(coded), "configuration_invalid");
  ASSERT_NE(coded.cause(), nullptr);
  EXPECT_TRUE(coded.cause()->is(kInner));

  // Wrapped further, the code and an API error inside are still found.
  Error api = Error::coded(kCodeAuthorizationRequired, Error::api(401, "unauthorized"));
  Error outer = Error::wrap("context", api);
  EXPECT_EQ(failureCode(outer), "authorization_required");
  ASSERT_NE(outer.find(Error::Kind::Api), nullptr);
  EXPECT_EQ(outer.find(Error::Kind::Api)->apiStatus(), 401);
  EXPECT_EQ(failureCode(Error::plain("no code")), std::nullopt);
}

}  // namespace
}  // namespace aq
