// The source-session channel: a host process drives event receipt and image
// archiving for one profile over standard input and output, one JSON request
// per line in and one JSON answer per line out.
//
// Request: {"id": N > 0, "action": "events" | "archive_images", "after": N >= 0}
// (member names in any letter case, others ignored). Answer: {"id": N,
// "result": value} or {"id": N, "error": text}, in any order. Each request
// runs on a worker of its own, at most one per action at a time, so a slow
// archive never holds up receipt.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

#include "client/base/error.h"
#include "client/core/api_client.h"

namespace aq {

extern const ErrorIdentity kErrInvalidReceiptRequest;  // "invalid receipt session request"
extern const ErrorIdentity kErrReceiptLaneBusy;        // "receipt session lane is busy"
// "source session input line exceeds 65536 bytes"
extern const ErrorIdentity kErrSourceSessionLineTooLong;

// The longest request line, its end included.
inline constexpr std::size_t kSourceSessionLineLimit = 65536;

// Runs the channel until the input ends. Then every request still in flight
// is aborted (its answer, usually the transport error, is still written) and
// the call returns once all are answered: no error at the end of input, the
// read error otherwise. A failed answer write aborts the requests in flight.
Status runSourceSession(const Client& client, const std::string& profileDir, std::istream& in,
                        std::ostream& out);

}  // namespace aq
