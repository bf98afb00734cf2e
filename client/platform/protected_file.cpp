#include "client/platform/protected_file.h"

// The refusals are the same on every platform.
namespace aq::platform {

const ErrorIdentity kProtectedLinked{"reached through a link or linked more than once"};
const ErrorIdentity kProtectedNotRegular{"not a regular file"};
const ErrorIdentity kProtectedBusy{"open for writing elsewhere"};
const ErrorIdentity kProtectedMoved{"no longer at its path"};

}  // namespace aq::platform
