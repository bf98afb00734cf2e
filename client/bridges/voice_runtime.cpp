/*
 * Decides whether the runtime files beside an executable can be used, and derives the start paths
 * and the host's configuration document from that verdict. inspectVoiceRuntime is the centre: it
 * finds the platform's row in kTargets, then checks the directory, the manifest and the required
 * files, stopping at the first reason against. voiceRuntimePaths turns an unfavourable record into
 * an error, while voiceConfig embeds the record as it is and so still yields a document when the
 * runtime is unusable. The file system is examined anew on each call, so a verdict holds only for
 * the moment it was made. voiceEnvironment is independent of all this and only filters the entries
 * it is given.
 */
#include "client/bridges/voice_runtime.h"

#include <array>
#include <cstdint>
#include <optional>

#include "client/core/identity.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"

namespace aq::bridges {

const ErrorIdentity kErrVoiceScriptsMissing{
    "voice client scripts are missing or invalid; extract the client update or complete client "
    "package beside the executable"};

namespace {

// One supported platform. platformArch is the lookup key, target is the spelling the manifest must
// use, node is relative to the voice directory, and nativePackage is the suffix of the native
// addon's package. The views point at string literals, so rows stay valid for the life of the
// program.
struct VoiceTarget {
  std::string_view platformArch;
  std::string_view target;
  std::string_view node;
  std::string_view nativePackage;
};

// The spellings differ between columns: darwin/arm64 is "macos-arm64" in the manifest but
// "darwin-arm64" in the package name. A pair without a row, such as linux/arm64, is reported as
// unsupported.
constexpr std::array<VoiceTarget, 4> kTargets = {{
    {"linux/amd64", "linux-amd64", "node", "linux-x64-gnu"},
    {"darwin/amd64", "macos-amd64", "node", "darwin-x64"},
    {"darwin/arm64", "macos-arm64", "node", "darwin-arm64"},
    {"windows/amd64", "windows-amd64", "node.exe", "win32-x64-msvc"},
}};

// Matches "platform/arch" without building the joined string. The length test comes first and
// keeps the index of the slash in range: for "linux" and "amd64" the key must have 5 + 1 + 5 = 11
// characters, with the slash at index 5.
const VoiceTarget* findTarget(std::string_view platform, std::string_view arch) {
  for (const VoiceTarget& t : kTargets) {
    std::string_view pa = t.platformArch;
    if (pa.size() == platform.size() + 1 + arch.size() && pa.starts_with(platform) &&
        pa[platform.size()] == '/' && pa.ends_with(arch)) {
      return &t;
    }
  }
  return nullptr;
}

// The manifest as whoever packaged the runtime wrote it; members not listed
// are ignored.
struct VoiceAssetManifest {
  // Starts at 0, so a manifest without a schema member fails the check for 1.
  int64_t Schema = 0;
  std::string Target;
  std::string NodeVersion;
  std::string RtcNode;
  std::string Ffi;
  // Kept as written, so that a JSON null still counts as present.
  json::RawJSON RuntimeID;

