/*
 * Exercises the judgement of a voice runtime installed beside the executable, the paths and
 * environment for starting it, and the configuration document handed to a profile's host. The
 * fixture lays down a complete Linux runtime before each of its tests; a test then damages one
 * thing and reads back Reason, Compatible and InstalledID. InstalledID shows how far an inspection
 * got: it is filled in once the manifest's versions and runtime id are accepted, so it is set for
 * a target mismatch and for a missing runtime file. Damage stays on disk, so the loops over
 * breakages restore what they broke before the next case.
 */
#include "client/bridges/voice_runtime.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>

#include "client/base/json.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/support/links.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/voice_fixtures.h"

namespace aq::bridges {
namespace {

namespace fs = std::filesystem;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

// An executable path in a scratch directory with a complete, compatible
// runtime beside it; each test breaks it in one way.
class VoiceRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inspection is given only the executable's path and looks for a directory named voice
    // next to it, so both paths must share the parent bin.
    exe_ = tmp_.sub("bin/agent-quorvel");
    voice_ = tmp_.sub("bin/voice");
    aq::testing::writeVoiceRuntime(voice_, aq::testing::FakeNode::Record, tmp_.path());
  }

  // The defaults match the Linux runtime that SetUp writes, whatever machine runs the tests.
  // Naming another platform changes what is asked for, not what is on disk.
  VoiceRuntimeCompatibility inspect(std::string_view platform = "linux", std::string_view arch = "amd64") {
    return inspectVoiceRuntime(exe_, platform, arch);
  }
  // Replaces the manifest alone. The other runtime files stay intact, so a changed verdict comes
  // from the manifest.
  void writeManifest(const std::string& text) { writeFileOrDie(voice_ + "/asset-manifest.json", text); }
  // The accepted manifest with one member's JSON replaced ("" drops it).
  std::string manifestWith(const std::string& key, const std::string& json) {
    // The json argument is JSON text, not a plain value: the string 1 is passed as "\"1\"", while
    // "1" gives a number. The case "schema 1.0" also needs the parser and writer to keep 1.0 as
    // written, since a manifest with schema 1 would be accepted.
    json::Value m = aq::testing::parsed(aq::testing::compatibleVoiceManifest());
    json::Value out = json::Value::object();
    for (const auto& member : m.members()) {
      if (member.key != key) out.set(member.key, member.value);
    }
    if (!json.empty()) out.set(key, aq::testing::parsed(json));
    return json::write(out);
  }
  // Replaces path by a link to a copy of itself.
  void linkInPlace(const std::string& path) {
    // The original must move away first, because the link takes over its name. Afterwards the
    // content is still reachable through path, so a check that follows links would notice nothing.
    fs::rename(path, path + ".real");
    // Asked of the moved copy, since path itself no longer exists here. The kind matters on
    // Windows, where links to files and to directories are created differently.
    const auto kind = fs::is_directory(path + ".real") ? aq::testing::LinkKind::Directory : aq::testing::LinkKind::File;
    // makeLink returns an empty text on success. A failed ASSERT leaves only this helper; the test
    // that called it carries on.
    ASSERT_EQ(aq::testing::makeLink(path + ".real", path, kind), "");
  }

  TempDir tmp_;
  std::string exe_;
  std::string voice_;
};

TEST_F(VoiceRuntimeTest, CompatibleRuntimeAndItsRecord) {
  VoiceRuntimeCompatibility c = inspect();
  EXPECT_TRUE(c.Compatible) << c.Reason;
  EXPECT_EQ(c.Reason, "");
  EXPECT_EQ(c.InstalledID, kVoiceRuntimeID);
  EXPECT_EQ(c.Target, "linux-amd64");
  // The whole text is compared, so member names, their order and the absence of an empty reason
  // are all fixed here.
  EXPECT_EQ(json::write(json::toJSON(c)),
            R"({"required_id":"node22.22.2-rtc1.1.0-ffi0.12.76-v1","installed_id":"node22.22.2-rtc1.1.0-ffi0.12.76-v1",)"
            R"("compatible":true,"target":"linux-amd64"})");

  // An unusable runtime leaves the empty members out.
  fs::remove_all(voice_);
  EXPECT_EQ(json::write(json::toJSON(inspect())),
            R"({"required_id":"node22.22.2-rtc1.1.0-ffi0.12.76-v1","compatible":false,"reason":"missing",)"
            R"("target":"linux-amd64"})");
}

