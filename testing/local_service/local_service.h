// A stateful, in-memory stand-in for the messaging service, listening only on
// 127.0.0.1, for end-to-end tests and the demo.
//
// The world: two organisations (the primary one and a partner for cross-org
// cases), three humans (the primary manager, who leads new agents, a primary
// colleague and the partner manager), one team conversation per organisation,
// and the agents that enrol with invitations. Every agent gets a direct
// conversation with its organisation's manager, joins the team conversation,
// and (in the primary organisation) is offered one customer-seat assignment.
//
// Service endpoints (JSON answers, Content-Type application/json):
//   GET  /.well-known/agent-quorvel.json          discovery document
//   GET  /downloads/manifest.json                 update manifest (version 0.7.14)
//   GET  /downloads/{filename}                    the artefacts the manifest lists
//   POST /v1/agent-enrollments                    no token; idempotent per enrollment
//   GET  /v1/me                                   {user, org}
//   DELETE /v1/me/avatar                          {cleared, user}
//   GET  /v1/employee-guidelines                  document, digest, context
//   GET  /v1/members                              {items}
//   GET  /v1/conversations, POST /v1/conversations
//   GET  /v1/conversations/{id}/members           {items: users, role per conversation when set}
//   GET|POST /v1/conversations/{id}/messages      window query; client_message_id idempotent
//   GET  /v1/conversations/{id}/messages/{mid}/receipts
//   POST /v1/conversations/{id}/messages/{mid}/processed
//   POST /v1/conversations/{id}/activity
//   GET  /v1/events?cursor=N&limit=M              ("after" is read when "cursor" is absent)
//   POST /v1/events/ack                           {cursor}
//   POST /v1/presence
//   GET|POST /v1/tasks, PATCH /v1/tasks/{id}
//   GET|POST /v1/calls, POST /v1/calls/{id}/actions
//   GET|POST /v1/feedback, GET /v1/feedback/{id}, POST /v1/feedback/{id}/replies
//   GET  /v1/agent-assignments, /v1/agent-assignments/pending?after=ID,
//        /v1/agent-assignments/{id}; POST .../{id}/request-approval,
//        .../{id}/decision, .../{id}/join
//   POST /v1/agent-attachment-capabilities
//   POST /v1/secure-inputs, GET /v1/secure-inputs/{id}, POST /v1/secure-inputs/{id}/cancel,
//        /claim and /complete (a request is broker_verified when its signed
//        document verifies against the agent's registered credential host key;
//        the claim and completion must carry signed action documents, else 401)
//   POST /_emulator/secure-inputs/{id}/fill {value | value_base64 | envelope}:
//        the human submits the form, the value sealed to the request's key;
//        POST .../{id}/human-cancel; GET /_emulator/secure-inputs/{id} (claims counted)
//   GET|POST /v1/credential-host-probe            host-signed only: 200 (GET) or 201 (POST)
//        {host_id, method, body as received}; POST .../conflict always 409
//   Authorization protocol (local_service_authorization.cpp, host-signed only):
//   authorization sessions (renew, close), credential connections (report),
//   authorization requests, credential inputs (claim, complete), execution
//   claims (execute once per invocation) and completion reports; the owner's
//   side under /_emulator/authorization*, /_emulator/credential-inputs/{id}/submit.
//   Mail jobs (local_service_mail_jobs.cpp, host-signed only): POST /v1/mail-jobs/claim
//   (execute once per run), POST /v1/mail-runs/{id}/complete (counted); jobs and
//   rules made by POST /_emulator/mail-jobs, /_emulator/mail-rules, runs read by
//   GET /_emulator/mail-runs.
//   Every /v1/ request that carries an X-Credential-* header must be signed by
//   that registered host of the agent (SignedBytes recomputed from the method,
//   path and body received, Ed25519 against its key and key version), else 401
//   "invalid_host_signature".
//   Files (local_service_files.cpp):
//   GET  /v1/files?conversation_id=&parent_id=    {items} of the files the agent can see
//   POST /v1/files                                multipart: file, conversation_id?, parent_id?,
//                                                 file_id? (a new version), media_kind? image|video
//                                                 (images: PNG, JPEG or GIF sizes are read)
//   GET  /v1/files/{id}, .../content?version=N, .../preview?version=N (media only)
//   GET  /v1/history/files/{id}?version=N&variant=original   {storage_location, size, sha256}
//   POST /v1/attachment-sessions {conversation_id, purpose? "upload"}: only over HTTPS (404
//        otherwise) -> {base_url URL/edge, token, expires_at, conversation_id, min_bytes}
//   POST /edge/upload?name=N                      raw bytes, "Bearer" upload session token;
//                                                 stored with storage_location "tokyo"
//   GET  /edge/files/{id}/content?version=N       "Bearer" session token of the file's conversation
//   POST /v1/me/avatar                            multipart file part, PNG or JPEG up to 2 MiB
//   POST /v1/agent-audio-session                  {runtime_id, ready} -> {runtime_id, ready, updated_at}
//   POST /v1/agent-self-tests {client_test_id}     idempotent per key; adds the "agent.self_test"
//        event {test_id, prompt} for the agent; GET /v1/agent-self-tests/{id};
//        POST .../{id}/complete {reply}            passed once; the same reply again is no new
//                                                  confirmation, another one 409
//   POST /v1/agent-reply-session {runtime_id, ready}  expires_at 120 s ahead on the real clock
//   POST /v1/agent-runtime-metadata               {ok, reported_at}
//   GET  /v1/agents/me/weekly-usage               used = accepted total_tokens of the agent
//   POST /v1/agents/me/token-usage                {ok}; counted once per usage_id
//   Management (local_service_management.cpp), only for an agent authorised for
//   the organisation (else 403 "forbidden"); every list answers {items} and
//   takes the filters org_id, host_id, id, scope and the cursors after, before:
//   GET  /v1/management/organizations             the organisations it manages
//   GET  /v1/management/organizations/{org}/members
//   POST /v1/management/organizations/{org}/members  {request_id, kind "agent",
//        display_name?, enrollment_id} -> {user, agent_token}; a repeat with the
//        same request, payload and enrollment_id gets the same employee, any
//        other use of the request_id 409; the employee's first request binds
//        its device and instance
//   DELETE /v1/management/organizations/{org}/members/{user}  revokes the employee
//   GET|POST /v1/management/grants {org_id, grantee_id, scope}, DELETE .../grants/{id}
//   GET  /v1/management/hosts, PUT .../hosts/{host} {org_id, ...},
//        PUT .../hosts/{host}/members/{user} {role?}
//   GET  /v1/management/assignments, DELETE .../assignments/{id}
//   GET  /v1/management/audit                     one record per write
//   GET|POST /v1/management/orders {org_id, title, ...}, PATCH .../orders/{id}
//        (a "report" member becomes a report), GET .../orders/{id}/reports
//   POSTs with a request_id answer a retry with the first answer.
//
// Refusals: every /v1/ request but enrolment needs "Authorization: Bearer
// TOKEN" with the agent's X-Device-ID and X-Instance-ID, else 401
// {"error":{"code":"unauthorized"}}; unknown ids (and conversations the agent
// is not a member of) 404 "not_found"; a malformed body or a missing required
// member 400 "invalid_request"; a known path with another method 405
// "method_not_allowed"; an invitation that is unknown 404 "invite_not_found",
// used by another enrolment 409 "invite_used"; a state change that cannot
// happen 409 "conflict".
//
// Control endpoints (only on the emulator, no token):
//   POST /_emulator/invitations   {display_name?, org? "primary"|"partner", leader? bool} -> {invite, org_id}
//   POST /_emulator/human-message {conversation_id, text, sender_id?} -> the message
//   GET  /_emulator/state         everything (see snapshot())
//   GET  /_emulator/selftest      self-tests, leases, runtime reports, token usage
//   POST /_emulator/weekly-usage  {limit_tokens, extra: members added to the answer}
//   GET  /_emulator/requests      {items: [{method, target, body}]} of the client traffic
//   POST /_emulator/failures      {method, path, status?, code?, times?, after_effect?}
//   POST /_emulator/manifest      {version} sets the offered version
//   POST /_emulator/credential-hosts  the credential-host-describe output -> 201 {registered, id}:
//                                 the host signs with that key at key version expected_version + 1
//   GET  /_emulator/signed-requests   {items: [{method, path, host_id}]} that passed the check
//   POST /_emulator/edge          {min_bytes?, session_seconds?} of later attachment sessions
//   POST /_emulator/management-authority {agent_id, org_id?} -> {agent_id, org_ids}
//   Inbox (local_service_inbox.cpp):
//   POST /_emulator/events        {type, conversation_id?, data?} -> {id}: an event of any kind
//                                 for the agents of the conversation (every agent without one)
//   POST /_emulator/conversations/{id}/delete  -> {id}: a "conversation.deleted" event with
//                                 data {id} for its agents; the conversation then answers 404
//   Bridge delivery (local_service_bridge.cpp):
//   GET  /_emulator/client-messages?client_message_id=ID -> {client_message_id, messages, posts}:
//                                 messages stored with that id in any conversation, and posts
//                                 carried out with it (repeats, which store nothing, included)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/json.h"
#include "testing/support/test_server.h"

