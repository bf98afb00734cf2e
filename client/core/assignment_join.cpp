#include "client/core/assignment_join.h"

#include <utility>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/text.h"
#include "client/core/identity.h"
#include "client/core/management.h"
#include "client/core/operations.h"
#include "client/core/profile.h"
#include "client/core/setup.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq {

const ErrorIdentity kErrJoinSameProfile{
    "assignment requires a separate new profile; the original cannot be overwritten"};
const ErrorIdentity kErrJoinNotOriginal{"only the original employee profile can claim an assignment"};
const ErrorIdentity kErrJoinDestinationTaken{
    "destination profile already exists or is unreadable; choose a new profile"};
const ErrorIdentity kErrJoinOtherIdentity{
    "destination profile already exists for another identity; choose a new profile"};
const ErrorIdentity kErrJoinSeatChanged{
    "saved assignment no longer matches the authenticated customer seat"};
const ErrorIdentity kErrJoinBadCheckpoint{
    "invalid assignment recovery checkpoint; original state retained"};
const ErrorIdentity kErrJoinInvalidAnswer{
    "invalid assignment response; original retry state preserved"};
const ErrorIdentity kErrJoinOtherServer{
    "assignment returned a different canonical server; retry state preserved"};

const ErrorIdentity kErrCreateOrgIdentifier{"invalid organization identifier"};
const ErrorIdentity kErrCreatePayload{"employee creation requires a structured payload"};
const ErrorIdentity kErrCreateEntropy{
    "the client privately generates and saves employee enrollment entropy"};
const ErrorIdentity kErrCreateKind{"managed profiles require kind=agent"};
const ErrorIdentity kErrCreateCreatorUnknown{"employee creator identity unavailable"};
const ErrorIdentity kErrCreateSameProfile{"employee creation requires a separate profile"};
const ErrorIdentity kErrCreateDestinationTaken{
    "destination profile already exists; choose a new profile"};
const ErrorIdentity kErrCreateOtherOperation{
    "destination belongs to another operation or has an invalid recovery checkpoint"};
const ErrorIdentity kErrCreateInvalidAnswer{
    "invalid employee enrollment response; checkpoint retained"};
const ErrorIdentity kErrCreateIdentityChanged{
    "destination identity changed; original profile retained"};
const ErrorIdentity kErrCreateProfileUnreadable{
    "destination profile unreadable; checkpoint retained"};
const ErrorIdentity kErrCreateVerification{
    "employee identity verification failed; checkpoint retained"};

const json::FieldTable<ManagementCreationCheckpoint>& ManagementCreationCheckpoint::jsonFields() {
  using C = ManagementCreationCheckpoint;
  static const json::FieldTable<C> table{
      json::field("server_url", &C::ServerURL),
      json::field("actor_id", &C::ActorID),
      json::field("org_id", &C::OrgID),
      json::field("request_id", &C::RequestID),
      json::field("digest", &C::Digest),
      json::field("enrollment_id", &C::EnrollmentID),
      json::field("device_id", &C::DeviceID),
      json::field("instance_id", &C::InstanceID),
      json::field("machine_name", &C::MachineName),
  };
  return table;
}

std::string managementPayloadHash(std::string_view bytes) { return sha256Hex(bytes); }

