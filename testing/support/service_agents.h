// Agents enrolled with the local service, as many as a test needs (each
// with its own enrolment, device and instance): its profile (identity
// included), user id and direct conversation with the manager.
#pragma once

#include <string>

#include "client/core/profile.h"
#include "testing/local_service/local_service.h"

namespace aq::testing {

struct ServiceAgent {
  Profile profile;
  std::string userID;
  std::string direct;
};

// Enrols with a fresh invitation; name makes the enrolment, device and
// instance ids unique. A refused enrolment fails the running test.
ServiceAgent enrolServiceAgent(LocalService& svc, const std::string& name);

}  // namespace aq::testing