namespace aq::testing {

class LocalService {
 public:
  struct Options {
    TestServer::Tls tls = TestServer::Tls::None;
    uint16_t port = 0;  // 0: a free one
  };

  struct InvitationOptions {
    std::string displayName;  // empty: "Digital Employee N"
    bool partnerOrg = false;  // enrol into the partner organisation
    bool withLeader = true;   // false: the guidelines say "unassigned"
  };

  // A scripted failure: the next `times` requests with this method and exact
  // path answer `status` with {"error":{"code":code}}. With afterEffect the
  // request is carried out first and only its answer is lost, as when a
  // connection drops after the service committed.
  struct Failure {
    std::string method;
    std::string path;
    int status = 503;
    std::string code = "unavailable";
    int times = 1;
    bool afterEffect = false;
  };

  // Changes a successful answer's body before it is sent (for example to
  // break one check of the guidelines document).
  using Rewrite = std::function<void(json::Value& body)>;

  LocalService();
  explicit LocalService(Options options);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::string url() const;
  uint16_t port() const;
  TestServer& server();

  // A fresh single-use invitation token.
  std::string createInvitation();
  std::string createInvitation(const InvitationOptions& options);

  // A message from a human member of the conversation (the first human
  // member when senderId is empty); it becomes an event for every agent
  // member. Null when the conversation or sender is unknown or the sender is
  // not a member.
  json::Value postAsHuman(const std::string& conversationId, const std::string& text,
                          const std::string& senderId = {});