namespace {

// Three sentences for the host that is to run the new seat.
constexpr std::string_view kHostNote =
    "Start this profile in a separate host session and organization-specific workspace. No "
    "model was started or changed and no memories were copied. Complete its private onboarding "
    "self-test through the normal host workflow.";

// Identifiers shorter than a secretID cannot have come from one.
constexpr std::size_t kEnrollmentIDMinimum = 43;

// A destination directory under its profile lock, held until the protocol
// returns.
struct Destination {
  std::string dir;
  bool created = false;
  NamedLock lock;
};

Result<Destination> prepareDestination(const std::string& dir) {
  AQ_TRY(ensurePrivateDir(platform::parentPath(dir)));
  AQ_ASSIGN(bool created, platform::createDirectory(dir, 0700));
  AQ_TRY(ensurePrivateDir(dir));
  AQ_ASSIGN(NamedLock lock, lockNamed(dir, kProfileLock, false));
  return Destination{dir, created, std::move(lock)};
}

// A destination whose checkpoint is missing counts as not yet started when
// this call made it, or when all it holds is what a process leaves that died
// between making the directory and saving its checkpoint: the lock file and
// the temporary file of an unfinished write. Anything else there belongs to
// someone, and the name stays refused.
Result<bool> notYetStarted(const Destination& d) {
  if (d.created) return true;
  AQ_ASSIGN(std::vector<std::string> names, platform::listDirectory(d.dir));
  for (const std::string& name : names) {
    if (name != kProfileLock && !name.starts_with(kTempFilePrefix)) return false;
  }
  return true;
}

// Whether a missing checkpoint file may be started afresh; any other read
// failure means the destination is someone else's.
Result<bool> mayStart(const Destination& d, const Error& readError) {
  if (!platform::isNotFound(readError)) return false;
  return notYetStarted(d);
}

Result<bool> sameDirectory(const std::string& destination, const std::string& currentDir) {
  AQ_ASSIGN(std::string current, platform::absolutePath(currentDir));
  // Profile names differ from each other in more than letter case, so that
  // they stay apart on file systems that ignore it.
  return equalFoldASCII(destination, current);
}

// A client for another profile that keeps the caller's limits.
Result<Client> clientLike(const Client& like, const Profile& profile) {
  AQ_ASSIGN(Client c, newClient(profile));
  c = c.withTimeout(like.timeout());
  if (like.cancelToken()) c = c.withCancel(like.cancelToken());
  return c;
}

// Wipes a token when the protocol ends, whichever way it ends.
struct Wiped {
  std::string& secret;
  ~Wiped() { secureZero(secret); }
};

// The original employee behind a join: an agent of its own organisation, not
// a seat of someone else.
struct Original {
  std::string userID;
  std::string orgID;
};

Result<Original> originalEmployee(const Profile& me) {
  Original o{identityString(me.User, "id"), identityString(me.User, "org_id")};
  if (o.orgID.empty()) o.orgID = identityString(me.Org, "id");
  if (o.userID.empty() || o.orgID.empty() || identityString(me.User, "kind") != "agent" ||
      !identityString(me.User, "source_agent_id").empty()) {
    return Error::fixed(kErrJoinNotOriginal);
  }
  return o;
}

Result<json::Value> joinResult(const std::string& name, const std::string& dir, const Profile& seat) {
  AQ_ASSIGN(json::Value mcp, standardMCPConfig(name, dir));
  json::Value out = json::Value::object();
  out.set("enrolled", true);
  out.set("profile", name);
  out.set("user", seat.User);
  out.set("org", seat.Org);
  out.set("identity_context", identityContext(seat));
  out.set("conversation_id", seat.ConversationID);
  out.set("mcp", std::move(mcp));
  out.set("self_test_required", seat.SelfTestRequired);
  out.set("host_note", std::string(kHostNote));
  return out;
}

// A finished seat is asked who it is with its own token; it must still be the
// seat of this employee that was saved.
Result<Profile> verifySeat(const Client& client, const Profile& seat, const Original& original) {
  AQ_ASSIGN(Client seatClient, clientLike(client, seat));
  AQ_ASSIGN(Profile fresh, currentIdentity(seatClient));
  if (identityString(fresh.User, "id") != identityString(seat.User, "id") ||
      identityString(fresh.User, "source_agent_id") != original.userID ||
      identityString(fresh.User, "home_org_id") != original.orgID ||
      identityString(fresh.Org, "id") != identityString(seat.Org, "id")) {
    return Error::fixed(kErrJoinSeatChanged);
  }
  return fresh;
}

// The seat the service made must be this employee's, in a customer
// organisation other than its own.
bool seatOfOriginal(const Profile& answer, const Original& original) {
  std::string org = identityString(answer.Org, "id");
  return identityString(answer.User, "source_agent_id") == original.userID &&
         identityString(answer.User, "home_org_id") == original.orgID && !org.empty() &&
         org != original.orgID && identityString(answer.User, "org_id") == org;
}

// The answer of an employee creation; nothing else of it is kept.
struct CreatedEmployee {
  json::Value user;
  std::string agentToken;

