// Child processes: starting a program with an explicit command line and
// environment, talking to it through pipes, waiting for it, ending it together
// with everything it started, and running it to completion with a deadline
// and capped output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/error.h"
#include "client/base/mutex.h"

namespace aq::platform {

// How a child ended. A child ended by a signal has code 128 + the signal's
// number, as shells report it, and its signal set.
struct ExitStatus {
  int code = 0;
  int signal = 0;

  bool success() const { return code == 0 && signal == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// Where one of the child's standard streams goes.
enum class StreamMode {
  Null,     // the null device
  Pipe,     // a pipe whose other end the Process handle holds
  Inherit,  // this process's own stream
};

struct SpawnOptions {
  // The program, by absolute path: it is never searched for.
  std::string executable;
  // The words after the program name (the name itself is the executable).
  std::vector<std::string> args;
  // Empty: this process's working directory.
  std::string workingDirectory;
  // "NAME=value" entries, passed exactly as given. Unset: this process's own
  // environment at the time of the start.
  std::optional<std::vector<std::string>> environment;
  // The environment holds secret bytes: every copy this layer makes of it is
  // overwritten before it is released (the caller wipes its own).
  bool secretEnvironment = false;

  StreamMode input = StreamMode::Null;
  StreamMode output = StreamMode::Null;
  StreamMode errorOutput = StreamMode::Null;

  // The child leads a process group of its own, so that kill() reaches
  // everything it starts that stays in the group, and a terminal's interrupt
  // meant for this process does not reach it.
  bool ownProcessGroup = true;
  // The child is killed by the system as soon as this process ends, however it
  // ends (a crash or a kill included). Such children are started from one
  // thread of this layer that lives as long as the process, so a process
  // that forks without exec must not start them afterwards in the copy.
  bool endWithParent = false;
};

// This process's end of a pipe to a child; closed when dropped. Reads block.
class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  bool isOpen() const { return handle_ >= 0; }
  // Up to n bytes; 0 at the end of the stream.
  Result<std::size_t> read(char* buffer, std::size_t n);
  // All of the bytes. A child that has closed its end gives an error, never a
  // signal that ends this process.
  Status write(std::string_view bytes);
  void close();

  // The descriptor (POSIX) or handle (Windows), for the platform layer.
  std::intptr_t handle() const { return handle_; }
  explicit Pipe(std::intptr_t handle) : handle_(handle) {}

 private:
  std::intptr_t handle_ = -1;
};

// A started child. Every operation is safe to call from several threads at
// once. The child's identifier stays reserved for the whole life of the handle
// (the ended child is only released when the handle goes), so kill() can never
// reach an unrelated process that was given the same identifier later.
// Dropping the handle of a child that still runs kills it (and its group) and
// waits for it.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const { return pid_; }

  // The pipes of the streams started as StreamMode::Pipe; closed otherwise.
  // Each pipe belongs to one user at a time (usually one thread per stream).
  Pipe& input() { return input_; }
  Pipe& output() { return output_; }
  Pipe& errorOutput() { return errorOutput_; }

  // Blocks until the child has ended.
  Result<ExitStatus> wait();
  // Waits at most `timeout` (zero: just looks); nullopt while it still runs.
  Result<std::optional<ExitStatus>> waitFor(std::chrono::milliseconds timeout);

  // Ends the child at once (SIGKILL on POSIX): its whole process group when it
  // leads one, else the child alone. A child that has already ended is no error.
  Status kill();
  // Asks the child (and its group) to end (SIGTERM on POSIX).
  Status terminate();

 private:
  friend Result<std::unique_ptr<Process>> spawnProcess(const SpawnOptions& options);
  friend class ProcessAccess;
  Process(int pid, bool groupLeader) : pid_(pid), groupLeader_(groupLeader) {}
  Status signalChild(int signal);
  void recordExit(const ExitStatus& status);

  int pid_;
  bool groupLeader_;
  std::intptr_t exitHandle_ = -1;  // readable once the child ended, when available
  Pipe input_;
  Pipe output_;
  Pipe errorOutput_;
  mutable Mutex mu_;
  std::optional<ExitStatus> exit_ AQ_GUARDED_BY(mu_);
};

// Starts a child. A failure leaves nothing running; the error names the step
// that failed ("spawn <executable>: <system error>").
Result<std::unique_ptr<Process>> spawnProcess(const SpawnOptions& options);

// The program `name` as found on the executable search path (PATH on POSIX);
// a name holding a separator is taken as it is. Not found: an error that
// platform::isNotFound recognises.
Result<std::string> findExecutable(std::string_view name);

// This process's environment as "NAME=value" entries, in its own order.
std::vector<std::string> currentEnvironment();

// ---------------------------------------------------------------------------
// Running to completion

struct RunOptions {
  // Written to the child's standard input, which is then closed. Unset: the
  // standard input is the null device.
  std::optional<std::string> input;
  // Captured output: at most this many bytes are kept of each stream; the rest
  // is read and dropped so the child never blocks on a full pipe. Unset: the
  // stream goes to the null device.
  std::optional<std::size_t> outputLimit = std::size_t{1} << 20;
  std::optional<std::size_t> errorOutputLimit = std::size_t{1} << 20;
  // Set: the standard output is handed here as it arrives instead of being
  // captured (outputLimit is then ignored), one piece at a time from a thread
  // of the runner's, and never after runProcess has returned.
  std::function<void(std::string_view)> outputSink;
  // Zero: no deadline. When it passes the child's group is killed.
  std::chrono::milliseconds timeout{0};
  // Cancelling kills the child's group as the deadline does.
  std::shared_ptr<CancelToken> cancel;
  // Once the child has ended, its output is still read this long for
  // descendants that hold the pipes open (they are not waited for beyond it).
  std::chrono::milliseconds drainAfterExit{2000};
};

struct RunResult {
  ExitStatus exit;
  std::string output;
  std::string errorOutput;
  bool outputTruncated = false;
  bool errorOutputTruncated = false;
  bool timedOut = false;   // the deadline killed the child
  bool cancelled = false;  // the cancel token killed the child
};

// Starts the child (the stream modes of `spawn` are replaced by what `run`
// asks for), feeds its input, collects its output and waits for it. Only a
// failed start or a failed wait is an error; how the child ended, a deadline
// included, is in the result.
Result<RunResult> runProcess(SpawnOptions spawn, const RunOptions& run = {});

// ---------------------------------------------------------------------------
// Whole process trees

// From now on, processes that lose their parent somewhere below this process
// (a grandchild that left its group and session, say) are handed to this
// process instead of the system's first process, so they can still be found
// as descendants. Lasts for the life of this process.
Status adoptOrphanedDescendants();

// Sends the kill signal to every process of the child's tree that still runs
// and returns how many it found: the child itself, its descendants, and the
// descendants this process adopted (see adoptOrphanedDescendants), except the
// trees of children held by other Process handles. Processes that have ended
// but not yet been released count as gone; adopted ones are released here.
// Zero means the tree is confirmed gone.
Result<std::size_t> killProcessTree(const Process& child);

// Releases adopted descendants that have ended (adopted processes are ours to
// release, or they would linger as finished entries in the process table).
void releaseAdoptedOrphans();

}  // namespace aq::platform
