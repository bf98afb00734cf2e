/*
 * Runs a polling loop: presence when due, then a page of events fetched and printed, then a wait.
 * A failure in either request lengthens the wait and leaves the cursor alone, so the next fetch
 * asks from the same place. Update notices come from a monitor running alongside and share the
 * synchronized writer with the loop.
 */
#include "client/core/watch.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <random>

#include "client/core/inbox.h"
#include "client/core/operations.h"
#include "client/platform/signals.h"

namespace aq {

namespace {

using std::chrono::milliseconds;

// One generator per thread, seeded on first use, so concurrent calls need no lock.
int64_t drawJitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, 499)(gen);
}

}  // namespace

Status watchUpdateNotifier(updateSynchronizedWriter& writer, const ClientUpdateStatus& status) {
  json::Value line = json::Value::record();
  line.set("type", "client.update_available");
  line.set("local", true);
  line.set("data", json::toJSON(status));
  return writer.printJSON(line);
}

Status runWatch(const Client& client, const std::string& profileDir, const json::Value& args,
                std::ostream& out, WatchOptions options) {
  std::shared_ptr<CancelToken> interrupt =
      options.interrupt ? options.interrupt : platform::interruptToken();
  Clock& clock = *options.clock;
  std::function<int64_t()> jitter = options.jitterMillis ? options.jitterMillis : drawJitter;
  std::ostream& errors = options.errors != nullptr ? *options.errors : std::cerr;

  updateSynchronizedWriter writer(out);
  // The monitor ends with the interrupt, or with this run when the handle goes.
  std::shared_ptr<CancelToken> ctx = interrupt->child();
  // Declared after writer and so destroyed before it, which matters because the callback holds a
  // reference to writer.
  UpdateMonitor monitor = startClientUpdateMonitor(
      ctx, client, profileDir,
      [&writer](const ClientUpdateStatus& status) { (void)watchUpdateNotifier(writer, status); },
      {}, options.monitor);

  int64_t cursor = intArg(args, "after", 0);
  // Half the normal pass wait, because a failure doubles it: failing from the first pass gives 2,
  // 4, 8, 16 and then 30 s, before jitter.
  milliseconds wait = std::chrono::seconds(1);
  std::optional<TimePoint> lastPresence;
  for (;;) {
    bool failed = false;
    if (!lastPresence || clock.now() - *lastPresence >= kWatchPresenceEvery) {
      json::Value empty = json::Value::object();
      // The time is recorded only on success, so a failed presence is tried again on the next pass
      // rather than 30 s later.
      if (client.json("POST", "/v1/presence", &empty, nullptr).ok()) {
        lastPresence = clock.now();
      } else {
        failed = true;
      }
    }
    if (!failed) {
      auto got = fetchEvents(client, profileDir, cursor, kEventPageLimit);
      if (got.ok()) {
        for (const Event& e : got->events) AQ_TRY(writer.printJSON(json::toJSON(e)));
        wait = kWatchPassWait;
        cursor = got->nextCursor;
      } else {
        failed = true;
      }
    }
    if (failed) {
      // The cause stays out of the line: it may name the service's address.
      errors << kWatchRetryLine << std::flush;
      wait = std::min<milliseconds>(wait * 2, kWatchLongestWait);
    }
    // Jitter is added after the ceiling, so a wait can reach 30.499 s.
    milliseconds d = wait + milliseconds(std::clamp<int64_t>(jitter(), 0, 499));
    if (clock.sleepFor(d, interrupt.get())) return Status::success();
  }
}

}  // namespace aq