// Target is filled in even for pairs that are refused. It is the platform, a hyphen and the
// architecture, with darwin written as macos: darwin and arm64 give macos-arm64, while
// "linux/amd64" with an empty architecture gives "linux/amd64-".
TEST_F(VoiceRuntimeTest, TargetRows) {
  struct Case {
    std::string platform, arch, target, reason;
  };
  // The runtime on disk is the Linux one, so every other supported row finds
  // a manifest for another target.
  for (const Case& c : std::vector<Case>{
           {"linux", "amd64", "linux-amd64", ""},
           {"darwin", "amd64", "macos-amd64", "target_mismatch"},
           {"darwin", "arm64", "macos-arm64", "target_mismatch"},
           {"windows", "amd64", "windows-amd64", "target_mismatch"},
           {"linux", "arm64", "linux-arm64", "unsupported_target"},
           {"windows", "386", "windows-386", "unsupported_target"},
           {"linux/amd64", "", "linux/amd64-", "unsupported_target"},
       }) {
    SCOPED_TRACE(c.platform + "/" + c.arch);
    VoiceRuntimeCompatibility got = inspect(c.platform, c.arch);
    EXPECT_EQ(got.Target, c.target);
    EXPECT_EQ(got.Reason, c.reason);
    // The manifest passed its version checks exactly when only the target differs.
    EXPECT_EQ(got.InstalledID.empty(), c.reason == "unsupported_target");
    EXPECT_EQ(got.RequiredID, kVoiceRuntimeID);
  }
}

// These breakages share one reason, so a caller cannot tell an absent directory from an absent
// manifest. The link case leads to a complete runtime and is still refused: the voice directory
// has to be a real one.
TEST_F(VoiceRuntimeTest, MissingVoiceDirectoryOrManifest) {
  // One case needs a directory link, so the whole test is skipped where such links cannot be made.
  AQ_SKIP_WITHOUT_LINKS(tmp_.path(), aq::testing::LinkKind::Directory);
  // The lambdas only describe the damage. They run inside the loop below, after the runtime has
  // been written afresh.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"no voice directory", [&] { fs::remove_all(voice_); }},
      {"voice is a file",
       [&] {
         fs::remove_all(voice_);
         writeFileOrDie(voice_, "not a directory");
       }},
      {"voice is a link to a real runtime", [&] { linkInPlace(voice_); }},
      {"no manifest", [&] { fs::remove(voice_ + "/asset-manifest.json"); }},
  };
  for (const auto& [name, breakIt] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(voice_);
    // Removing a link leaves its target alone, so the copy that linkInPlace moved aside needs a
    // removal of its own.
    fs::remove_all(voice_ + ".real");
    aq::testing::writeVoiceRuntime(voice_, aq::testing::FakeNode::Record, tmp_.path());
    breakIt();
    VoiceRuntimeCompatibility c = inspect();
    EXPECT_FALSE(c.Compatible);
    EXPECT_EQ(c.Reason, "missing");
    EXPECT_EQ(c.InstalledID, "");
  }
}

