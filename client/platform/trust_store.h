// Where TLS trust anchors come from when the user names none.
#pragma once

namespace aq::platform {

// True where the system keeps its trusted certificates in a store of its own
// (Windows) rather than in the bundle file the TLS library is built to read.
bool systemHasCertificateStore();

}  // namespace aq::platform
