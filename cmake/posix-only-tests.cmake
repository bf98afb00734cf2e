# Unit test files that exercise POSIX behaviour directly and are left out of
# the Windows build.
set(AQ_POSIX_ONLY_TESTS
  client/platform/files_test.cpp
  # Modes, owners, access-list attributes, leases and links made with POSIX calls.
  client/credentials/access_checks_test.cpp
  client/credentials/credential_host_test.cpp
  client/credentials/signed_transport_test.cpp
  client/credentials/protected_files_test.cpp
  client/credentials/secure_vault_test.cpp
  client/credentials/secure_target_test.cpp
  client/credentials/secure_input_test.cpp
  tests/secure_input_e2e_test.cpp
  client/credentials/secure_broker_test.cpp
  client/credentials/vault_use_test.cpp
  tests/secure_broker_e2e_test.cpp
  client/credentials/protected_engine_test.cpp
  client/credentials/protected_owners_test.cpp
  client/credentials/protected_sweep_test.cpp
  client/credentials/stamped_paths_test.cpp
  tests/protected_operations_e2e_test.cpp
  tests/protected_forms_crash_e2e_test.cpp
  client/credentials/mail_jobs_test.cpp
  tests/mail_jobs_e2e_test.cpp
  testing/local_service/local_service_mail_jobs_test.cpp
  client/credentials/credential_broker_test.cpp
  tests/credential_broker_e2e_test.cpp
  # Its fixture makes a credential host whose files must pass the access checks.
  testing/local_service/local_service_authorization_test.cpp
  tests/secure_vault_e2e_test.cpp
  tests/credential_host_e2e_test.cpp
  tests/credential_service_e2e_test.cpp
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
  # Their fixtures make links, FIFOs, modes and signals with POSIX calls.
  client/bridges/bridge_state_test.cpp
  client/bridges/dod_config_test.cpp
  client/bridges/health_reporter_test.cpp
  client/bridges/self_test_protocol_test.cpp
  client/bridges/voice_bridge_test.cpp
  client/core/file_transfer_test.cpp
  client/core/image_archive_test.cpp
  client/core/inbox_test.cpp
  client/core/media_test.cpp
  client/supervisor/install_test.cpp
  client/supervisor/supervise_test.cpp
  client/bridges/codex_bridge_test.cpp
  # POSIX programs (/bin/sh), ':' search lists, $HOME and symbolic links
  # throughout; their Windows counterparts are *_windows_test.cpp files.
  client/supervisor/command_test.cpp
  client/platform/file_probe_test.cpp
  # End-to-end tests that signal or wait for their children through POSIX.
  tests/bridge_chaos_e2e_test.cpp
  tests/codex_bridge_e2e_test.cpp
  tests/inbox_e2e_test.cpp
  tests/management_e2e_test.cpp
  tests/mcp_e2e_test.cpp
  tests/media_e2e_test.cpp
  tests/selftest_e2e_test.cpp
  tests/supervisor_e2e_test.cpp
  tests/voice_e2e_test.cpp
  # The real Codex runs only inside a Linux user and network namespace, and
  # the namespace is Linux's own.
  tests/real_codex_bridge_e2e_test.cpp
  testing/support/loopback_namespace_test.cpp
)
