#include "client/platform/service_control.h"

#include "client/platform/windows_support.h"

namespace aq::platform {

namespace {

constexpr int kProcessIdAttempts = 20;
constexpr DWORD kProcessIdPauseMs = 50;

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

// The manager itself says which process runs the service. Between starting
// the process and recording its id it may still show none, so a start
// pending without a process is asked about again for a moment.
Result<bool> runningAsService(const std::string& name) {
  win::ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return win::lastError("OpenSCManagerW");
  win::ServiceHandle service(::OpenServiceW(manager.get(), win::widen(name).c_str(), SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST || err == ERROR_INVALID_NAME) return false;
    return win::systemError(err, "OpenServiceW");
  }
  for (int attempt = 0; attempt < kProcessIdAttempts; ++attempt) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                sizeof(status), &needed)) {
      return win::lastError("QueryServiceStatusEx");
    }
    if (status.dwProcessId == ::GetCurrentProcessId()) return true;
    if (status.dwProcessId != 0 || status.dwCurrentState != SERVICE_START_PENDING) return false;
    ::Sleep(kProcessIdPauseMs);
  }
  return false;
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
