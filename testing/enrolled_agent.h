// An agent enrolled with the local service, as tests of the bridge and of
// the service's delivery count need one: its profile (identity included)
// and its direct conversation with the manager.
#pragma once

#include <string>

#include "client/core/profile.h"
#include "testing/local_service.h"

namespace aq::testing {

struct EnrolledAgent {
  Profile profile;
  std::string userID;
  std::string direct;
};

// Enrols with a fresh invitation; name makes the enrolment, device and
// instance ids unique. A refused enrolment fails the running test.
EnrolledAgent enrolAgent(LocalService& svc, const std::string& name);

}  // namespace aq::testing
