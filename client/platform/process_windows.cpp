#include "client/platform/process.h"

#include <algorithm>
#include <map>
#include <thread>

#include "client/base/crypto.h"
#include "client/base/mutex.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/windows_support.h"

namespace aq::platform {

namespace {

using win::Handle;

// Each child that leads a group of its own, or must end with this process,
// runs in a job object of its own: the job reaches everything the child
// starts, and a job made with kill-on-close ends them all when the last handle
// to it (ours, never inherited) closes, however this process ends.
struct Registry {
  Mutex mu;
  std::map<int, HANDLE> jobs AQ_GUARDED_BY(mu);  // by child identifier
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: children may outlive statics
  return *r;
}

HANDLE jobOf(int pid) {
  MutexLock lock(registry().mu);
  auto it = registry().jobs.find(pid);
  return it == registry().jobs.end() ? nullptr : it->second;
}

// Only one start at a time makes handles inheritable, so one child's pipe
// ends can never leak into a child started at the same moment.
Mutex gSpawnMu;

void appendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  // The rules of CommandLineToArgvW and the C runtime: backslashes are literal
  // except before a quote, where each pair gives one backslash.
  out += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  if (!out.empty()) ::CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

// The system wants the block sorted by name without regard to case.
void wipeWide(std::wstring& s) {
  secureZero(s.data(), s.size() * sizeof(wchar_t));
  s.clear();
}

std::wstring environmentBlock(const std::vector<std::string>& entries, bool secret) {
  std::vector<std::wstring> wide;
  struct WipeWide {
    std::vector<std::wstring>& items;
    bool secret;
    ~WipeWide() {
      if (secret) {
        for (std::wstring& w : items) wipeWide(w);
      }
    }
  } wideGuard{wide, secret};
  wide.reserve(entries.size());
  for (const auto& e : entries) wide.push_back(win::widen(e));
  auto name = [](const std::wstring& e) {
    std::size_t eq = e.find(L'=', 1);
    return upper(std::wstring_view(e).substr(0, eq));
  };
  std::stable_sort(wide.begin(), wide.end(),
                   [&](const std::wstring& a, const std::wstring& b) { return name(a) < name(b); });
  std::wstring block;
  for (const auto& e : wide) {
    block += e;
    block += L'\0';
  }
  if (wide.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct ChildEnds {
  Handle in, out, err;
};

Status prepareStream(StreamMode mode, bool childReads, Handle& childEnd, Pipe& ours, DWORD stdHandle) {
  switch (mode) {
    case StreamMode::Null: {
      HANDLE h = ::CreateFileW(L"NUL", childReads ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return win::lastError("open NUL");
      childEnd = Handle(h);
      return Status::success();
    }
    case StreamMode::Inherit: {
      HANDLE own = ::GetStdHandle(stdHandle);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) return prepareStream(StreamMode::Null, childReads, childEnd, ours, stdHandle);
      HANDLE dup = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
        return win::lastError("duplicate standard handle");
      }
      childEnd = Handle(dup);
      return Status::success();
    }
    case StreamMode::Pipe: {
      HANDLE r = nullptr, w = nullptr;
      if (!::CreatePipe(&r, &w, nullptr, 0)) return win::lastError("pipe");
      childEnd = Handle(childReads ? r : w);
      ours = Pipe(reinterpret_cast<std::intptr_t>(childReads ? w : r));
      return Status::success();
    }
  }
  return Status::success();
}

Result<HANDLE> makeJob(bool killOnClose) {
  HANDLE job = AQ_WIN_CALL(CreateJobObjectW, nullptr, nullptr);
  if (job == nullptr) return win::lastError("create job");
  if (killOnClose) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!AQ_WIN_CALL(SetInformationJobObject, job, JobObjectExtendedLimitInformation, &limits,
                     sizeof limits)) {
      Error e = win::lastError("configure job");
      ::CloseHandle(job);
      return e;
    }
  }
  return job;
}

// The extended startup record: the handles the child may inherit, listed so
// that nothing else of ours reaches it, and the job it starts in.
class AttributeList {
 public:
  ~AttributeList() {
    if (list_ != nullptr) AQ_WIN_CALL(DeleteProcThreadAttributeList, list_);
  }
  Status init(DWORD count) {
    SIZE_T size = 0;
    AQ_WIN_CALL(InitializeProcThreadAttributeList, nullptr, count, 0, &size);
    if (size == 0) return win::lastError("startup attributes");
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!AQ_WIN_CALL(InitializeProcThreadAttributeList, list, count, 0, &size)) return win::lastError("startup attributes");
    list_ = list;
    return Status::success();
  }
  bool add(DWORD_PTR attribute, void* value, SIZE_T size) {
    return AQ_WIN_CALL(UpdateProcThreadAttribute, list_, 0, attribute, value, size, nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST ProcThreadAttributeValue(13, FALSE, TRUE, FALSE)
#endif

}  // namespace

class ProcessAccess {
 public:
  static std::unique_ptr<Process> make(int pid, bool groupLeader) {
    return std::unique_ptr<Process>(new Process(pid, groupLeader));
  }
  static void setExitHandle(Process& p, HANDLE h) { p.exitHandle_ = reinterpret_cast<std::intptr_t>(h); }
  static HANDLE exitHandle(const Process& p) { return reinterpret_cast<HANDLE>(p.exitHandle_); }
  static void setPipes(Process& p, Pipe in, Pipe out, Pipe err) {
    p.input_ = std::move(in);
    p.output_ = std::move(out);
    p.errorOutput_ = std::move(err);
  }
};

// ---------------------------------------------------------------------------
// Pipe

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void Pipe::close() {
  if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

Result<std::size_t> Pipe::read(char* buffer, std::size_t n) {
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)),
                  &got, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return win::systemError(err, "read pipe");
  }
  return static_cast<std::size_t>(got);
}

