# Unit test files that exercise POSIX behaviour directly and are left out of
# the Windows build.
set(AQ_POSIX_ONLY_TESTS
  client/platform/files_test.cpp
  client/platform/locks_test.cpp
  client/platform/process_test.cpp
  client/platform/signals_test.cpp
  client/supervisor/events_test.cpp
  client/supervisor/config_test.cpp
  client/supervisor/files_test.cpp
  client/supervisor/state_test.cpp
  client/core/storage_test.cpp
  client/core/update_state_test.cpp
  client/platform/paths_test.cpp
  client/supervisor/host_process_test.cpp
  client/bridges/codex_execution_test.cpp
  client/bridges/codex_readiness_test.cpp
  tests/setup_e2e_test.cpp
  tests/cli_e2e_test.cpp
  tests/local_service_e2e_test.cpp
)
