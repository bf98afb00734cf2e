/*
 * Pins how the bridge sorts its failures: the wrapper around a failure before launch, the error
 * each service failure turns into, and which refusals count as a denial. The errors are built in
 * memory and then probed by text, by identity and by kind, because a wrapped error can answer
 * these three differently. No server or file takes part.
 */
#include "client/bridges/service_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "client/base/failure_codes.h"

namespace aq::bridges {
namespace {

TEST(CodexPreflightErrorTest, FixedTextAroundItsCause) {
  Error cause = Error::system(ENOENT, "open /state/x");
  Error err = codexPreflightError(cause);
  EXPECT_EQ(err.message(), "Codex bridge preparation failed before model execution");
  EXPECT_TRUE(isCodexPreflightError(err));
  EXPECT_TRUE(isCodexPreflightError(Error::wrap("pass", err)));
  EXPECT_FALSE(isCodexPreflightError(cause));
  EXPECT_EQ(codexPreflightCause(Error::wrap("pass", err)).message(), cause.message());
  // The wrapper shows only its own text, yet searches by kind and by identity go on into the
  // cause.
  ASSERT_NE(err.find(Error::Kind::System), nullptr) << "kind tests see the cause";
  EXPECT_TRUE(codexPreflightError(Error::fixed(kErrCodexModelNotReady)).is(kErrCodexModelNotReady));
}

TEST(CodexServiceErrorTest, WhatEachFailureBecomes) {
  EXPECT_TRUE(codexServiceError(Status()).ok());

  // This chain holds both a code and an API status; the code has to survive the mapping.
  Error coded = Error::coded(kCodeAuthorizationRequired, Error::api(401, "unauthorized"));
  Error mapped = codexServiceError(coded);
  EXPECT_EQ(failureCode(mapped), std::string(kCodeAuthorizationRequired));

  Error api = Error::wrap("send", Error::api(500, "internal"));
  Error keptAPI = codexServiceError(api);
  EXPECT_EQ(keptAPI.message(), api.message());
  ASSERT_NE(keptAPI.find(Error::Kind::Api), nullptr);
  EXPECT_EQ(keptAPI.find(Error::Kind::Api)->apiStatus(), 500);

  // The system error lies one wrap deep and is still recognised, but nothing of it, the path
  // included, may remain in the result.
  Error disk = codexServiceError(Error::wrap("save state", Error::system(ENOSPC, "write /p/state.json")));
  EXPECT_EQ(disk.message(), "Codex bridge could not persist local inbox; state retained");
  EXPECT_EQ(disk.cause(), nullptr) << "the persistence error wraps nothing";
  EXPECT_EQ(disk.find(Error::Kind::System), nullptr);

  // Even a fixed error with an identity of its own is replaced by the general one.
  for (const Error& other : {Error::plain("Couldn't connect to server"), Error::fixed(kErrCodexDeadline)}) {
    Error e = codexServiceError(other);
    EXPECT_TRUE(e.is(kErrBridgeServiceUnavailable)) << other.message();
    EXPECT_EQ(e.message(), "Codex bridge service unavailable; durable state retained");
  }
}

TEST(CodexDeniedTest, ForbiddenMissingOrPaused) {
  struct Case {
    Error err;
    bool denied;
  };
  // The 400 row is denied by its code alone and the 404 row through a wrap, while 409 and 500 show
  // that an API error as such is no refusal.
  const Case cases[] = {
      {Error::api(403, "forbidden"), true},
      {Error::wrap("members", Error::api(404, "not_found")), true},
      {Error::api(400, "automation_paused"), true},
      {Error::api(409, "conflict"), false},
      {Error::api(500, "internal"), false},
      {Error::plain("timeout"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(codexDenied(c.err), c.denied) << c.err.message();
  EXPECT_FALSE(codexDenied(Status()));
  EXPECT_TRUE(codexDenied(Status(Error::api(403, "forbidden"))));
}

}  // namespace
}  // namespace aq::bridges
