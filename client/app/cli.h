// Process start-up: the command table and the dispatcher that walks it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/args.h"

namespace aq {

// The service URL used when no --server is given.
extern const char* const kDefaultServerURL;

// "<command> is not available in this build": the answer of every command
// and operation whose subsystem this build does not carry yet.
Error notAvailable(const std::string& command);

// The dispatcher: everything a command prints goes to `out`. `clock`, when
// given, stands in for the system's in `supervisor run` and in a supervised
// bridge (the test build of the program gives one).
Status run(const std::vector<std::string>& words, std::istream& in, std::ostream& out, Clock* clock = nullptr);

// The whole program on the process's arguments and standard streams: its
// exit status.
int programMain(int argc, char** argv, Clock* clock);

// Builds the operation argument map of the generic route from the flags.
Result<json::Value> genericArguments(const ParsedArgs& args);
// The operation name of the generic route for the command word.
Result<std::string> genericOperationName(const ParsedArgs& args);

}  // namespace aq