Status Pipe::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &n, nullptr)) {
      return win::lastError("write pipe");
    }
    bytes.remove_prefix(n);
  }
  return Status::success();
}

// ---------------------------------------------------------------------------
// Process

Process::~Process() {
  bool ended;
  {
    MutexLock lock(mu_);
    ended = exit_.has_value();
  }
  if (!ended) {
    auto now = waitFor(std::chrono::milliseconds(0));
    if (!now.ok() || !now->has_value()) {
      (void)kill();
      (void)wait();
    }
  }
  HANDLE job = nullptr;
  {
    MutexLock lock(registry().mu);
    auto it = registry().jobs.find(pid_);
    if (it != registry().jobs.end()) {
      job = it->second;
      registry().jobs.erase(it);
    }
  }
  if (job != nullptr) ::CloseHandle(job);
  if (exitHandle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(exitHandle_));
}

void Process::recordExit(const ExitStatus& status) {
  MutexLock lock(mu_);
  if (!exit_) exit_ = status;
}

Result<ExitStatus> Process::wait() {
  for (;;) {
    AQ_ASSIGN(std::optional<ExitStatus> st, waitFor(std::chrono::hours(1)));
    if (st) return *st;
  }
}

Result<std::optional<ExitStatus>> Process::waitFor(std::chrono::milliseconds timeout) {
  {
    MutexLock lock(mu_);
    if (exit_) return std::optional<ExitStatus>(*exit_);
  }
  HANDLE h = reinterpret_cast<HANDLE>(exitHandle_);
  DWORD rc = ::WaitForSingleObject(h, static_cast<DWORD>(std::max<long long>(0, timeout.count())));
  if (rc == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (rc != WAIT_OBJECT_0) return win::lastError("wait");
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) return win::lastError("wait");
  ExitStatus st;
  st.code = static_cast<int>(code);
  recordExit(st);
  MutexLock lock(mu_);
  return std::optional<ExitStatus>(*exit_);
}

// Windows has no request to end that a program without a console window
// could receive, so asking and forcing are the same: the whole job when the
// child leads one, else the child alone.
Status Process::signalChild(int /*signal*/) {
  {
    MutexLock lock(mu_);
    if (exit_) return Status::success();
  }
  HANDLE job = groupLeader_ ? jobOf(pid_) : nullptr;
  if (job != nullptr) {
    if (!AQ_WIN_CALL(TerminateJobObject, job, 1)) return win::lastError("kill");
    return Status::success();
  }
  if (!::TerminateProcess(reinterpret_cast<HANDLE>(exitHandle_), 1)) {
    DWORD err = ::GetLastError();
    // An ended child refuses with access denied.
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(exitHandle_), 0) == WAIT_OBJECT_0) return Status::success();
    return win::systemError(err, "kill");
  }
  return Status::success();
}

Status Process::kill() { return signalChild(9); }
Status Process::terminate() { return signalChild(15); }

// ---------------------------------------------------------------------------
// Starting

