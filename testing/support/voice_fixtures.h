// A voice runtime as a client package lays it out beside the executable,
// built by the test: the manifest, the runtime's files, its scripts, and in
// place of Node.js a small shell script that records what it was given and
// behaves as the test asks.
#pragma once

#include <string>
#include <vector>

namespace aq::testing {

// One platform's row of the runtime layout: the manifest's target, the name
// of node and the native binding's package suffix.
struct VoiceRow {
  std::string target;
  std::string node;
  std::string binding;
};
extern const VoiceRow kLinuxVoiceRow;
// The row of the platform this build runs on (the Linux row where none fits).
VoiceRow voiceRowForThisBuild();

// The runtime files inspection checks for the row, relative to the voice
// directory, in the order they are checked.
std::vector<std::string> voiceRuntimeFiles(const VoiceRow& row = kLinuxVoiceRow);

// A manifest for the accepted runtime on the row.
std::string compatibleVoiceManifest(const VoiceRow& row = kLinuxVoiceRow);

// What the stand-in for node does once it has written its arguments and
// environment to RECORD/args and RECORD/env and its process id to RECORD/pid.
enum class FakeNode {
  Record,  // all it reads, bootstrap line included, to RECORD/input; exits 0 at the end of its input
  Relay,   // the bootstrap line to RECORD/bootstrap, the rest of its input to its output; exits 0
  Fail,    // the bootstrap line to RECORD/bootstrap, then exits 3 at once
  Linger,  // ignores termination; its input to RECORD/input, then makes RECORD/eof and sleeps a minute
};

std::string fakeNodeScript(FakeNode mode, const std::string& recordDir);

// Writes a complete, compatible runtime into voiceDir (created with its
// parents) whose node is fakeNodeScript(mode, recordDir).
void writeVoiceRuntime(const std::string& voiceDir, FakeNode mode, const std::string& recordDir,
                       const VoiceRow& row = kLinuxVoiceRow);

// The file's bytes, or "" when it cannot be read.
std::string readOrEmpty(const std::string& path);

// Waits (a generous minute at most) until path exists; false when it never does.
bool waitForFile(const std::string& path);

}  // namespace aq::testing
