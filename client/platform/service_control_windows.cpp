#include "client/platform/service_control.h"

#include "client/platform/windows_support.h"

#include <tlhelp32.h>

#include <cwchar>

namespace aq::platform {

namespace {

// The system's own name for the service control manager's process.
constexpr wchar_t kServicesExe[] = L"services.exe";

// The entry of one process in a snapshot of all of them.
bool findProcess(HANDLE snapshot, DWORD pid, PROCESSENTRY32W& found) {
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      found = entry;
      return true;
    }
  }
  return false;
}

// The base name of an executable path as the snapshot reports it.
const wchar_t* baseNameOf(const wchar_t* path) {
  const wchar_t* base = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (*p == L'\\' || *p == L'/') base = p + 1;
  }
  return base;
}

// What the dispatcher's callbacks share: the system gives the service's main
// function no context of its own, and one process runs one service.
struct Dispatch {
  std::wstring name;
  ServiceHandler handler;
  ServiceRequests requests;
  SERVICE_STATUS_HANDLE handle = nullptr;
};
Dispatch* gDispatch = nullptr;

class ManagerSink final : public ServiceStatusSink {
 public:
  explicit ManagerSink(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  void report(const ServiceStatus& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(status.state);
    s.dwControlsAccepted = status.controlsAccepted;
    s.dwCheckPoint = status.checkpoint;
    s.dwWaitHint = status.waitHintMs;
    ::SetServiceStatus(handle_, &s);
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
};

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP: d->requests.push(ServiceRequest::Stop); return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN: d->requests.push(ServiceRequest::Shutdown); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: d->requests.push(ServiceRequest::Interrogate); return NO_ERROR;
    default: d->requests.push(ServiceRequest::Other); return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch* d = gDispatch;
  d->handle = ::RegisterServiceCtrlHandlerExW(d->name.c_str(), controlHandler, d);
  if (d->handle == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::narrow(argv[i]));
  ManagerSink sink(d->handle);
  const ServiceExit exit = d->handler(args, d->requests, sink);
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  s.dwWin32ExitCode = exit.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : exit.code;
  s.dwServiceSpecificExitCode = exit.serviceSpecific ? exit.code : 0;
  ::SetServiceStatus(d->handle, &s);
}

}  // namespace

// A service runs in session 0 as a child of the service control manager;
// a console start, even an elevated one, is neither.
Result<bool> runningAsService() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return win::lastError("ProcessIdToSessionId");
  if (session != 0) return false;
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return win::lastError("CreateToolhelp32Snapshot");
  PROCESSENTRY32W self{};
  if (!findProcess(snapshot.get(), ::GetCurrentProcessId(), self)) return false;
  PROCESSENTRY32W parent{};
  if (!findProcess(snapshot.get(), self.th32ParentProcessID, parent)) return false;
  return _wcsicmp(baseNameOf(parent.szExeFile), kServicesExe) == 0;
}

Status runServiceDispatcher(const std::string& name, ServiceHandler handler) {
  if (gDispatch != nullptr) return Error::plain("the service dispatcher is already running");
  Dispatch d;
  d.name = win::widen(name);
  d.handler = std::move(handler);
  gDispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once every service of the table has reported itself stopped.
  const BOOL ran = ::StartServiceCtrlDispatcherW(table);
  const DWORD err = ran ? 0 : ::GetLastError();
  gDispatch = nullptr;
  if (!ran) return win::systemError(err, "StartServiceCtrlDispatcherW");
  return Status();
}

}  // namespace aq::platform
