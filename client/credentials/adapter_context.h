// What a protected adapter call is bounded by: the caller's cancellation and
// deadline. Either may be absent.
#pragma once

#include <optional>

#include "client/base/cancel.h"
#include "client/credentials/tls_line_transport.h"

namespace aq::credentials {

struct AdapterContext {
  CancelToken* cancel = nullptr;
  std::optional<Deadline> deadline;

  bool cancelled() const { return cancel != nullptr && cancel->cancelled(); }
  // The earlier of now + d and the caller's deadline.
  Deadline bound(TransportClock::duration d) const {
    Deadline own = TransportClock::now() + d;
    return deadline && *deadline < own ? *deadline : own;
  }
};

}  // namespace aq::credentials
