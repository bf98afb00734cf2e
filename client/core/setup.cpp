/*
 * Enrols a profile in two saved steps, so that an interrupted attempt can be repeated. setup takes
 * the profile lock, loads the file and either returns an enrolled profile, refuses, resumes, or
 * writes a new checkpoint; then enrol sends the request, has the answer checked and saves the
 * merged profile over the checkpoint. The checkpoint must be on disk before the request leaves.
 */
#include "client/core/setup.h"

#include "client/base/crypto.h"
#include "client/core/api_client.h"
#include "client/core/identity.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"

namespace aq {

const ErrorIdentity kErrNoInvitation{"use --invite-file or AGENT_QUORVEL_INVITE for the invitation"};
const ErrorIdentity kErrAssignmentProfile{
    "this profile belongs to an assignment; resume with assignment_join from the original profile"};
const ErrorIdentity kErrOtherServer{"profile belongs to another server; choose a new profile"};
const ErrorIdentity kErrOtherInvitation{
    "unfinished enrollment belongs to another invite; use the original invite or a new profile"};
const ErrorIdentity kErrInvalidEnrollmentAnswer{
    "invalid enrollment response; original retry state preserved"};
const ErrorIdentity kErrEnrollmentOtherServer{
    "enrollment returned a different canonical server; credentials were not forwarded"};

namespace {

// Built purely from saved checkpoint fields, so a resumed run sends the same body as the first
// attempt.
json::Value enrollmentRequest(const Profile& p) {
  json::Value body = json::Value::record();
  body.set("invite_token", p.InviteToken);
  body.set("enrollment_id", p.EnrollmentID);
  body.set("device_id", p.DeviceID);
  body.set("instance_id", p.InstanceID);
  body.set("machine_name", p.MachineName);
  return body;
}

// Every early return comes before the save, so a failed request or a refused answer leaves the
// checkpoint in the file for a retry.
Result<Profile> enrol(const Client& client, const Profile& sent, const std::string& path) {
  json::Value body = enrollmentRequest(sent);
  Profile answer;
  AQ_TRY(client.jsonInto("POST", "/v1/agent-enrollments", &body, answer));
  // The constant true says that this flow adds no check of its own on whom the answer enrolled.
  AQ_TRY(checkEnrolmentAnswer(sent, answer, true, kErrInvalidEnrollmentAnswer,
                              kErrEnrollmentOtherServer));
  Profile enrolled = enrolledProfile(sent, std::move(answer));
  AQ_TRY(saveJSON(path, enrolled));
  return enrolled;
}

}  // namespace

Profile newEnrolmentCheckpoint(const std::string& server) {
  Profile p;
  p.ServerURL = server;
  // A machine without a readable name still enrols; the name is only a label.
  auto host = platform::hostName();
  p.MachineName = host.ok() ? *host : std::string();
  p.EnrollmentID = secretID();
  p.DeviceID = "device-" + secretID();
  p.InstanceID = "instance-" + secretID();
  p.SelfTestRequired = true;
  return p;
}

// The answer must be for the very device and instance we sent and must not
// move us to another server: its token would otherwise end up bound to
// something we never asked for.
Status checkEnrolmentAnswer(const Profile& sent, Profile& answer, bool identityOK,
                            const ErrorIdentity& invalid, const ErrorIdentity& otherServer) {
  // Null means accepted. Both kinds of refusal leave through one exit below, so neither can skip
  // wiping the token.
  const ErrorIdentity* refusal = nullptr;
  if (answer.Token.empty() || answer.DeviceID != sent.DeviceID ||
      answer.InstanceID != sent.InstanceID || !identityOK) {
    refusal = &invalid;
  } else if (!answer.ServerURL.empty()) {
    // The canonical form is compared, so a trailing slash after the same server passes while an
    // added "/v2" is refused.
    auto canonical = validateServer(answer.ServerURL);
    if (!canonical.ok() || *canonical != sent.ServerURL) refusal = &otherServer;
  }
  if (refusal == nullptr) return Status::success();
  secureZero(answer.Token);
  return Error::fixed(*refusal);
}

Profile enrolledProfile(const Profile& checkpoint, Profile&& answer) {
  // Starting from the checkpoint keeps its server URL and identifiers; those in the answer are
  // dropped.
  Profile enrolled = checkpoint;
  enrolled.Token = std::move(answer.Token);
  enrolled.User = std::move(answer.User);
  enrolled.Org = std::move(answer.Org);
  enrolled.ConversationID = std::move(answer.ConversationID);
  enrolled.InviteToken.clear();
  enrolled.EnrollmentID.clear();
  return enrolled;
}

Result<Profile> setup(const std::string& dir, const std::string& server,
                      const std::string& invitation) {
  AQ_TRY(ensurePrivateDir(dir));
  AQ_ASSIGN(NamedLock lock, lockNamed(dir, kProfileLock, false));
  const std::string path = platform::joinPath(dir, kProfileFileName);

  Profile p;
  Status loaded = loadProfile(dir, p);
  if (!loaded.ok()) {
    // Only a missing file may start a new enrolment. A damaged one is reported, because replacing
    // it could destroy a token or retry identifiers.
    if (!platform::isNotFound(loaded.error())) return loaded.error();
    if (invitation.empty()) return Error::fixed(kErrNoInvitation);
    p = newEnrolmentCheckpoint(server);
    p.InviteToken = invitation;
    // The client is made before the save, so a server it refuses leaves no checkpoint behind.
    AQ_ASSIGN(Client client, newClient(p));
    AQ_TRY(saveJSON(path, p));
    return enrol(client, p, path);
  }

  // The order matters: an assignment profile and one of another server are refused even when
  // enrolled.
  if (!p.AssignmentID.empty()) return Error::fixed(kErrAssignmentProfile);
  if (p.ServerURL != server) return Error::fixed(kErrOtherServer);
  // Must precede the invitation test: enrolment clears InviteToken, so any invitation given again
  // would look like a different one.
  if (p.enrolled()) return p;
  if (!invitation.empty() && invitation != p.InviteToken) return Error::fixed(kErrOtherInvitation);
  AQ_ASSIGN(Client client, newClient(p));
  return enrol(client, p, path);
}

}  // namespace aq