  static const json::FieldTable<VoiceAssetManifest>& jsonFields() {
    static const json::FieldTable<VoiceAssetManifest> t{
        json::field("schema", &VoiceAssetManifest::Schema),
        json::field("target", &VoiceAssetManifest::Target),
        json::field("node_version", &VoiceAssetManifest::NodeVersion),
        json::field("rtc_node", &VoiceAssetManifest::RtcNode),
        json::field("ffi", &VoiceAssetManifest::Ffi),
        json::field("runtime_id", &VoiceAssetManifest::RuntimeID),
    };
    return t;
  }
};

// The six files the runtime cannot start without, in the order they are checked.
std::vector<std::string> runtimeFiles(const VoiceTarget& t) {
  // Used twice in the last path. For linux-x64-gnu it becomes
  // node_modules/@livekit/rtc-ffi-bindings-linux-x64-gnu/rtc-node.linux-x64-gnu.node.
  const std::string native(t.nativePackage);
  return {
      std::string(t.node),
      "node_modules/@livekit/rtc-node/dist/index.cjs",
      "node_modules/@livekit/rtc-node/dist/log.cjs",
      "node_modules/@livekit/rtc-ffi-bindings/index.js",
      "node_modules/@livekit/rtc-ffi-bindings/native.js",
      "node_modules/@livekit/rtc-ffi-bindings-" + native + "/rtc-node." + native + ".node",
  };
}

// The manifest's verdict: empty when it names the accepted runtime for this
// target, else the reason.
std::string_view checkManifest(const std::string& voiceDir, const VoiceTarget& target) {
  const std::string path = platform::joinPath(voiceDir, kVoiceManifestName);
  // Looks at the entry itself, so a link in the manifest's place is not a regular file and gives
  // invalid_manifest. Only an entry that does not exist counts as missing; other errors also give
  // invalid_manifest.
  auto st = platform::linkStatus(path);
  if (!st.ok()) return platform::isNotFound(st.error()) ? kVoiceMissing : kVoiceInvalidManifest;
  if (st->type != platform::FileType::Regular || st->size > kVoiceManifestLimit) {
    return kVoiceInvalidManifest;
  }
  platform::ReadOptions opts;
  // The limit is set again for the read because the file can change after its size was looked up.
  opts.maxBytes = kVoiceManifestLimit;
  opts.regularOnly = true;
  auto text = platform::readFile(path, opts);
  if (!text.ok()) return kVoiceInvalidManifest;

  VoiceAssetManifest m;
  if (!json::decode(*text, m, json::kLenient).ok() || m.Schema != 1) return kVoiceInvalidManifest;
  if (m.NodeVersion != kVoiceNodeVersion || m.RtcNode != kVoiceRtcNodeVersion || m.Ffi != kVoiceFfiVersion) {
    return kVoiceVersionMismatch;
  }
  // The identifier is optional, but if present it must be the accepted string. A JSON null arrives
  // here as the text null, parses, is not a string and so gives runtime_id_mismatch.
  if (!m.RuntimeID.text.empty()) {
    auto id = json::parse(m.RuntimeID.text);
    if (!id.ok() || !id->isString() || id->asString() != kVoiceRuntimeID) return kVoiceRuntimeIDMismatch;
  }
  // Has to stay the last check: inspectVoiceRuntime takes target_mismatch to mean that the
  // versions and the identifier have already passed.
  if (m.Target != target.target) return kVoiceTargetMismatch;
  return {};
}

// Changes only a to z, whatever the locale; other bytes, including those of UTF-8 sequences, stay
// as they are.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Shared by the audio and video examples in voiceConfig, so they differ only in id and the added
// video member. The sample rate must be one of the sample_rates listed there.
json::Value configureMessage(const char* id) {
  json::Value m = json::Value::object();
  m.set("id", id);
  m.set("type", "configure");
  m.set("protocol_version", 1);
  m.set("sample_rate", 24000);
  m.set("channels", 1);
  return m;
}

json::Value stringArray(std::initializer_list<const char*> items) {
  json::Value a = json::Value::array();
  for (const char* s : items) a.push(s);
  return a;
}

constexpr const char* kHostResponsibility =
    "Attach your own speech recognition, agent reasoning and TTS, or realtime audio model. No model is "
    "included or selected. Send configure only when your audio handler is ready; incoming calls require "
    "explicit call.accept. Video input/output are independent optional capabilities: declare only the "
    "host pipeline actually ready to consume/produce frames. No local camera or avatar generator starts "
    "automatically. Use video.clear/mute for pauses; an absent dynamic frame falls back to the platform "
    "avatar while audio continues. Keep reading stdout; track video.updated generations and close stdin "
    "when the handler stops.";

}  // namespace

// installed_id and reason are left out when empty, so a usable runtime shows no reason. compatible
// has no such option and is written even when false.
const json::FieldTable<VoiceRuntimeCompatibility>& VoiceRuntimeCompatibility::jsonFields() {
  static const json::FieldTable<VoiceRuntimeCompatibility> t{
      json::field("required_id", &VoiceRuntimeCompatibility::RequiredID),
      json::field("installed_id", &VoiceRuntimeCompatibility::InstalledID, json::Omit::Empty),
      json::field("compatible", &VoiceRuntimeCompatibility::Compatible),
      json::field("reason", &VoiceRuntimeCompatibility::Reason, json::Omit::Empty),
      json::field("target", &VoiceRuntimeCompatibility::Target),
  };
  return t;
}

// For /opt/app/client this gives /opt/app/voice.
std::string voiceDirectory(const std::string& executablePath) {
  return platform::joinPath(platform::parentPath(executablePath), kVoiceDirectoryName);
}

VoiceRuntimeCompatibility inspectVoiceRuntime(const std::string& executablePath, std::string_view platform,
                                              std::string_view arch) {
  // Compatible starts out false and is set only at the very end, so each early return needs to
  // fill in nothing but the reason.
  VoiceRuntimeCompatibility out;
  out.RequiredID = std::string(kVoiceRuntimeID);
  const VoiceTarget* target = findTarget(platform, arch);
  if (target == nullptr) {
    // Without a row the target is made from the caller's own names, for example "linux-arm64", so
    // that the record still says what was asked for.
    out.Target = std::string(platform) + "-" + std::string(arch);
    out.Reason = std::string(kVoiceUnsupportedTarget);
    return out;
  }
  out.Target = std::string(target->target);

  const std::string dir = voiceDirectory(executablePath);
  if (!platform::isRealDirectory(dir)) {
    out.Reason = std::string(kVoiceMissing);
    return out;
  }
  std::string_view manifestReason = checkManifest(dir, *target);
  // The accepted identifier is reported instead of the manifest's, which may have none. A runtime
  // built for another target therefore shows an installed_id although it is not compatible.
  if (manifestReason == kVoiceTargetMismatch || manifestReason.empty()) {
    out.InstalledID = out.RequiredID;
  }
  if (!manifestReason.empty()) {
    out.Reason = std::string(manifestReason);
    return out;
  }
  // Runs only after the manifest was accepted, so "missing" together with an installed_id means
  // that a runtime file is absent or unsuitable, not the directory or the manifest.
  for (const std::string& file : runtimeFiles(*target)) {
    if (!voiceRegularAsset(dir, file)) {
      out.Reason = std::string(kVoiceMissing);
      return out;
    }
  }
  out.Compatible = true;
  return out;
}

bool voiceRegularAsset(const std::string& voiceDir, std::string_view relativePath) {
  // Starts with one empty element so that back() is valid from the first character on. Both
  // separators split: "a/b\c" gives a, b and c.
  std::vector<std::string> elements{""};
  for (char c : relativePath) {
    if (c == '/' || c == '\\') {
      elements.emplace_back();
    } else {
      elements.back().push_back(c);
    }
  }
  std::string path = voiceDir;
  // Checks each step of the path by itself. A single look at the full path would follow links in
  // the directories along the way and not notice them.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    path = platform::joinPath(path, elements[i]);
    auto st = platform::linkStatus(path);
    if (!st.ok()) return false;
    // Elements before the last must be directories; the last must be a regular file with at least
    // one byte.
    if (i + 1 < elements.size()) {
      if (st->type != platform::FileType::Directory) return false;
    } else if (st->type != platform::FileType::Regular || st->size == 0) {
      return false;
    }
  }
  return true;
}