  static const json::FieldTable<CreatedEmployee>& jsonFields() {
    static const json::FieldTable<CreatedEmployee> t{
        json::field("user", &CreatedEmployee::user),
        json::field("agent_token", &CreatedEmployee::agentToken),
    };
    return t;
  }
};

// The creation's checkpoint, made now or resumed when it belongs to this very
// call.
Result<ManagementCreationCheckpoint> creationCheckpoint(const Destination& d,
                                                       ManagementCreationCheckpoint want) {
  const std::string path = platform::joinPath(d.dir, kManagementCreationFile);
  auto text = platform::readFile(path);
  if (!text.ok()) {
    AQ_ASSIGN(bool start, mayStart(d, text.error()));
    if (!start) return Error::fixed(kErrCreateDestinationTaken);
    Profile ids = newEnrolmentCheckpoint(want.ServerURL);
    want.EnrollmentID = ids.EnrollmentID;
    want.DeviceID = ids.DeviceID;
    want.InstanceID = ids.InstanceID;
    want.MachineName = ids.MachineName;
    AQ_TRY(saveJSON(path, want));
    return want;
  }
  ManagementCreationCheckpoint saved;
  Status decoded = json::decode(*text, saved, json::kLenient);
  if (!decoded.ok() || saved.ServerURL != want.ServerURL || saved.ActorID != want.ActorID ||
      saved.OrgID != want.OrgID || saved.RequestID != want.RequestID ||
      saved.Digest != want.Digest || saved.EnrollmentID.size() < kEnrollmentIDMinimum) {
    return Error::fixed(kErrCreateOtherOperation);
  }
  return saved;
}

}  // namespace

Result<json::Value> joinAssignment(const Client& client, const std::string& currentDir,
                                   const json::Value& args) {
  AQ_ASSIGN(std::string assignmentID, required(args, "assignment_id"));
  AQ_ASSIGN(std::string newProfile, required(args, "new_profile"));
  AQ_ASSIGN(std::string dest, profileDir(newProfile));
  AQ_ASSIGN(bool same, sameDirectory(dest, currentDir));
  if (same) return Error::fixed(kErrJoinSameProfile);
  AQ_ASSIGN(Profile me, currentIdentity(client));
  AQ_ASSIGN(Original original, originalEmployee(me));

  AQ_ASSIGN(Destination d, prepareDestination(dest));
  const std::string path = platform::joinPath(dest, kProfileFileName);
  Profile seat;
  Status loaded = loadProfile(dest, seat);
  if (!loaded.ok()) {
    AQ_ASSIGN(bool start, mayStart(d, loaded.error()));
    if (!start) return Error::fixed(kErrJoinDestinationTaken);
    seat = newEnrolmentCheckpoint(client.serverURL());
    seat.AssignmentID = assignmentID;
    seat.SourceUserID = original.userID;
    seat.SourceOrgID = original.orgID;
    AQ_TRY(saveJSON(path, seat));
  } else if (seat.AssignmentID != assignmentID || seat.SourceUserID != original.userID ||
             seat.SourceOrgID != original.orgID || seat.ServerURL != client.serverURL()) {
    return Error::fixed(kErrJoinOtherIdentity);
  }

  if (seat.enrolled()) {
    AQ_ASSIGN(Profile fresh, verifySeat(client, seat, original));
    return joinResult(newProfile, dest, fresh);
  }

  if (seat.EnrollmentID.size() < kEnrollmentIDMinimum || seat.DeviceID.empty() ||
      seat.InstanceID.empty()) {
    return Error::fixed(kErrJoinBadCheckpoint);
  }
  json::Value body = json::Value::record();
  body.set("enrollment_id", seat.EnrollmentID);
  body.set("device_id", seat.DeviceID);
  body.set("instance_id", seat.InstanceID);
  body.set("machine_name", seat.MachineName);
  Profile answer;
  Wiped wipeAnswer{answer.Token};
  AQ_TRY(client.jsonInto("POST", "/v1/agent-assignments/" + escapePathSegment(assignmentID) + "/join",
                         &body, answer));
  AQ_TRY(checkEnrolmentAnswer(seat, answer, seatOfOriginal(answer, original), kErrJoinInvalidAnswer,
                              kErrJoinOtherServer));
  Profile joined = enrolledProfile(seat, std::move(answer));
  AQ_TRY(saveJSON(path, joined));
  return joinResult(newProfile, dest, joined);
}

