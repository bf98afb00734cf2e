/*
 * Routes an operation by name: update checks, update decisions and conversation creation are
 * handled here, while the rest go to perform(). Each route hands back JSON or the first error it
 * meets, so callers see one result shape whichever was taken. A status answer makes a second stop
 * in withUpdateStatus() on its way out, which attaches the cached update state.
 */
#include "client/core/updates.h"

#include "client/core/operations.h"

namespace aq {

const ErrorIdentity kErrNotifyArgument{"notify must be true or false"};

namespace {

Result<json::Value> updateCheck(const Client& client, const std::string& profileDir,
                                const json::Value& args) {
  // Arguments that are not an object count as having no notify, which means announce. A notify
  // that is present but null still yields a pointer, so it fails both type tests below and is
  // refused.
  const json::Value* notify = args.isObject() ? args.find("notify") : nullptr;
  bool announce = true;
  if (notify != nullptr) {
    if (notify->isBool()) {
      announce = notify->asBool();
    } else if (notify->isString() && (notify->asString() == "true" || notify->asString() == "false")) {
      announce = notify->asString() == "true";
    } else {
      return Error::fixed(kErrNotifyArgument);
    }
  }
  return json::toJSON(announce ? checkClientUpdate(client, profileDir)
                               : checkClientUpdateQuiet(client, profileDir));
}

Result<json::Value> createConversation(const Client& client, const json::Value& args) {
  // Null arguments become {} so that the request body is an object rather than null.
  const json::Value body = args.isNull() ? json::Value::object() : args;
  json::Value answer;
  AQ_TRY(client.json("POST", "/v1/conversations", &body, &answer));
  return answer;
}

}  // namespace

Result<json::Value> withUpdateStatus(Result<json::Value> result, const Client& client,
                                     const std::string& profileDir) {
  if (!result.ok() || !result->isObject()) return result;
  json::Value update = json::toJSON(cachedClientUpdate(client, profileDir));
  // Overwriting in place keeps the key single when a result passes through twice.
  if (json::Value* existing = result->find("client_update")) {
    *existing = std::move(update);
  } else {
    result->set("client_update", std::move(update));
  }
  return result;
}

Result<json::Value> performWithUpdates(const Client& client, const std::string& profileDir,
                                       const std::string& name, const json::Value& args) {
  if (name == "update_check") return updateCheck(client, profileDir, args);
  if (name == "update_decision") {
    AQ_ASSIGN(ClientUpdateStatus status, recordClientUpdateDecision(client, profileDir, args));
    return json::toJSON(status);
  }
  if (name == "conversation_create") return createConversation(client, args);
  Result<json::Value> result = perform(client, profileDir, name, args);
  if (name == "status") return withUpdateStatus(std::move(result), client, profileDir);
  return result;
}

}  // namespace aq
