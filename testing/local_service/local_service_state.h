// The in-memory world of the local service: organisations, people, agents
// and everything they create. Plain records with a few operations; the
// routes (local_service.cpp) check requests and hold the one mutex around
// every use of a ServiceState.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/json.h"
#include "packages/authorization-protocol/records.h"

namespace aq::testing::emulator {

// Builds a map object from key/value pairs; keys are written in byte order.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members);
// A JSON string, or null when text is empty.
json::Value stringOrNull(const std::string& text);
// The current time, RFC 3339 in UTC with milliseconds.
std::string nowText();
// 32 lowercase hexadecimal characters from the secure generator.
std::string newHexID();

inline constexpr const char* kLatestVersion = "0.7.14";
inline constexpr const char* kGuidelinesVersion = "2025.06-basic.3";

struct Org {
  std::string id;
  std::string name;
};

struct User {
  std::string id;
  std::string orgId;
  std::string kind;  // "human" or "agent"
  std::string displayName;
  std::string role;  // humans: "manager" or "member"
  std::string homeOrgId;
  std::string homeOrgName;
  std::string sourceAgentId;  // seats of an assignment: the original agent
  std::string avatarURL;
  std::string createdAt;
};

struct Invitation {
  std::string token;
  std::string orgId;
  std::string displayName;
  bool withLeader = true;
  // Set by the first enrolment; a retry must repeat all three.
  std::string enrollmentId;
  std::string deviceId;
  std::string instanceId;
  std::string agentId;
};

struct Agent {
  std::string userId;
  std::string token;
  std::string deviceId;
  std::string instanceId;
  std::string enrollmentId;
  std::string machineName;
  std::string conversationId;  // the direct conversation made at enrolment
  std::string leaderId;        // empty: no leader configured
  std::string assignmentId;    // seats: the assignment they were joined for
  bool revoked = false;
  int64_t ackCursor = 0;
  int presenceCount = 0;
  std::string lastPresenceAt;
  json::Value capabilities = json::Value::object();  // runtime_id -> record
};

struct Receipt {
  std::string deliveredAt;
  std::string processedAt;
};

struct Message {
  json::Value record;
  std::string id;
  std::string senderId;
  std::string clientMessageId;
  int64_t seq = 0;
  std::map<std::string, Receipt> receipts;  // by user id
};

struct Conversation {
  std::string id;
  std::string orgId;
  std::string kind;  // "direct" or "group"
  std::string title;
  std::string createdBy;
  std::string createdAt;
  std::vector<std::string> members;
  std::vector<Message> messages;
  std::vector<json::Value> activity;
  // --- Codex bridge access (bridge state helper) ---
  bool automationPaused = false;
  // Roles in this conversation, by user id; a member without one has none.
  std::map<std::string, std::string> memberRoles;
  // --- end of Codex bridge access ---

  bool hasMember(std::string_view userId) const;
};

struct Event {
  int64_t id = 0;
  std::string type;
  std::string conversationId;
  json::Value data;
  std::string createdAt;
  std::set<std::string> audience;  // user ids that receive it

  json::Value toJSON() const;
};

// ---- files, attachment sessions and the edge (local_service_files.cpp) ----

struct FileVersion {
  int64_t version = 0;
  std::string name;
  std::shared_ptr<const std::string> bytes;  // shared so that answers cost no copy of the store
  std::string sha256;
  std::string storage;  // "primary" (the service) or "tokyo" (the edge)
  json::Value media;    // {kind, width, height[, duration_ms]} or null
  std::string uploadedBy;
  std::string createdAt;
};

struct StoredFile {
  std::string id;
  std::string conversationId;  // empty: the uploader's own
  std::string parentId;
  std::string ownerId;
  std::vector<FileVersion> versions;  // oldest first; the last is current
};

struct EdgeSession {
  std::string token;
  std::string agentId;
  std::string conversationId;
  bool upload = false;
  std::chrono::system_clock::time_point expires;
};

struct FileState {
  std::deque<StoredFile> files;
  std::vector<EdgeSession> sessions;
  int64_t edgeMinBytes = 0;                            // the sessions' min_bytes
  std::chrono::seconds sessionLife{std::chrono::hours(3)};
};

// ---- end of files ----

// ---- management (routes: local_service_management.cpp) ----------------------

// What agents that a human authorised to manage an organisation see and change.
struct ManagementState {
  // Agent user id -> the organisations it may manage.
  std::map<std::string, std::set<std::string>> authority;
  std::vector<json::Value> grants;
  std::vector<json::Value> hosts;  // each with its "members"
  std::vector<json::Value> orders;
  std::vector<json::Value> reports;  // each names its "order_id"
  std::vector<json::Value> audit;
  // Employees made through management. A repeat must carry the same request,
  // payload and enrolment identifier to get the same employee again.
  struct Creation {
    std::string orgId;
    std::string requestId;
    std::string digest;  // of the payload without its enrollment_id
    std::string enrollmentId;
    std::string agentId;
  };
  std::vector<Creation> creations;
  std::set<std::string> removed;  // user ids of destroyed employees
  // Answers of writes that carried a request_id, by caller, operation and
  // request_id: a retry gets the same answer and changes nothing.
  std::map<std::string, json::Value> byRequest;

