#include "client/bridges/voice_bridge.h"

#include <optional>
#include <thread>
#include <utility>

#include "client/base/mutex.h"
#include "client/bridges/voice_runtime.h"
#include "client/core/storage.h"
#include "client/platform/process_info.h"
#include "client/platform/signals.h"

namespace aq::bridges {

const ErrorIdentity kErrVoiceBridgeOwned{"another voice bridge already owns this profile"};
const ErrorIdentity kErrVoiceStart{"could not start bundled voice runtime"};
const ErrorIdentity kErrVoiceInitialization{"voice runtime initialization failed"};
const ErrorIdentity kErrVoiceStopped{"voice runtime stopped; check protocol errors and the complete client package"};

namespace {

// What the bridge's threads share: the child's input pipe and the three
// events the main thread waits for. Owned jointly, because the input relay
// may outlive the run while it waits for host input that never comes.
struct Relay {
  Mutex mu;
  CondVar cv;
  // Not guarded as a whole: the relay writes outside the mutex, and the two
  // flags below hand the closing between it and closeInput().
  platform::Pipe pipe;
  // The relay is inside a write; closing the pipe then is left to it, so the
  // descriptor can never be closed (and reused) under a write.
  bool writing AQ_GUARDED_BY(mu) = false;
  bool closeRequested AQ_GUARDED_BY(mu) = false;

  bool inputEnded AQ_GUARDED_BY(mu) = false;
  bool childEnded AQ_GUARDED_BY(mu) = false;
  bool childClean AQ_GUARDED_BY(mu) = false;
  bool cancelled AQ_GUARDED_BY(mu) = false;