namespace {

bool hasSeparator(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

// The endings a bare program name may be given: %PATHEXT%, else the system's own list.
std::vector<std::string> executableEndings() {
  std::vector<std::string> endings;
  for (std::string& e : splitPathList(getEnvOr("PATHEXT", ".COM;.EXE;.BAT;.CMD"))) {
    if (!e.empty()) endings.push_back(std::move(e));
  }
  return endings;
}

bool endsWithNoCase(std::string_view text, std::string_view end) {
  if (end.size() > text.size()) return false;
  return upper(win::widen(text.substr(text.size() - end.size()))) == upper(win::widen(end));
}

bool isRegular(const std::string& path) {
  auto t = targetInfo(path);
  return t.ok() && t->type == FileType::Regular;
}

}  // namespace

// A name that already ends in one of the executable endings is looked for as
// it is, any other with each ending added, directory by directory. The
// working directory is not searched first: a program planted there must
// never be picked up.
Result<std::string> findExecutable(std::string_view name) {
  if (name.empty()) return win::systemError(ERROR_FILE_NOT_FOUND, "find executable");
  if (hasSeparator(name)) return std::string(name);
  const std::vector<std::string> endings = executableEndings();
  const bool hasEnding = std::any_of(endings.begin(), endings.end(),
                                     [&](const std::string& e) { return endsWithNoCase(name, e); });
  for (const std::string& dir : splitPathList(getEnvOr("PATH"))) {
    if (dir.empty()) continue;
    const std::string base = joinPath(dir, name);
    if (hasEnding) {
      if (isRegular(base)) return base;
      continue;
    }
    for (const std::string& e : endings) {
      if (isRegular(base + e)) return base + e;
    }
  }
  return win::systemError(ERROR_FILE_NOT_FOUND, "find executable " + std::string(name));
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  LPWCH block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive directories, not variables.
    if (*p == L'=') continue;
    out.push_back(win::narrow(p));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<std::unique_ptr<Process>> spawnProcess(const SpawnOptions& options) {
  const std::string context = "spawn " + options.executable;
  auto fail = [&](const Error& e) { return Error::wrap(context, e); };

  ChildEnds ends;
  Pipe in, out, err;
  if (auto st = prepareStream(options.input, true, ends.in, in, STD_INPUT_HANDLE); !st.ok()) return fail(st.error());
  if (auto st = prepareStream(options.output, false, ends.out, out, STD_OUTPUT_HANDLE); !st.ok()) return fail(st.error());
  if (auto st = prepareStream(options.errorOutput, false, ends.err, err, STD_ERROR_HANDLE); !st.ok()) return fail(st.error());

  std::wstring commandLine;
  appendQuoted(commandLine, win::widen(options.executable));
  for (const auto& a : options.args) {
    commandLine += L' ';
    appendQuoted(commandLine, win::widen(a));
  }
  std::wstring envBlock;
  struct WipeBlock {
    std::wstring& block;
    bool secret;
    ~WipeBlock() {
      if (secret) wipeWide(block);
    }
  } blockGuard{envBlock, options.secretEnvironment};
  if (options.environment) envBlock = environmentBlock(*options.environment, options.secretEnvironment);
  std::wstring exe = win::widen(options.executable);
  std::wstring cwd = win::widen(options.workingDirectory);

  HANDLE job = nullptr;
  const bool wantJob = options.ownProcessGroup || options.endWithParent;
  if (wantJob) {
    auto made = makeJob(options.endWithParent);
    if (!made.ok()) return fail(made.error());
    job = *made;
  }
  auto dropJob = [&] {
    if (job != nullptr) ::CloseHandle(job);
  };

  PROCESS_INFORMATION pi{};
  {
    MutexLock lock(gSpawnMu);
    HANDLE inherit[3] = {ends.in.get(), ends.out.get(), ends.err.get()};
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    AttributeList attrs;
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = ends.in.get();
    si.StartupInfo.hStdOutput = ends.out.get();
    si.StartupInfo.hStdError = ends.err.get();
    // The same handle twice is refused by the attribute list.
    std::vector<HANDLE> unique;
    for (HANDLE h : inherit) {
      if (std::find(unique.begin(), unique.end(), h) == unique.end()) unique.push_back(h);
    }
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (attrs.init(2).ok()) {
      bool listed = attrs.add(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, unique.data(), unique.size() * sizeof(HANDLE));
      if (job != nullptr) attrs.add(PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job);
      if (listed) {
        si.lpAttributeList = attrs.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      }
    }
    if (options.ownProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
    const bool anyInherited = options.input == StreamMode::Inherit || options.output == StreamMode::Inherit ||
                              options.errorOutput == StreamMode::Inherit;
    if (!anyInherited) flags |= CREATE_NO_WINDOW;
    BOOL ok = ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                               options.environment ? envBlock.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(),
                               &si.StartupInfo, &pi);
    DWORD createErr = ::GetLastError();
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!ok) {
      dropJob();
      return fail(win::systemError(createErr, ""));
    }
  }
  Handle thread(pi.hThread);
  Handle process(pi.hProcess);
  if (job != nullptr) {
    // Where the system ignored the job in the startup record, join it now,
    // before the child's first instruction runs.
    BOOL inJob = FALSE;
    if (!::IsProcessInJob(process.get(), job, &inJob) || !inJob) {
      if (!::AssignProcessToJobObject(job, process.get())) {
        Error e = win::lastError("assign job");
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        dropJob();
        return fail(e);
      }
    }
  }
  ::ResumeThread(thread.get());

  auto proc = ProcessAccess::make(static_cast<int>(pi.dwProcessId), options.ownProcessGroup);
  ProcessAccess::setExitHandle(*proc, process.release());
  ProcessAccess::setPipes(*proc, std::move(in), std::move(out), std::move(err));
  if (job != nullptr) {
    MutexLock lock(registry().mu);
    registry().jobs[proc->pid()] = job;
  }
  return proc;
}

// ---------------------------------------------------------------------------
// Running to completion

namespace {

// Where a stream's bytes go when they are handed over rather than kept; the
// reader may outlive runProcess, so the sink is shut (under the shared mutex)
// before runProcess returns.
struct SinkState {
  std::function<void(std::string_view)> sink;
  bool open = true;
};

// Reads a pipe to its end on a thread of its own, keeping at most `limit` bytes
// (or handing every byte to the sink, while it is open).
void capture(Pipe* pipe, std::size_t limit, std::string* out, bool* truncated, Mutex* mu,
             SinkState* sink) {
  char buf[65536];
  for (;;) {
    auto n = pipe->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
    MutexLock lock(*mu);
    if (sink != nullptr) {
      if (sink->open) sink->sink(std::string_view(buf, *n));
      continue;
    }
    std::size_t keep = std::min(*n, limit - std::min(limit, out->size()));
    out->append(buf, keep);
    if (keep < *n) *truncated = true;
  }
}

}  // namespace

Result<RunResult> runProcess(SpawnOptions spawn, const RunOptions& run) {
  struct WipeEntries {
    SpawnOptions& spawn;
    ~WipeEntries() {
      if (spawn.secretEnvironment && spawn.environment) {
        for (std::string& e : *spawn.environment) secureZero(e);
      }
    }
  } envGuard{spawn};
  spawn.input = run.input ? StreamMode::Pipe : StreamMode::Null;
  spawn.output = run.outputLimit || run.outputSink ? StreamMode::Pipe : StreamMode::Null;
  spawn.errorOutput = run.errorOutputLimit ? StreamMode::Pipe : StreamMode::Null;

  Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return win::lastError("event");
  AQ_ASSIGN(std::unique_ptr<Process> proc, spawnProcess(spawn));
  RunResult result;

  uint64_t cancelHook = 0;
  HANDLE wakeHandle = wake.get();
  if (run.cancel) cancelHook = run.cancel->onCancel([wakeHandle] { ::SetEvent(wakeHandle); });
  struct Unhook {
    const std::shared_ptr<CancelToken>& token;
    uint64_t handle;
    ~Unhook() {
      if (token && handle != 0) token->remove(handle);
    }
  } unhook{run.cancel, cancelHook};

  // The pipes' reads are detached from the handles' owners so that a
  // descendant holding a pipe open past the drain time cannot hold us.
  std::thread writer;
  if (run.input) {
    Pipe* input = &proc->input();
    const std::string* bytes = &*run.input;
    writer = std::thread([input, bytes] {
      (void)input->write(*bytes);  // a child that stops reading is not our failure
      input->close();
    });
  }
  auto outState = std::make_shared<std::pair<std::string, bool>>();
  auto errState = std::make_shared<std::pair<std::string, bool>>();
  auto sharedMu = std::make_shared<Mutex>();
  // Readers own the pipe so they can be left behind safely. A reader that has
  // finished is joined rather than left, so that no thread of ours is still
  // ending when this process exits.
  struct Reader {
    Handle done;
    std::thread thread;
  };
  struct Readers {
    std::vector<Reader> list;
    ~Readers() {
      for (Reader& r : list) {
        if (!r.thread.joinable()) continue;
        if (::WaitForSingleObject(r.done.get(), 0) == WAIT_OBJECT_0) {
          r.thread.join();
        } else {
          r.thread.detach();
        }
      }
    }
  } readers;
  auto outSink = run.outputSink ? std::make_shared<SinkState>(SinkState{run.outputSink, true}) : nullptr;
  auto startReader = [&](Pipe& pipe, std::size_t limit, std::shared_ptr<std::pair<std::string, bool>> state,
                         std::shared_ptr<SinkState> sink) {
    if (!pipe.isOpen()) return;
    auto own = std::make_shared<Pipe>(std::move(pipe));
    Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE doneDup = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), done.get(), ::GetCurrentProcess(), &doneDup, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    std::thread reader([own, limit, state, sharedMu, doneDup, sink] {
      capture(own.get(), limit, &state->first, &state->second, sharedMu.get(), sink.get());
      ::SetEvent(doneDup);
      ::CloseHandle(doneDup);
    });
    readers.list.push_back(Reader{std::move(done), std::move(reader)});
  };
  startReader(proc->output(), run.outputLimit.value_or(0), outState, outSink);
  startReader(proc->errorOutput(), run.errorOutputLimit.value_or(0), errState, nullptr);

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  bool killed = false;
  HANDLE processHandle = ProcessAccess::exitHandle(*proc);
  for (;;) {
    HANDLE waits[2] = {processHandle, wake.get()};
    DWORD ms = INFINITE;
    if (!killed && run.timeout.count() > 0) {
      auto left = run.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      ms = static_cast<DWORD>(std::max<long long>(0, left.count()));
    }
    DWORD rc = ::WaitForMultipleObjects(2, waits, FALSE, ms);
    if (rc == WAIT_OBJECT_0) break;
    if (killed) continue;
    if (run.cancel && run.cancel->cancelled()) {
      result.cancelled = killed = true;
    } else if (rc == WAIT_TIMEOUT) {
      result.timedOut = killed = true;
    } else if (rc == WAIT_OBJECT_0 + 1) {
      ::ResetEvent(wake.get());
      continue;
    } else {
      return win::lastError("wait");
    }
    AQ_TRY(proc->kill());
  }
  if (killed && spawn.ownProcessGroup) {
    // A descendant that was still being started when the job was stopped can
    // join it just after (Wine shows this), so the job is stopped again until
    // it is empty, for a bounded time.
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      Result<std::size_t> left = killProcessTree(*proc);
      if (!left.ok() || *left == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Output still in the pipes is read for a while: descendants may hold them.
  std::vector<HANDLE> dones;
  for (const Reader& r : readers.list) dones.push_back(r.done.get());
  if (!dones.empty()) {
    ::WaitForMultipleObjects(static_cast<DWORD>(dones.size()), dones.data(), TRUE,
                             static_cast<DWORD>(std::max<long long>(0, run.drainAfterExit.count())));
  }
  // The child has ended, so its end of the input is closed unless a
  // descendant still holds it; the write then fails and the writer ends.
  if (writer.joinable()) writer.join();
  {
    MutexLock lock(*sharedMu);
    if (outSink) outSink->open = false;
    result.output = outState->first;
    result.outputTruncated = outState->second;
    result.errorOutput = errState->first;
    result.errorOutputTruncated = errState->second;
  }
  AQ_ASSIGN(result.exit, proc->wait());
  return result;
}

// ---------------------------------------------------------------------------
// Process trees

// A job holds every descendant whatever becomes of its parents.
Status adoptOrphanedDescendants() { return Status::success(); }

Result<std::size_t> killProcessTree(const Process& child) {
  HANDLE job = jobOf(child.pid());
  if (job == nullptr) {
    HANDLE h = ProcessAccess::exitHandle(child);
    if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return std::size_t{0};
    if (!::TerminateProcess(h, 1) && ::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return win::lastError("kill");
    return std::size_t{1};
  }
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!AQ_WIN_CALL(QueryInformationJobObject, job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    return win::lastError("query job");
  }
  if (info.ActiveProcesses == 0) return std::size_t{0};
  if (!AQ_WIN_CALL(TerminateJobObject, job, 1)) return win::lastError("kill job");
  return static_cast<std::size_t>(info.ActiveProcesses);
}

void releaseAdoptedOrphans() {}

}  // namespace aq::platform