  json::Value snapshot() const;
};

// ---- end of management ---------------------------------------------------------

// Records live in deques so that references stay valid while others are added.
struct ServiceState {
  std::string url;  // the service's own canonical URL
  Org primary;
  Org partner;
  std::deque<User> users;
  std::deque<Invitation> invitations;
  std::deque<Agent> agents;
  std::deque<Conversation> conversations;
  std::vector<Event> events;
  std::vector<json::Value> tasks;
  std::vector<json::Value> calls;
  std::vector<json::Value> feedback;  // posts, replies inside
  std::vector<json::Value> assignments;
  std::vector<json::Value> secureInputs;
  std::string managerId;       // the primary organisation's manager
  std::string colleagueId;     // a second human of the primary organisation
  std::string partnerHumanId;  // the partner organisation's manager
  std::string primaryTeamId;   // group conversation of each organisation
  std::string partnerTeamId;
  std::string latestVersion = kLatestVersion;
  std::size_t enrolments = 0;
  int64_t nextEventId = 1;
  FileState files;  // files, attachment sessions and the edge
  // ---- inbox (local_service_inbox.cpp) ----
  // Conversations that were deleted: lookups no longer find them.
  std::set<std::string> deletedConversations;
  // ---- end of inbox ----

  ManagementState management;  // see the management block above

  // ---- voice (testing/local_service/local_service_voice.cpp) ---------------------------
  // One record per agent and runtime identifier that announced an audio
  // session: {agent_id, runtime_id, ready, updated_at}, oldest first.
  std::vector<json::Value> audioSessions;
  // ---- end of voice ------------------------------------------------------
  // ---- credential hosts (local_service_credential_hosts.cpp) ------------
  // Hosts registered from their description, by host id: the agent whose
  // profile they run on, the raw 32-byte public key and the key version.
  struct CredentialHost {
    std::string agentId;
    std::string publicKey;
    int64_t keyVersion = 0;
    std::string configVersion;  // from the description
    std::string ownerId;        // the human who approves its operations
    // On a multi-user host, the owner of each conversation (others: ownerId).
    std::map<std::string, std::string> conversationOwners;
  };
  std::map<std::string, CredentialHost> credentialHosts;
  // Host-signed requests that passed the check, as {method, path, host_id}.
  std::vector<json::Value> signedRequests;
  // ---- end of credential hosts --------------------------------------------
  // ---- authorization protocol (local_service_authorization.cpp) -----------
  struct AuthorizationInput {
    authorization::SecureForm form;
    std::string state;  // "pending", "submitted", "claimed", "completed", "failed", ...
    std::optional<authorization::Envelope> envelope;
    int claims = 0;
  };
  struct AuthorizationExecution {
    authorization::Execution execution;
    int claims = 0;    // claim requests answered
    int executes = 0;  // of them, answered execute true
  };
  struct AuthorizationCompletion {
    std::string state;
    std::string resultCode;
    int accepted = 0;  // completions recorded (at most 1)
    int repeats = 0;   // the same completion sent again
  };
  struct AuthorizationState {
    std::map<std::string, authorization::Session> sessions;
    std::map<std::string, authorization::Connection> connections;
    std::map<std::string, authorization::Request> requests;
    std::map<std::string, AuthorizationInput> inputs;            // by form id
    std::map<std::string, AuthorizationExecution> executions;    // by invocation id
    std::map<std::string, AuthorizationCompletion> completions;  // by invocation id
    std::vector<json::Value> connectionReports;                  // {connection_id, body}
    std::vector<json::Value> inputCompletions;                   // {form_id, state}
  };
  AuthorizationState authorization;
  json::Value authorizationSnapshot() const;
  // ---- end of authorization protocol ---------------------------------------
  // ---- mail jobs (local_service_mail_jobs.cpp) -----------------------------
  struct MailJobRun {
    authorization::MailRun run;
    int claims = 0;       // claim answers that carried this run
    int executes = 0;     // of them, with execute true (at most 1)
    int completions = 0;  // completion reports accepted (at most 1)
    int repeats = 0;      // the same completion sent again
    std::vector<json::Value> reports;  // every completion body, in order
  };
  struct MailJobsState {
    std::map<std::string, authorization::MailJob> jobs;
    std::map<std::string, authorization::MailRule> rules;
    std::map<std::string, MailJobRun> runs;  // by run id
    std::map<std::string, TimePoint> startedAt;  // by job id: its runs' start, instead of now
    std::map<std::string, std::string> runIDs;   // by job id: the id of its next run, once
    int claims = 0;                          // claim requests answered
    int nextRun = 1;
  };
  MailJobsState mailJobs;
  // ---- end of mail jobs ------------------------------------------------------
  // ---- self-test (local_service_selftest.cpp), leases, runtime metadata,
  // ---- usage (local_service_host_runtime.cpp)
  // Self-tests {agent_id, id, client_test_id, event_id, state, prompt, reply,
  // completed_at, confirmations}; auto-reply leases {agent_id, runtime_id,
  // ready, expires_at, claims}; runtime reports {agent_id, host_name,
  // host_version, model, model_source, reported_at}; accepted token usage
  // {agent_id, usage_id, body, posts}; per-agent weekly limits and extra
  // members of the weekly-usage answer.
  std::vector<json::Value> selfTests;
  std::vector<json::Value> replyLeases;
  std::vector<json::Value> runtimeReports;
  std::vector<json::Value> tokenUsage;
  int64_t weeklyLimitTokens = 1000000;
  json::Value weeklyExtra = json::Value::object();
  std::string weekStart;
  // Asked before each request of these routes is carried out (with the
  // service's mutex held); false answers 503 "unavailable" with no effect.
  // Crash tests hold a request here while they kill its client.
  std::function<bool(const std::string& method, const std::string& path)> selftestGate;
  json::Value selftestSnapshot() const;
  // ---- end of self-test ---------------------------------------------------
  // ---- bridge delivery (testing/local_service/local_service_bridge.cpp) -----------------
  // Message posts carried out per client_message_id, repeats included (a
  // repeat answers the first message and stores nothing), so that tests can
  // tell "posted once" from "posted again and deduplicated".
  std::map<std::string, int64_t> postsByClientMessageId;
  // {client_message_id, messages: stored messages carrying it in any
  // conversation, posts: posts carried out with it}.
  json::Value clientMessageCount(const std::string& clientMessageId) const;
  // ---- end of bridge delivery ---------------------------------------------