  // Closes the child's input now, or as soon as the write in progress ends.
  void closeInput() {
    MutexLock lock(mu);
    closeRequested = true;
    if (!writing) pipe.close();
  }
};

void relayInput(const std::shared_ptr<Relay>& relay, const ByteReader& input) {
  std::vector<char> buf(64u << 10);
  for (;;) {
    auto n = input(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    {
      MutexLock lock(relay->mu);
      if (relay->closeRequested || !relay->pipe.isOpen()) break;
      relay->writing = true;
    }
    Status written = relay->pipe.write(std::string_view(buf.data(), *n));
    {
      MutexLock lock(relay->mu);
      relay->writing = false;
      if (relay->closeRequested) relay->pipe.close();
    }
    if (!written.ok()) break;
  }
  MutexLock lock(relay->mu);
  relay->pipe.close();
  relay->inputEnded = true;
  relay->cv.notifyAll();
}

void awaitExit(const std::shared_ptr<Relay>& relay, platform::Process& child) {
  auto status = child.wait();
  MutexLock lock(relay->mu);
  relay->childEnded = true;
  relay->childClean = status.ok() && status->success();
  relay->cv.notifyAll();
}

// The service forgets the runtime's audio session. Best effort: the bridge
// stops the same way whether or not the service hears of it, and never waits
// long for it.
void releaseAudioSession(const Client& client, const std::string& runtimeID) {
  json::Value body = json::Value::object();
  body.set("ready", false);
  body.set("runtime_id", runtimeID);
  Client release = client.withCancel(nullptr).withTimeout(kAudioReleaseTimeout);
  (void)release.json("POST", kAudioSessionPath, &body, nullptr);
}

// Steps after the lock and the runtime identifier: start, bootstrap, relay, stop.
Status superviseChild(const std::shared_ptr<CancelToken>& cancel, const Client& client,
                      const std::string& runtimeID, const std::string& program, ByteReader input,
                      const std::vector<std::string>& args, platform::StreamMode output,
                      std::chrono::milliseconds waitDelay) {
  platform::SpawnOptions spawn;
  spawn.executable = program;
  spawn.args = args;
  spawn.environment = voiceEnvironment(platform::currentEnvironment());
  spawn.input = platform::StreamMode::Pipe;
  spawn.output = output;
  spawn.errorOutput = platform::StreamMode::Null;
  // A runtime left behind by a bridge that died would hold the call while a
  // new bridge takes the lock.
  spawn.endWithParent = true;
  auto started = platform::spawnProcess(spawn);
  // Making the pipe and starting the child are one step of the runner, so
  // both failures read as a failed start.
  if (!started.ok()) return Error::fixed(kErrVoiceStart);
  std::unique_ptr<platform::Process> child = std::move(started).value();

  auto relay = std::make_shared<Relay>();
  relay->pipe = std::move(child->input());
  std::thread waiter(awaitExit, relay, std::ref(*child));
  // Ends the child and waits for the waiter's result; every way out passes here.
  auto finish = [&](bool kill) {
    if (kill) (void)child->kill();
    bool clean = false;
    {
      MutexLock lock(relay->mu);
      while (!relay->childEnded) relay->cv.wait(relay->mu);
      clean = relay->childClean;
    }
    waiter.join();
    return clean;
  };

  if (!relay->pipe.write(voiceBootstrapLine(client.profile(), runtimeID)).ok()) {
    relay->pipe.close();
    finish(true);
    return Error::fixed(kErrVoiceInitialization);
  }

  std::thread(relayInput, relay, std::move(input)).detach();
  uint64_t onCancel = 0;
  if (cancel) {
    onCancel = cancel->onCancel([relay] {
      MutexLock lock(relay->mu);
      relay->cancelled = true;
      relay->cv.notifyAll();
    });
  }

  bool childFirst = false;
  bool cancelled = false;
  {
    MutexLock lock(relay->mu);
    while (!relay->childEnded && !relay->inputEnded && !relay->cancelled) relay->cv.wait(relay->mu);
    childFirst = relay->childEnded;
    cancelled = !childFirst && relay->cancelled;
  }
  if (cancel) cancel->remove(onCancel);

  if (childFirst) return finish(false) ? Status() : Status(Error::fixed(kErrVoiceStopped));
  // Either way the child sees the end of its input and gets a grace period.
  if (cancelled) relay->closeInput();
  bool ended = false;
  {
    MutexLock lock(relay->mu);
    const auto deadline = std::chrono::steady_clock::now() + waitDelay;
    while (!relay->childEnded) {
      if (!relay->cv.waitUntil(relay->mu, deadline)) break;
    }
    ended = relay->childEnded;
  }
  const bool clean = finish(!ended);
  if (cancelled || (ended && clean)) return Status();
  return Error::fixed(kErrVoiceStopped);
}

}  // namespace

std::string voiceBootstrapLine(const Profile& profile, const std::string& runtimeID) {
  json::Value line = json::Value::object();
  line.set("profile", json::toJSON(profile));
  line.set("protocol_version", 1);
  line.set("runtime_id", runtimeID);
  line.set("type", "bootstrap");
  std::string text = json::write(line);
  text.push_back('\n');
  return text;
}

Status runVoiceProcess(const std::shared_ptr<CancelToken>& cancel, const Client& client,
                       const std::string& profileDir, const std::string& program, ByteReader input,
                       const std::vector<std::string>& args, platform::StreamMode output,
                       std::chrono::milliseconds waitDelay) {
  auto lock = lockNamed(profileDir, kVoiceLock, true);
  if (!lock.ok()) return Error::fixed(kErrVoiceBridgeOwned);
  const std::string runtimeID = secretID();
  Status result = superviseChild(cancel, client, runtimeID, program, std::move(input), args, output, waitDelay);
  // The session is released while the lock still keeps a new bridge out.
  releaseAudioSession(client, runtimeID);
  lock->unlock();
  return result;
}

Status runVoiceBridge(const Client& client, const std::string& profileDir, ByteReader input,
                      std::ostream& output) {
  AQ_ASSIGN(std::string executable, platform::executablePath());
  AQ_ASSIGN(VoiceRuntimePaths paths, voiceRuntimePaths(executable));
  platform::ignoreBrokenPipes();
  std::shared_ptr<CancelToken> interrupted = platform::interruptToken();
  output.flush();
  Status result = runVoiceProcess(interrupted, client, profileDir, paths.node, std::move(input), {paths.runtime},
                                  platform::StreamMode::Inherit, kVoiceWaitDelay);
  platform::restoreDefaultSignals();
  return result;
}

}  // namespace aq::bridges
