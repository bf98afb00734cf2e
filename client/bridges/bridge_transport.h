// Binding a client's requests to a cancellation context: when the context
// ends, every request in flight is aborted, the reading of its answer
// included. Stopping a bridge or ending a source session relies on it.
#pragma once

#include <memory>

#include "client/base/cancel.h"
#include "client/base/http.h"
#include "client/core/api_client.h"

namespace aq::bridges {

// A transport that sends through `base` (http::perform when empty) and ties
// each request to `ctx`. Each request gets a cancellation of its own, derived
// from the request's own token when it has one, which the end of `ctx`
// cancels; the link is undone when the exchange is over. The request's own
// time-out and token still apply. Safe for use from several threads at once.
http::Transport codexBridgeTransport(std::shared_ptr<CancelToken> ctx, http::Transport base = {});

// A copy of the client (same profile, time-out and redirect refusal) whose
// transport is its own one wrapped by codexBridgeTransport bound to ctx.
Client bindToContext(const Client& client, std::shared_ptr<CancelToken> ctx);

}  // namespace aq::bridges
