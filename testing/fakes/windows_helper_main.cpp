// A small Windows program that the platform tests start as "another process":
//   lock PATH        takes the file's lock, prints "ready", holds it until stdin closes
//   hold PATH        opens PATH without delete sharing, prints "ready", holds it until stdin closes
//   spawn-child      starts itself as "sleep", prints the child's id, waits until stdin closes
//   tree PATH        starts itself as "sleep", writes the child's id to PATH, sleeps for a long time
//   sleep            sleeps for a long time
//   args ...         prints each argument in hexadecimal, one a line
//   env NAME         prints the variable's value
//   input            reads its standard input in small pieces to the end, prints it in hexadecimal
//   service NAME LOG  runs as the service NAME with a broker that serves until it is stopped and
//                    then takes 6 s to end, appending to LOG whether it runs as a service, every
//                    status it reports and its exit code
//   secure-record PATH ...  appends to PATH one line "run", each later argument in hexadecimal,
//                    "env" and each environment entry, "input" and its standard input in hexadecimal
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "client/credentials/broker_service.h"
#include "client/platform/locks.h"
#include "client/platform/service_control.h"
#include "client/platform/standard_input.h"

namespace {

void waitForStdinEnd() {
  char buf[256];
  DWORD n = 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
  }
}

void appendLine(const std::wstring& path, const std::string& line) {
  FILE* f = ::_wfopen(path.c_str(), L"ab");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// Passes every status on to the manager and writes it down first.
class LoggingSink final : public aq::platform::ServiceStatusSink {
 public:
  LoggingSink(aq::platform::ServiceStatusSink& next, std::wstring log) : next_(next), log_(std::move(log)) {}
  void report(const aq::platform::ServiceStatus& s) override {
    appendLine(log_, std::to_string(static_cast<unsigned>(s.state)) + " " + std::to_string(s.controlsAccepted) +
                         " " + std::to_string(s.checkpoint) + " " + std::to_string(s.waitHintMs));
    next_.report(s);
  }

 private:
  aq::platform::ServiceStatusSink& next_;
  std::wstring log_;
};

int runService(const wchar_t* wideName, const std::wstring& log) {
  char name[256];
  ::WideCharToMultiByte(CP_UTF8, 0, wideName, -1, name, sizeof name, nullptr, nullptr);
  auto asService = aq::platform::runningAsService(name);
  appendLine(log, "as-service " + std::string(!asService.ok() ? asService.error().message() : *asService ? "1" : "0"));
  aq::credentials::credentialWindowsService service(
      [](const std::shared_ptr<aq::CancelToken>& ctx, const std::function<void()>& ready) {
        ready();
        while (!ctx->waitFor(std::chrono::hours(1))) {
        }
        ::Sleep(6000);
        return aq::Status();
      },
      aq::systemClock());
  aq::Status ran = aq::platform::runServiceDispatcher(
      name, [&](const std::vector<std::string>& args, aq::platform::ServiceRequests& requests,
                aq::platform::ServiceStatusSink& manager) {
        LoggingSink sink(manager, log);
        aq::platform::ServiceExit exit = service.Execute(args, requests, sink);
        appendLine(log, "exit " + std::to_string(exit.code));
        return exit;
      });
  if (!ran.ok()) appendLine(log, "dispatcher " + ran.error().message());
  return ran.ok() ? 0 : 1;
}

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring cmd = argv[1];
  if (cmd == L"lock" && argc == 3) {
    char path[4096];
    ::WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, path, sizeof path, nullptr, nullptr);
    auto lock = aq::platform::lockFile(path, true);
    if (!lock.ok()) {
      std::printf("%s\n", lock.error().message().c_str());
      return 1;
    }
    ready();
    waitForStdinEnd();
    return 0;
  }
  if (cmd == L"hold" && argc == 3) {
    HANDLE h = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    ready();
    waitForStdinEnd();
    ::CloseHandle(h);
    return 0;
  }
  if ((cmd == L"spawn-child" && argc == 2) || (cmd == L"tree" && argc == 3)) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = std::wstring(L"\"") + self + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    const unsigned long id = static_cast<unsigned long>(pi.dwProcessId);
    if (cmd == L"tree") {
      // Written under another name first, so a reader never sees half of it.
      std::wstring partial = std::wstring(argv[2]) + L".partial";
      FILE* f = ::_wfopen(partial.c_str(), L"wb");
      if (f == nullptr) return 1;
      std::fprintf(f, "%lu", id);
      std::fclose(f);
      if (!::MoveFileExW(partial.c_str(), argv[2], MOVEFILE_REPLACE_EXISTING)) return 1;
      ::Sleep(600000);
      return 0;
    }
    std::printf("%lu\n", id);
    std::fflush(stdout);
    waitForStdinEnd();
    return 0;
  }
  if (cmd == L"service" && argc == 4) return runService(argv[2], argv[3]);
  if (cmd == L"sleep") {
    ::Sleep(600000);
    return 0;
  }
  if (cmd == L"args") {
    for (int i = 2; i < argc; ++i) {
      char utf8[4096];
      int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
      for (int k = 0; k + 1 < n; ++k) std::printf("%02x", static_cast<unsigned char>(utf8[k]));
      std::printf("\n");
    }
    return 0;
  }
  if (cmd == L"input") {
    std::string all;
    for (;;) {
      char piece[7];
      auto n = aq::platform::readStandardInput(piece, sizeof piece);
      if (!n.ok()) return 4;
      if (*n == 0) break;
      all.append(piece, *n);
    }
    for (unsigned char c : all) std::printf("%02x", c);
    std::printf("\n");
    return 0;
  }
  if (cmd == L"secure-record" && argc >= 3) {
    FILE* f = ::_wfopen(argv[2], L"ab");
    if (f == nullptr) return 5;
    std::fprintf(f, "run\n");
    for (int i = 3; i < argc; ++i) {
      char utf8[4096];
      int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
      for (int k = 0; k + 1 < n; ++k) std::fprintf(f, "%02x", static_cast<unsigned char>(utf8[k]));
      std::fprintf(f, "\n");
    }
    std::fprintf(f, "env\n");
    wchar_t* block = ::GetEnvironmentStringsW();
    for (wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) std::fprintf(f, "%ls\n", e);
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
    std::fprintf(f, "input\n");
    for (;;) {
      char piece[64];
      auto n = aq::platform::readStandardInput(piece, sizeof piece);
      if (!n.ok() || *n == 0) break;
      for (std::size_t k = 0; k < *n; ++k) std::fprintf(f, "%02x", static_cast<unsigned char>(piece[k]));
    }
    std::fprintf(f, "\n");
    std::fclose(f);
    return 0;
  }
  if (cmd == L"env" && argc == 3) {
    const wchar_t* v = ::_wgetenv(argv[2]);
    if (v == nullptr) return 3;
    std::printf("%ls\n", v);
    return 0;
  }
  return 2;
}
