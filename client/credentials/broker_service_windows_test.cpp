// The broker's service handler under the system's own service control
// manager: created, started, queried and stopped as an operator would.
#include "client/credentials/broker_service.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/platform/files.h"
#include "client/platform/service_control.h"
#include "client/platform/windows_support.h"
#include "testing/fakes/windows_helper.h"
#include "testing/support/scratch.h"

namespace aq::credentials {
namespace {

using namespace std::chrono_literals;

using platform::win::ServiceHandle;

// Polls the service until it is in `state` or the time is up.
SERVICE_STATUS waitForState(SC_HANDLE service, DWORD state, std::chrono::seconds patience) {
  // Zeroed so that a first query that fails returns state 0, which is no valid service state. The
  // caller has to compare the state itself, as a timeout isn't reported separately.
  SERVICE_STATUS s{};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The query comes before the deadline check, so the status is read at least once and the one
  // returned is the latest read.
  while (::QueryServiceStatus(service, &s) && s.dwCurrentState != state &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  return s;
}

// Adds no escaping, so the text must contain no quote and must not end in a backslash. The two
// paths passed below meet this.
std::wstring quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

TEST(CredentialWindowsServiceManager, StartsRunsAndStopsUnderTheServiceControlManager) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) GTEST_SKIP() << "the service control manager refused access: " << ::GetLastError();
  aq::testing::TempDir dir;
  const std::string log = dir.sub("service.log");
  // The process id keeps test processes running at the same time from using one service name.
  const std::wstring name = L"aq-broker-test-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring command = quoted(platform::win::widen(aq::testing::windowsHelperPath())) + L" service " +
                               name + L" " + quoted(platform::win::widen(log));
  // Started on demand only and in a process of its own. With no account name given, Windows runs
  // it as LocalSystem.
  ServiceHandle service(::CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                         command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) GTEST_SKIP() << "this system does not let the test create a service: " << ::GetLastError();
  // Borrows the handle and is declared after its owner, so it is destroyed first, while the handle
  // is still open. It also runs when an assertion leaves the test early; if the service has
  // already stopped, the stop request fails and is ignored.
  struct Remove {
    SC_HANDLE h;
    ~Remove() {
      SERVICE_STATUS s{};
      ::ControlService(h, SERVICE_CONTROL_STOP, &s);
      ::DeleteService(h);
    }
  } remove{service.get()};

  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
  // StartServiceW returns before the service reports that it is running, hence the polling.
  SERVICE_STATUS running = waitForState(service.get(), SERVICE_RUNNING, 20s);
  ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  // The manager runs the service in another process than this one.
  auto here = platform::runningAsService(platform::win::narrow(name));
  ASSERT_TRUE(here.ok()) << here.error().message();
  EXPECT_FALSE(*here);

  SERVICE_STATUS stopping{};
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &stopping)) << ::GetLastError();
  SERVICE_STATUS stopped = waitForState(service.get(), SERVICE_STOPPED, 30s);
  ASSERT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);

  // The broker took 6 s to end, so the stop reported itself twice.
  auto text = platform::readFile(log);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The rows of four numbers are state, accepted controls, checkpoint and wait hint in
  // milliseconds. State 2 is start pending, 4 running and 3 stop pending; 5 is stop (1) plus
  // shutdown (4). With a report every 5 s, an end after 6 s gives checkpoints 0 and 1, and the
  // next would only be due at 10 s.
  EXPECT_EQ(*text,
            "as-service 1\n"
            "2 0 0 30000\n"
            "4 5 0 0\n"
            "3 0 0 30000\n"
            "3 0 1 30000\n"
            "exit 0\n");
}

}  // namespace
}  // namespace aq::credentials