// Fixes the order of the checks: form and schema first, then versions, then runtime id, then
// target. An inspection reports the first failure only, so moving a check changes the reason users
// see.
TEST_F(VoiceRuntimeTest, ManifestChecksInOrder) {
  // padded() extends this text. A requested size must not be below its length, because the
  // subtraction is unsigned and would wrap round to a huge count.
  const std::string accepted = aq::testing::compatibleVoiceManifest();
  // White space after the value makes a manifest of any size that still parses.
  auto padded = [&](std::size_t size) { return accepted + std::string(size - accepted.size(), ' '); };
  struct Case {
    std::string name;
    std::string manifest;
    std::string reason;
  };
  // Entries with two faults prove the order: schema 2 with a wrong node_version is
  // invalid_manifest, and a false runtime_id with target "x" is runtime_id_mismatch. Absent and
  // ill-typed members differ too: no ffi is version_mismatch, but ffi 12 is invalid_manifest. An
  // absent runtime_id is accepted, while null is not. The size limit is inclusive.
  const std::vector<Case> cases = {
      {"exactly 2 MiB", padded(kVoiceManifestLimit), ""},
      {"one byte over 2 MiB", padded(kVoiceManifestLimit + 1), "invalid_manifest"},
      {"not JSON", "{\"schema\":1,", "invalid_manifest"},
      {"two values", accepted + " {}", "invalid_manifest"},
      {"an array", "[]", "invalid_manifest"},
      {"schema 2, versions also wrong", R"({"schema":2,"node_version":"1"})", "invalid_manifest"},
      {"schema as text", manifestWith("schema", "\"1\""), "invalid_manifest"},
      {"no schema", manifestWith("schema", ""), "invalid_manifest"},
      {"schema 1.0", manifestWith("schema", "1.0"), "invalid_manifest"},
      {"node 22.22.1 and a wrong target", R"({"schema":1,"target":"windows-amd64","node_version":"22.22.1",)"
                                          R"("rtc_node":"1.1.0","ffi":"0.12.76"})", "version_mismatch"},
      {"rtc_node differs", manifestWith("rtc_node", "\"1.1.1\""), "version_mismatch"},
      {"ffi missing", manifestWith("ffi", ""), "version_mismatch"},
      {"ffi a number", manifestWith("ffi", "12"), "invalid_manifest"},
      {"no runtime_id", manifestWith("runtime_id", ""), ""},
      {"runtime_id null", manifestWith("runtime_id", "null"), "runtime_id_mismatch"},
      {"runtime_id a number", manifestWith("runtime_id", "1"), "runtime_id_mismatch"},
      {"runtime_id another runtime", manifestWith("runtime_id", "\"node22.22.2-rtc1.1.0-ffi0.12.76-v2\""),
       "runtime_id_mismatch"},
      {"runtime_id wrong and target wrong",
       R"({"schema":1,"target":"x","node_version":"22.22.2","rtc_node":"1.1.0","ffi":"0.12.76","runtime_id":false})",
       "runtime_id_mismatch"},
      {"another target", manifestWith("target", "\"windows-amd64\""), "target_mismatch"},
      {"no target", manifestWith("target", ""), "target_mismatch"},
  };
  // No rebuild is needed between these cases, since each one overwrites the whole manifest and
  // touches nothing else.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeManifest(c.manifest);
    VoiceRuntimeCompatibility got = inspect();
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_EQ(got.Compatible, c.reason.empty());
    // The target is compared after the ids, so a target mismatch still reports the installed
    // runtime. The earlier failures leave InstalledID empty.
    const bool passedIDs = c.reason.empty() || c.reason == "target_mismatch";
    EXPECT_EQ(got.InstalledID, passedIDs ? std::string(kVoiceRuntimeID) : "");
  }
}

// Something that exists under the manifest's name but is not a regular file gives
// invalid_manifest, whereas no entry at all gives missing. The link to nowhere belongs to the
// first group, so the entry itself is examined and not what it points to.
TEST_F(VoiceRuntimeTest, ManifestThatIsNotARegularFile) {
  AQ_SKIP_WITHOUT_LINKS(tmp_.path(), aq::testing::LinkKind::File);
  const std::string manifest = voice_ + "/asset-manifest.json";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a directory",
       [&] {
         fs::remove(manifest);
         fs::create_directory(manifest);
       }},
      {"a link to the accepted manifest", [&] { linkInPlace(manifest); }},
      {"a link to nowhere",
       [&] {
         fs::remove(manifest);
         ASSERT_EQ(aq::testing::makeLink(tmp_.sub("nowhere"), manifest), "");
       }},
  };
  for (const auto& [name, breakIt] : cases) {
    SCOPED_TRACE(name);
    // Has to come before writeManifest: writing to a leftover link would go through to its target,
    // and a leftover directory cannot be opened as a file.
    fs::remove_all(manifest);
    fs::remove_all(manifest + ".real");
    writeManifest(aq::testing::compatibleVoiceManifest());
    breakIt();
    EXPECT_EQ(inspect().Reason, "invalid_manifest");
  }
}

