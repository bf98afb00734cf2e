/*
 * Lays out a voice runtime on disk whose node is a generated shell script, and gives tests the
 * means to follow that script. A VoiceRow picks the file names and the manifest's target, and a
 * FakeNode mode picks the script's ending. The script reports through files in recordDir, which a
 * test awaits with waitForFile and reads with readOrEmpty.
 */
#include "testing/support/voice_fixtures.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/platform/process_info.h"
#include "testing/support/scratch.h"

namespace aq::testing {

const VoiceRow kLinuxVoiceRow{"linux-amd64", "node", "linux-x64-gnu"};

VoiceRow voiceRowForThisBuild() {
  // Both parts must match: Windows on another architecture gets the Linux row too.
  if (platform::operatingSystemName() == "windows" && platform::architectureName() == "amd64") {
    return {"windows-amd64", "node.exe", "win32-x64-msvc"};
  }
  return kLinuxVoiceRow;
}

std::vector<std::string> voiceRuntimeFiles(const VoiceRow& row) {
  return {
      row.node,
      "node_modules/@livekit/rtc-node/dist/index.cjs",
      "node_modules/@livekit/rtc-node/dist/log.cjs",
      "node_modules/@livekit/rtc-ffi-bindings/index.js",
      "node_modules/@livekit/rtc-ffi-bindings/native.js",
      "node_modules/@livekit/rtc-ffi-bindings-" + row.binding + "/rtc-node." + row.binding + ".node",
  };
}

std::string compatibleVoiceManifest(const VoiceRow& row) {
  return R"({"schema":1,"target":")" + row.target + R"(","node_version":"22.22.2","rtc_node":"1.1.0",)"
         R"("ffi":"0.12.76","runtime_id":"node22.22.2-rtc1.1.0-ffi0.12.76-v1","packaged_by":"tests"})";
}

std::string fakeNodeScript(FakeNode mode, const std::string& recordDir) {
  // recordDir lands inside single quotes, so it may hold spaces but no single quote.
  std::string s = "#!/bin/sh\nrec='" + recordDir + "'\n";
  s += "printf '%s\\n' \"$@\" > \"$rec/args\"\n";
  s += "env > \"$rec/env\"\n";
  // The rename makes pid appear with its content complete, and args and env are finished by then,
  // so waiting for pid covers all three.
  s += "echo $$ > \"$rec/pid.tmp\" && mv \"$rec/pid.tmp\" \"$rec/pid\"\n";
  // The shell's read takes a pipe byte by byte and never more than the line,
  // so what follows the bootstrap line stays for the next step.
  const std::string bootstrap =
      "IFS= read -r line\nprintf '%s\\n' \"$line\" > \"$rec/bootstrap.tmp\" && "
      "mv \"$rec/bootstrap.tmp\" \"$rec/bootstrap\"\n";
  switch (mode) {
    case FakeNode::Record:
      // cat returns only at the end of input, so the file named input appears once everything has
      // been read.
      s += "cat > \"$rec/input.tmp\"\nmv \"$rec/input.tmp\" \"$rec/input\"\nexit 0\n";
      break;
    case FakeNode::Relay:
      s += bootstrap + "cat\nexit 0\n";
      break;
    case FakeNode::Fail:
      s += bootstrap + "exit 3\n";
      break;
    case FakeNode::Linger:
      // The ignored signals stay ignored in cat and sleep, which inherit the setting. Here input
      // is written in place and may be seen half full; eof is the file to wait for.
      s += "trap '' TERM INT HUP\ncat > \"$rec/input\"\ntouch \"$rec/eof\"\nsleep 60\n";
      break;
  }
  return s;
}

void writeVoiceRuntime(const std::string& voiceDir, FakeNode mode, const std::string& recordDir,
                       const VoiceRow& row) {
  namespace fs = std::filesystem;
  fs::create_directories(voiceDir);
  writeFileOrDie(voiceDir + "/asset-manifest.json", compatibleVoiceManifest(row));
  for (const std::string& rel : voiceRuntimeFiles(row)) {
    const fs::path path = fs::path(voiceDir) / rel;
    fs::create_directories(path.parent_path());
    writeFileOrDie(path.string(), "// " + rel + "\n");
  }
  // The loop above has already put a placeholder at row.node, the list's first entry, so the
  // script must be written after it.
  writeFileOrDie(voiceDir + "/" + row.node, fakeNodeScript(mode, recordDir));
  ::chmod((voiceDir + "/" + row.node).c_str(), 0755);
  writeFileOrDie(voiceDir + "/runtime.mjs", "// runtime\n");
  writeFileOrDie(voiceDir + "/protocol.mjs", "// protocol\n");
  writeFileOrDie(voiceDir + "/PROTOCOL.md", "# Protocol\n");
}

std::string readOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // When the open failed this inserts nothing, and the result is the empty string.
  s << in.rdbuf();
  return s.str();
}

bool waitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // Existence says nothing about content, so wait for files that are renamed into place or made
    // last.
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace aq::testing
