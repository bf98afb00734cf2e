// The voice bridge: runs the voice runtime beside the executable as a child,
// hands it the enrolled profile in one bootstrap line, relays the host's
// input to it byte for byte (the child writes to our standard output
// itself), and tells the service that its audio session is released when it
// stops. One voice bridge per profile, across processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/error.h"
#include "client/core/api_client.h"
#include "client/platform/process.h"

namespace aq::bridges {

// "another voice bridge already owns this profile"
extern const ErrorIdentity kErrVoiceBridgeOwned;
// "could not start bundled voice runtime"
extern const ErrorIdentity kErrVoiceStart;
// "voice runtime initialization failed"
extern const ErrorIdentity kErrVoiceInitialization;
// "voice runtime stopped; check protocol errors and the complete client package"
extern const ErrorIdentity kErrVoiceStopped;

inline constexpr std::chrono::milliseconds kVoiceWaitDelay{5000};
inline constexpr std::chrono::milliseconds kAudioReleaseTimeout{3000};
inline constexpr const char* kAudioSessionPath = "/v1/agent-audio-session";

// Up to n bytes of the host's input, blocking until some are there; 0 at its
// end. The relay may still be blocked in it after the bridge has returned,
// so whatever it uses must stay valid for as long as the process lives (or
// until it returns).
using ByteReader = std::function<Result<std::size_t>(char* buffer, std::size_t n)>;

// The `voice-bridge` command: finds the runtime beside the executable and
// runs it until it ends, the input ends or an interrupt or termination
// request arrives. The child writes to this process's standard output;
// `output` is flushed before it starts so nothing of ours comes after its
// first bytes.
Status runVoiceBridge(const Client& client, const std::string& profileDir, ByteReader input,
                      std::ostream& output);

// Runs program with args as the voice runtime under the profile's voice
// lock. `output` says where the child's standard output goes (this process's
// own for the command). `cancel` ends the run in order: the child's input
// is closed and it gets waitDelay to end before it is killed.
Status runVoiceProcess(const std::shared_ptr<CancelToken>& cancel, const Client& client,
                       const std::string& profileDir, const std::string& program, ByteReader input,
                       const std::vector<std::string>& args, platform::StreamMode output,
                       std::chrono::milliseconds waitDelay);

// The bootstrap line: {"profile", "protocol_version": 1, "runtime_id",
// "type": "bootstrap"} compactly, <, > and & escaped, and a line feed. It
// carries the agent's token and goes nowhere but the child's input.
std::string voiceBootstrapLine(const Profile& profile, const std::string& runtimeID);

}  // namespace aq::bridges