// Combines each runtime file with each breakage, so a file dropped from the inspection's list
// shows up under its own name in the trace.
TEST_F(VoiceRuntimeTest, EveryRuntimeFileMustBeARealNonEmptyFile) {
  AQ_SKIP_WITHOUT_LINKS(tmp_.path(), aq::testing::LinkKind::File);
  struct Breakage {
    std::string name;
    std::function<void(const std::string& path)> apply;
  };
  // Only the link entry captures anything, because it calls the fixture's linkInPlace; the others
  // work on the path alone.
  const std::vector<Breakage> breakages = {
      {"missing", [](const std::string& p) { fs::remove(p); }},
      {"empty", [](const std::string& p) { writeFileOrDie(p, ""); }},
      {"a link to a real file", [&](const std::string& p) { linkInPlace(p); }},
      {"a directory",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
#ifndef _WIN32  // Windows keeps its named pipes out of the file system
      {"a named pipe",
       [](const std::string& p) {
         fs::remove(p);
         // Opening a pipe for reading normally blocks until a writer appears. A check that opened
         // the file before looking at its type could therefore hang here instead of answering
         // missing.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
#endif
  };
  for (const std::string& file : aq::testing::voiceRuntimeFiles()) {
    for (const Breakage& b : breakages) {
      SCOPED_TRACE(file + ": " + b.name);
      // Takes the previous breakage away completely: the ".real" copies of this test lie inside
      // voice_ and go with it.
      fs::remove_all(voice_);
      aq::testing::writeVoiceRuntime(voice_, aq::testing::FakeNode::Record, tmp_.path());
      b.apply(voice_ + "/" + file);
      VoiceRuntimeCompatibility c = inspect();
      EXPECT_EQ(c.Reason, "missing");
      EXPECT_FALSE(c.Compatible);
      // The manifest itself passed.
      EXPECT_EQ(c.InstalledID, kVoiceRuntimeID);
    }
  }
}

// The files at the end of these paths are real and complete; only a directory on the way is a
// link. Looking at the last component alone would accept them, so the components in between must
// be examined as well. The list covers several depths, down to the platform's own package
// directory.
TEST_F(VoiceRuntimeTest, LinkedDirectoryOnARuntimePath) {
  AQ_SKIP_WITHOUT_LINKS(tmp_.path(), aq::testing::LinkKind::Directory);
  for (std::string dir : {"node_modules", "node_modules/@livekit", "node_modules/@livekit/rtc-node/dist",
                          "node_modules/@livekit/rtc-ffi-bindings-linux-x64-gnu"}) {
    SCOPED_TRACE(dir);
    fs::remove_all(voice_);
    fs::remove_all(voice_ + "/" + dir + ".real");
    aq::testing::writeVoiceRuntime(voice_, aq::testing::FakeNode::Record, tmp_.path());
    linkInPlace(voice_ + "/" + dir);
    VoiceRuntimeCompatibility c = inspect();
    EXPECT_EQ(c.Reason, "missing");
    EXPECT_EQ(c.InstalledID, kVoiceRuntimeID);
  }
}

// voiceRegularAsset takes a root and a path relative to it and answers with a plain yes or no. A
// missing root or a path that runs through a file is a no, not an error.
TEST_F(VoiceRuntimeTest, RegularAssetPaths) {
  writeFileOrDie(voice_ + "/one-byte", "x");
  EXPECT_TRUE(voiceRegularAsset(voice_, "runtime.mjs"));
  EXPECT_TRUE(voiceRegularAsset(voice_, "node_modules/@livekit/rtc-node/dist/log.cjs"));
  // Separators of either kind.
  EXPECT_TRUE(voiceRegularAsset(voice_, "node_modules\\@livekit\\rtc-node\\dist\\log.cjs"));
  // One byte is the smallest size that counts; an empty file is refused, as the breakages above
  // show.
  EXPECT_TRUE(voiceRegularAsset(voice_, "one-byte"));
  EXPECT_FALSE(voiceRegularAsset(voice_, "node_modules/@livekit/rtc-node"));  // a directory
  EXPECT_FALSE(voiceRegularAsset(voice_, "runtime.mjs/more"));              // through a file
  EXPECT_FALSE(voiceRegularAsset(voice_, "absent.mjs"));
  EXPECT_FALSE(voiceRegularAsset(tmp_.sub("nowhere"), "runtime.mjs"));
}

// voiceRuntimePaths takes no platform argument and judges for the machine it runs on. The
// fixture's Linux runtime is therefore replaced by the row for this build.
TEST_F(VoiceRuntimeTest, RuntimePathsForThisBuild) {
  // The runtime of the platform this build runs on.
  const aq::testing::VoiceRow row = aq::testing::voiceRowForThisBuild();
  fs::remove_all(voice_);
  aq::testing::writeVoiceRuntime(voice_, aq::testing::FakeNode::Record, tmp_.path(), row);
  auto inspectHere = [&] { return inspect(platform::operatingSystemName(), platform::architectureName()); };
  auto paths = voiceRuntimePaths(exe_);
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  // Where node lies depends on the platform row, while runtime.mjs sits directly in the voice
  // directory on each of them.
  EXPECT_EQ(paths->node, platform::joinPath(voice_, row.node));
  EXPECT_EQ(paths->runtime, platform::joinPath(voice_, "runtime.mjs"));

  // The runtime itself is compatible, but the client's own scripts are not there.
  for (std::string script : {"runtime.mjs", "protocol.mjs"}) {
    SCOPED_TRACE(script);
    fs::remove_all(voice_);
    aq::testing::writeVoiceRuntime(voice_, aq::testing::FakeNode::Record, tmp_.path(), row);
    writeFileOrDie(voice_ + "/" + script, "");
    // The two scripts are no part of the inspection, so emptying one leaves the runtime
    // compatible. Only voiceRuntimePaths checks them, with an error of its own, which lets a user
    // learn that the client package and not the runtime is incomplete.
    EXPECT_TRUE(inspectHere().Compatible);
    auto r = voiceRuntimePaths(exe_);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kErrVoiceScriptsMissing));
    EXPECT_EQ(r.error().message(),
              "voice client scripts are missing or invalid; extract the client update or complete client package "
              "beside the executable");
  }

  writeManifest(manifestWith("target", "\"macos-arm64\""));
  auto r = voiceRuntimePaths(exe_);
  ASSERT_FALSE(r.ok());
  // The text names the reason, the required runtime id and the target of this build, not the
  // target the manifest claims, because this is what the user has to install.
  EXPECT_EQ(r.error().message(),
            "voice runtime unavailable (target_mismatch); install matching voice runtime "
            "node22.22.2-rtc1.1.0-ffi0.12.76-v1 for " + row.target +
                " or extract the complete client package beside the executable");
}

// A name must match as a whole and without regard to case: node_options goes, NODE_OPTIONS_EXTRA
// stays. An entry without an equals sign, such as Node_Path, is taken as a bare name and dropped
// too.
TEST(VoiceEnvironment, DropsOnlyTheNamedVariablesInAnyCase) {
  const std::vector<std::string> in = {
      "PATH=/usr/bin",        "NODE_OPTIONS=--require x", "node_options=--inspect", "NODE_OPTIONS_EXTRA=1",
      "NODE_PATH=/tmp",       "Node_Path",                "AGENT_QUORVEL_INVITE=inv", "AGENT_QUORVEL_HOME=/h",
      "NODE_TLS_REJECT_UNAUTHORIZED=0", "LIVEKIT_DEBUG_LOG_ROOM_EVENTS=1", "LIVEKIT_URL=wss://x",
      "=odd",                 "X=a=b",
  };
  // The remaining entries keep their order and text. "=odd", whose name is empty, and "X=a=b",
  // whose value holds another equals sign, pass through unchanged.
  const std::vector<std::string> want = {"PATH=/usr/bin", "NODE_OPTIONS_EXTRA=1", "AGENT_QUORVEL_HOME=/h",
                                         "LIVEKIT_URL=wss://x", "=odd", "X=a=b"};
  EXPECT_EQ(voiceEnvironment(in), want);
}

TEST(VoiceConfig, DocumentForTheProfile) {
  TempDir home;
  // The profile directory lies two levels below the home directory, and AGENT_QUORVEL_HOME in the
  // document is expected to be that home, not the profile directory.
  const std::string dir = home.sub("profiles/voice-1");
  auto doc = voiceConfig("voice-1", dir);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // The document names the running program as the command, which here is the test binary itself,
  // so the expected voice directory lies beside that binary.
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe.ok());
  const std::string voiceDir = platform::joinPath(platform::parentPath(*exe), "voice");

  // Holds the members that are the same on every machine. Those that depend on this machine's
  // paths and platform are added below.
  json::Value want = aq::testing::parsed(R"({
    "transport": "stdio-jsonl",
    "protocol_version": 1,
    "args": ["voice-bridge", "--profile", "voice-1"],
    "configure": {"id": "configure-1", "type": "configure", "protocol_version": 1, "sample_rate": 24000, "channels": 1},
    "video_configure_example": {"id": "configure-video-1", "type": "configure", "protocol_version": 1,
      "sample_rate": 24000, "channels": 1,
      "video": {"input": true, "output": true, "width": 320, "height": 240, "fps": 5}},
    "video_limits": {"encoding": "rgb24", "max_width": 640, "max_height": 360, "max_fps": 10,
      "even_dimensions": true, "frame_must_fit_configuration": true, "idle_timeout_ms": 2000,
      "max_pending_output_frames": 1, "max_jsonl_bytes": 1048576},
    "call_modes": ["audio", "video"],
    "encoding": "pcm_s16le",
    "sample_rates": [16000, 24000, 48000],
    "features": ["incoming_calls", "outgoing_calls", "audio_input", "audio_output", "audio_clear",
      "video_input", "video_output", "video_clear", "video_mute", "hangup", "capability_lease"],
    "host_responsibility": "Attach your own speech recognition, agent reasoning and TTS, or realtime audio model. No model is included or selected. Send configure only when your audio handler is ready; incoming calls require explicit call.accept. Video input/output are independent optional capabilities: declare only the host pipeline actually ready to consume/produce frames. No local camera or avatar generator starts automatically. Use video.clear/mute for pauses; an absent dynamic frame falls back to the platform avatar while audio continues. Keep reading stdout; track video.updated generations and close stdin when the handler stops."
  })");
  want.set("command", *exe);
  json::Value env = json::Value::object();
  env.set("AGENT_QUORVEL_HOME", home.path());
  want.set("env", env);
  want.set("protocol_file", platform::joinPath(voiceDir, "PROTOCOL.md"));
  // Calls the same inspection that the document embeds, so the expectation does not depend on
  // whether a runtime lies beside the test binary.
  want.set("voice_runtime",
           json::toJSON(inspectVoiceRuntime(*exe, platform::operatingSystemName(), platform::architectureName())));
  // Compared as text: the keys come out sorted, and nothing else is there.
  EXPECT_EQ(json::write(*doc), json::write(want));

  // A leading hyphen makes the name invalid, and the result is an error without a document
  // although the directory is the same as before.
  auto bad = voiceConfig("-bad", dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid profile name");
}

}  // namespace
}  // namespace aq::bridges
