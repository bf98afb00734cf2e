// `supervisor init|run|status|pause|resume|service-plan|install`.
#pragma once

#include <ostream>
#include <string>

#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/core/args.h"

namespace aq::supervisor {

extern const ErrorIdentity kErrSupervisorUsage;          // "supervisor requires init, run, status, pause, resume, service-plan or install"
extern const ErrorIdentity kErrInvalidConfigPath;        // "invalid supervisor config path"
extern const ErrorIdentity kErrInitRequiresJSONFile;     // "supervisor init requires --json-file with an explicit host command"
extern const ErrorIdentity kErrInvalidInputConfig;       // "invalid supervisor input configuration"
extern const ErrorIdentity kErrConfigProfileMismatch;    // "configuration must match the selected private profile"
extern const ErrorIdentity kErrInitWhileRunning;         // "supervisor is running; pause and stop it before changing configuration"
extern const ErrorIdentity kErrConfigExists;             // "supervisor configuration already exists or cannot be inspected"
extern const ErrorIdentity kErrInitOutsideDirectory;     // "initialize the configuration inside the selected private supervisor directory"
extern const ErrorIdentity kErrUnknownSupervisorAction;  // "unknown supervisor action"
extern const ErrorIdentity kErrStateInvalid;             // "supervisor state is invalid"
extern const ErrorIdentity kErrCleanupUnconfirmed;       // "old worker cleanup is unconfirmed; inspect and stop those workers, then resume with --confirm-cleanup true"
extern const ErrorIdentity kErrControlInvalid;           // "supervisor control is invalid"
extern const ErrorIdentity kErrRetryFlag;                // "--retry must be true or false"

// The command for the profile directory and name; the first positional word
// is "supervisor". Prints one JSON line on success. `clock`, when given, is
// the one `run` lives on instead of the system's.
Status runSupervisorCommand(const std::string& profileDir, const std::string& profileName, const ParsedArgs& args,
                            std::ostream& out, Clock* clock = nullptr);

}  // namespace aq::supervisor