Result<VoiceRuntimePaths> voiceRuntimePaths(const std::string& executablePath) {
  const std::string_view os = platform::operatingSystemName();
  const std::string_view arch = platform::architectureName();
  VoiceRuntimeCompatibility c = inspectVoiceRuntime(executablePath, os, arch);
  // The error carries the reason from the record, so a missing directory on linux/amd64 reads
  // "voice runtime unavailable (missing)" and names linux-amd64 as the target to install.
  if (!c.Compatible) {
    return Error::plain("voice runtime unavailable (" + c.Reason + "); install matching voice runtime " +
                        c.RequiredID + " for " + c.Target +
                        " or extract the complete client package beside the executable");
  }
  const std::string dir = voiceDirectory(executablePath);
  // The inspection does not cover the scripts, so a compatible runtime can still fail here.
  // protocol.mjs is required too, although only the path of runtime.mjs is returned.
  if (!voiceRegularAsset(dir, "runtime.mjs") || !voiceRegularAsset(dir, "protocol.mjs")) {
    return Error::fixed(kErrVoiceScriptsMissing);
  }
  // A compatible runtime has a row, so the lookup cannot fail here.
  const VoiceTarget* target = findTarget(os, arch);
  return VoiceRuntimePaths{platform::joinPath(dir, target->node), platform::joinPath(dir, "runtime.mjs")};
}

