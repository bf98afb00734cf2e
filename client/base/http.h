// The HTTPS client transport: one request, one answer, bounded memory.
//
// perform() may be called from many threads at once; each thread drives its
// own libcurl multi handle, and the threads share only DNS answers and TLS
// sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/error.h"

namespace aq::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as is (also for GET when set); none: no body.
  std::optional<std::string> body;
  // Streaming upload alternative (large files): when set, body is ignored.
  // Returns the bytes written into buf, 0 at the end, (size_t)-1 on error.
  std::function<std::size_t(char* buf, std::size_t cap)> bodySource;
  // Content-Length for bodySource; unset sends the upload chunked.
  std::optional<int64_t> bodyLength;
  // The whole exchange, answer read included; 0 = none.
  std::chrono::milliseconds timeout{40000};
  std::shared_ptr<CancelToken> cancel;  // may be null
  // For a 2xx status the answer body is kept up to successLimit bytes, for any
  // other status up to errorLimit bytes. Reaching a limit ends reading early
  // (not an error): the transfer is stopped, Response::truncated is set, and
  // the bytes kept are exactly the first `limit` bytes.
  std::size_t successLimit = 16u << 20;
  std::size_t errorLimit = 64u << 10;
  // Read a 2xx body to its end and drop it (so the connection can be reused).
  bool discardSuccessBody = false;
  // When set, 2xx body bytes go to this sink instead of Response::body;
  // returning false stops the transfer and perform() fails with an Error
  // "download aborted".
  std::function<bool(std::string_view)> onBody;
  // Redirects are never followed; with this set a 3xx answer is returned as
  // the answer instead of failing with kRedirectRefused.
  bool redirectIsAnswer = false;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // names as received
  std::string body;
  bool truncated = false;
  // The first header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// Fixed errors callers map to their own messages.
extern const ErrorIdentity kRedirectRefused;  // "redirects are disabled; configure the canonical service URL"
extern const ErrorIdentity kCancelled;        // "request cancelled"
extern const ErrorIdentity kTimedOut;         // "request timed out"

Result<Response> perform(const Request& req);

// What sends one request: perform() itself, or a wrapper around it.
using Transport = std::function<Result<Response>(const Request&)>;

}  // namespace aq::http