  explicit ServiceState(std::string serviceURL);

  const Org* org(std::string_view id) const;
  User* user(std::string_view id);
  const User* user(std::string_view id) const;
  Agent* agentByToken(std::string_view token);
  Agent* agent(std::string_view userId);
  Conversation* conversation(std::string_view id);
  Invitation* invitation(std::string_view token);

  // The user record as the service shows it.
  json::Value userJSON(const User& u) const;
  json::Value orgJSON(const Org& o) const;
  json::Value conversationJSON(const Conversation& c) const;

  User& addUser(std::string orgId, std::string kind, std::string displayName, std::string role);
  Conversation& addConversation(std::string orgId, std::string kind, std::string title, std::string createdBy,
                                std::vector<std::string> members);
  std::string addInvitation(std::string orgId, std::string displayName, bool withLeader);
  // A new agent user with its token, direct conversation with its leader (or
  // the organisation's first human) and a seat in the team conversation.
  Agent& addAgent(const Invitation& inv, std::string enrollmentId, std::string deviceId, std::string instanceId,
                  std::string machineName);
  // The answer to an enrolment (or a repeat of it) for that agent.
  json::Value enrolmentAnswer(const Agent& a) const;
  // A customer seat for an original agent: its own user in the assignment's
  // organisation, bound to the original.
  Agent& addSeat(const Agent& original, const json::Value& assignment, std::string enrollmentId,
                 std::string deviceId, std::string instanceId, std::string machineName);

  // Appends a message with the next seq and makes its event for every other
  // member.
  Message& addMessage(Conversation& c, const User& sender, std::string clientMessageId, std::string kind,
                      json::Value body, std::string replyTo);
  Message* findMessage(Conversation& c, std::string_view id);

  json::Value offerAssignment(const std::string& agentId);

  // The guidelines document for an agent, with its digest and leader context.
  json::Value guidelinesFor(const Agent& a) const;
  static const std::string& guidelinesContent();

  // The update manifest and the bytes of each artefact it lists.
  json::Value manifest() const;
  std::optional<std::string> artifact(std::string_view filename) const;
  json::Value discovery() const;

  // Everything, for tests and the demo to look at.
  json::Value snapshot() const;
};

}  // namespace aq::testing::emulator