std::vector<std::string> voiceEnvironment(const std::vector<std::string>& entries) {
  // Names must be in capitals here, because entries are converted to capitals before the
  // comparison; a lower-case name in this list would match nothing.
  static constexpr std::array<std::string_view, 5> kDropped = {
      "NODE_PATH", "NODE_OPTIONS", "AGENT_QUORVEL_INVITE", "NODE_TLS_REJECT_UNAUTHORIZED",
      "LIVEKIT_DEBUG_LOG_ROOM_EVENTS"};
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    // The name is what stands before the first equals sign, or the whole entry if there is none.
    // Node_Options=x is dropped, while NODE_PATHS=x is kept because whole names are compared.
    const std::string name = upperASCII(std::string_view(entry).substr(0, entry.find('=')));
    bool dropped = false;
    for (std::string_view d : kDropped) dropped = dropped || name == d;
    if (!dropped) out.push_back(entry);
  }
  return out;
}

Result<json::Value> voiceConfig(std::string_view profileName, const std::string& profileDir) {
  AQ_ASSIGN(json::Value doc, standardMCPConfig(profileName, profileDir));
  // Without a command member the executable path is empty; the document is still produced, with
  // the protocol path and the runtime record worked out from that empty path.
  const json::Value* command = doc.find("command");
  const std::string executable = command != nullptr ? command->asString() : std::string();

  doc.set("transport", "stdio-jsonl");
  doc.set("protocol_version", 1);
  // The profile name is an array element of its own, so a name with spaces remains one argument.
  doc.set("args", json::Value::array({"voice-bridge", "--profile", std::string(profileName)}));
  doc.set("protocol_file", platform::joinPath(voiceDirectory(executable), "PROTOCOL.md"));
  doc.set("voice_runtime", json::toJSON(inspectVoiceRuntime(executable, platform::operatingSystemName(),
                                                            platform::architectureName())));
  doc.set("configure", configureMessage("configure-1"));

  // The example has to stay within video_limits below: 320 by 240 at 5 frames a second fits 640 by
  // 360 at 10, and both dimensions are even.
  json::Value video = json::Value::object();
  video.set("input", true);
  video.set("output", true);
  video.set("width", 320);
  video.set("height", 240);
  video.set("fps", 5);
  json::Value videoExample = configureMessage("configure-video-1");
  videoExample.set("video", std::move(video));
  doc.set("video_configure_example", std::move(videoExample));

  json::Value limits = json::Value::object();
  limits.set("encoding", "rgb24");
  limits.set("max_width", 640);
  limits.set("max_height", 360);
  limits.set("max_fps", 10);
  limits.set("even_dimensions", true);
  limits.set("frame_must_fit_configuration", true);
  limits.set("idle_timeout_ms", 2000);
  limits.set("max_pending_output_frames", 1);
  limits.set("max_jsonl_bytes", 1048576);
  doc.set("video_limits", std::move(limits));

  doc.set("call_modes", stringArray({"audio", "video"}));
  // Describes the audio samples; the encoding of video frames is the separate one inside
  // video_limits.
  doc.set("encoding", "pcm_s16le");
  doc.set("sample_rates", json::Value::array({16000, 24000, 48000}));
  doc.set("features", stringArray({"incoming_calls", "outgoing_calls", "audio_input", "audio_output",
                                   "audio_clear", "video_input", "video_output", "video_clear", "video_mute",
                                   "hangup", "capability_lease"}));
  doc.set("host_responsibility", kHostResponsibility);
  return doc;
}

}  // namespace aq::bridges
