// Enrolment of a profile with an invitation. The `setup` command around it is
// client/app/setup_command.h.
#pragma once

#include <string>

#include "client/base/error.h"
#include "client/core/profile.h"

namespace aq {

extern const ErrorIdentity kErrNoInvitation;             // "use --invite-file or AGENT_QUORVEL_INVITE ..."
extern const ErrorIdentity kErrAssignmentProfile;        // "this profile belongs to an assignment; ..."
extern const ErrorIdentity kErrOtherServer;              // "profile belongs to another server; ..."
extern const ErrorIdentity kErrOtherInvitation;          // "unfinished enrollment belongs to another invite; ..."
extern const ErrorIdentity kErrInvalidEnrollmentAnswer;  // "invalid enrollment response; ..."
extern const ErrorIdentity kErrEnrollmentOtherServer;    // "enrollment returned a different canonical server; ..."

// The pieces every enrolment protocol shares (invitation, assignment join,
// managed-employee creation).

// A checkpoint of a new enrolment with `server`: this machine's host name
// (empty when it cannot be read), then a fresh enrolment identifier and
// "device-" and "instance-" identifiers, and the self-test still to do.
// Nothing else is set.
Profile newEnrolmentCheckpoint(const std::string& server);

// Checks an enrolment answer against the checkpoint it answers. A missing
// token, a device or instance identifier other than the one sent, or
// `identityOK` false (the caller's own checks of whom the answer enrolled)
// give `invalid`; a server URL, when the answer names one, must be canonical
// and equal to the checkpoint's, else `otherServer`. The token of a refused
// answer is wiped.
Status checkEnrolmentAnswer(const Profile& sent, Profile& answer, bool identityOK,
                            const ErrorIdentity& invalid, const ErrorIdentity& otherServer);

// The checkpoint once enrolled: token, user, organisation and conversation from
// the answer, invitation and enrolment identifier gone, everything else kept.
Profile enrolledProfile(const Profile& checkpoint, Profile&& answer);

// Enrols the profile in dir, or resumes an unfinished enrolment, under the
// profile lock. `server` is canonical (validateServer has passed). Before the
// request is sent its identifiers are saved, so that a retry after any failure
// repeats the very same request; an enrolled profile comes back untouched.
Result<Profile> setup(const std::string& dir, const std::string& server,
                      const std::string& invitation);

}  // namespace aq