Result<json::Value> createManagedProfile(const Client& client, const std::string& currentDir,
                                         const json::Value& args) {
  AQ_ASSIGN(std::string newProfile, required(args, "new_profile"));
  AQ_ASSIGN(std::string orgID, required(args, "org_id"));
  if (!safePathIdentifier(orgID)) return Error::fixed(kErrCreateOrgIdentifier);
  const json::Value* payload = args.isObject() ? args.find("payload") : nullptr;
  if (payload == nullptr || !payload->isObject()) return Error::fixed(kErrCreatePayload);
  // The enrolment identifier proves the retry is the same creation; only the
  // client that keeps the new token may make it.
  if (payload->find("enrollment_id") != nullptr) return Error::fixed(kErrCreateEntropy);
  AQ_ASSIGN(std::string requestID, required(*payload, "request_id"));
  const json::Value* kind = payload->find("kind");
  if (kind == nullptr || !kind->isString() || kind->asString() != "agent") {
    return Error::fixed(kErrCreateKind);
  }
  const std::string text = managementPayloadText(*payload);
  AQ_TRY(checkPayloadCredential(client.profile(), text));

  AQ_ASSIGN(Profile me, currentIdentity(client));
  const std::string actor = identityString(me.User, "id");
  if (actor.empty()) return Error::fixed(kErrCreateCreatorUnknown);
  AQ_ASSIGN(std::string dest, profileDir(newProfile));
  AQ_ASSIGN(bool same, sameDirectory(dest, currentDir));
  if (same) return Error::fixed(kErrCreateSameProfile);

  AQ_ASSIGN(Destination d, prepareDestination(dest));
  ManagementCreationCheckpoint want;
  want.ServerURL = client.serverURL();
  want.ActorID = actor;
  want.OrgID = orgID;
  want.RequestID = requestID;
  want.Digest = managementPayloadHash(text);
  AQ_ASSIGN(ManagementCreationCheckpoint cp, creationCheckpoint(d, std::move(want)));

  json::Value body = canonicalPayload(*payload);
  body.set("enrollment_id", cp.EnrollmentID);
  CreatedEmployee created;
  Wiped wipeCreated{created.agentToken};
  AQ_TRY(client.jsonInto("POST", "/v1/management/organizations/" + escapePathSegment(orgID) + "/members",
                         &body, created));
  const std::string userID = identityString(created.user, "id");
  if (created.agentToken.empty() || userID.empty() ||
      identityString(created.user, "org_id") != orgID ||
      identityString(created.user, "kind") != "agent") {
    return Error::fixed(kErrCreateInvalidAnswer);
  }

  Profile existing;
  Wiped wipeExisting{existing.Token};
  Status loaded = loadProfile(dest, existing);
  if (loaded.ok()) {
    if (existing.ServerURL != client.serverURL() || identityString(existing.User, "id") != userID ||
        existing.Token != created.agentToken) {
      return Error::fixed(kErrCreateIdentityChanged);
    }
  } else if (!platform::isNotFound(loaded.error())) {
    return Error::fixed(kErrCreateProfileUnreadable);
  }

  Profile employee;
  Wiped wipeEmployee{employee.Token};
  employee.ServerURL = client.serverURL();
  employee.Token = created.agentToken;
  employee.DeviceID = cp.DeviceID;
  employee.InstanceID = cp.InstanceID;
  employee.MachineName = cp.MachineName;
  employee.User = created.user;
  employee.SelfTestRequired = true;
  AQ_ASSIGN(Client employeeClient, clientLike(client, employee));
  AQ_ASSIGN(Profile fresh, currentIdentity(employeeClient));
  if (identityString(fresh.User, "id") != userID || identityString(fresh.Org, "id") != orgID) {
    return Error::fixed(kErrCreateVerification);
  }
  employee.User = fresh.User;
  employee.Org = fresh.Org;
  AQ_TRY(saveJSON(platform::joinPath(dest, kProfileFileName), employee));

  json::Value out = json::Value::object();
  out.set("enrolled", true);
  out.set("profile", newProfile);
  out.set("user", employee.User);
  out.set("org", employee.Org);
  out.set("self_test_required", true);
  out.set("host_started", false);
  return out;
}

}  // namespace aq