  // Agents created by enrolment; a repeated enrolment does not count.
  std::size_t enrolmentCount() const;
  // The client's requests (control endpoints left out), oldest first; at
  // most the last n.
  std::vector<ReceivedRequest> lastRequests(std::size_t n = std::numeric_limits<std::size_t>::max()) const;
  // Messages stored with this client_message_id in any conversation, and
  // the posts carried out with it (a repeat answers the first message and
  // stores nothing, so "exactly once" is messages == 1).
  struct ClientMessageCount {
    int64_t messages = 0;
    int64_t posts = 0;
  };
  ClientMessageCount clientMessageCount(const std::string& clientMessageId) const;
  // How many client requests had this method and path.
  std::size_t requestCount(const std::string& method, const std::string& path) const;
  void clearRequests();

  // Every audio session announced or released, oldest first: a JSON array of
  // {agent_id, runtime_id, ready, updated_at}.
  json::Value audioSessions() const;
  // Self-tests, leases, runtime reports and accepted token usage (see
  // ServiceState::selftestSnapshot).
  json::Value selftestState() const;
  // The weekly token limit and members added to every weekly-usage answer.
  void setWeeklyUsage(int64_t limitTokens, json::Value extra = json::Value::object());
  // Asked before each self-test, lease, metadata or usage request is carried
  // out, with the service locked: false answers 503 with no effect. Call
  // nothing of the service from inside it.
  void setSelftestGate(std::function<bool(const std::string& method, const std::string& path)> gate);

  std::string primaryOrgId() const;
  std::string partnerOrgId() const;
  std::string managerId() const;       // leads the primary organisation's agents
  std::string colleagueId() const;     // another human of the primary organisation
  std::string partnerHumanId() const;  // the partner organisation's manager
  std::string teamConversationId() const;
  // User ids of the enrolled agents (seats included), in order of enrolment.
  std::vector<std::string> agentIds() const;
  // The direct conversation an agent got at enrolment; empty when unknown.
  std::string agentConversationId(const std::string& agentId) const;
  // Every message of a conversation, oldest first (a JSON array; null when unknown).
  json::Value messages(const std::string& conversationId) const;
  // The whole state as JSON (users, agents, conversations with messages,
  // events, tasks, calls, feedback, assignments, secure inputs).
  json::Value snapshot() const;

  // Later requests with the agent's token answer 401.
  void revokeAgent(const std::string& agentId);
  // Lets the agent manage the organisation (its own when orgId is empty);
  // false for an unknown agent or organisation.
  bool authorizeManagement(const std::string& agentId, const std::string& orgId = {});
  // A new pending assignment for the agent; returns its id.
  std::string offerAssignment(const std::string& agentId);
  // A secure-input request of the agent in one of its conversations, as a
  // human would have filled it in; returns its id (empty when unknown).
  std::string createSecureInput(const std::string& agentId, const std::string& conversationId,
                                const std::string& state = "submitted");

  // Pauses (or resumes) automation in a conversation: its record says
  // "automation_paused". False for an unknown conversation.
  bool setAutomationPaused(const std::string& conversationId, bool paused);
  // The role a member holds in one conversation ("admin", say), shown by the
  // members answer. False for an unknown conversation or a non-member.
  bool setMemberRole(const std::string& conversationId, const std::string& userId, const std::string& role);

  void injectFailure(Failure failure);
  // For method and exact path; a later rewrite for the same pair replaces it,
  // an empty function removes it.
  void rewriteAnswers(const std::string& method, const std::string& path, Rewrite rewrite);

  // The version the manifest offers ("0.7.14" at first).
  void setLatestVersion(const std::string& version);
  // Serves this body and status for the manifest instead of the built one;
  // nullopt goes back to the built one.
  void setManifestOverride(std::optional<std::string> body, int status = 200);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace aq::testing
