/*
 * Reports the server as unavailable on Windows; the port stays 0 and the log empty.
 */
#include "testing/support/dovecot_server.h"

namespace aq::testing {

struct DovecotServer::Impl {};

DovecotServer::DovecotServer(Options) : unavailable_("Dovecot runs only in the Linux test environment") {}
DovecotServer::~DovecotServer() = default;
std::string DovecotServer::log() const { return {}; }

}  // namespace aq::testing
