#include "client/credentials/broker_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "client/base/mutex.h"
#include "client/core/fixed_errors.h"
#include "client/credentials/broker_entry.h"

namespace aq::credentials {
namespace {

using namespace std::chrono_literals;
using platform::ServiceExit;
using platform::ServiceRequest;
using platform::ServiceRequests;
using platform::ServiceState;
using platform::ServiceStatus;

constexpr std::chrono::seconds kPatience{10};

// A clock that stands still until the handler sleeps. The broker's end can be
// set at a moment: a sleep that reaches it stops there, ends the broker and
// returns once the handler has been told, as a real wait would.
class StopClock final : public Clock {
 public:
  TimePoint now() override {
    MutexLock lock(mu_);
    return now_;
  }
  bool sleepFor(std::chrono::nanoseconds d, const CancelToken* cancel) override {
    std::function<void()> end;
    {
      MutexLock lock(mu_);
      if (cancel != nullptr && cancel->cancelled()) return true;
      const TimePoint target = now_ + d;
      if (!endAt_ || *endAt_ > target) {
        now_ = target;
        return false;
      }
      now_ = *endAt_;
      endAt_.reset();
      end = std::move(end_);
    }
    end();
    return cancel == nullptr || cancel->waitFor(kPatience);
  }
  void endBrokerAt(TimePoint t, std::function<void()> end) {
    MutexLock lock(mu_);
    endAt_ = t;
    end_ = std::move(end);
  }

 private:
  Mutex mu_;
  TimePoint now_ AQ_GUARDED_BY(mu_) = TimePoint{} + 1000h;
  std::optional<TimePoint> endAt_ AQ_GUARDED_BY(mu_);
  std::function<void()> end_ AQ_GUARDED_BY(mu_);
};

// The service control manager's side: what it was told, and when.
class FakeManager final : public platform::ServiceStatusSink {
 public:
  explicit FakeManager(Clock& clock) : clock_(clock) {}
  struct Seen {
    ServiceStatus status;
    TimePoint at;
  };
  void report(const ServiceStatus& status) override {
    MutexLock lock(mu_);
    seen_.push_back({status, clock_.now()});
    cv_.notifyAll();
  }
  // Waits until n reports have come.
  std::vector<Seen> waitFor(std::size_t n) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (seen_.size() < n && cv_.waitUntil(mu_, deadline)) {
    }
    return seen_;
  }
  std::vector<Seen> seen() {
    MutexLock lock(mu_);
    return seen_;
  }

  ServiceRequests requests;

 private:
  Clock& clock_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Seen> seen_ AQ_GUARDED_BY(mu_);
};

// A broker the test drives: it fails at once, or serves until it is told to
// end (by the test or, after its context ends, by the clock).
class FakeBroker {
 public:
  bool failAtStart = false;

  BrokerRunner runner() {
    return [this](const std::shared_ptr<CancelToken>& ctx, const std::function<void()>& ready) -> Status {
      {
        MutexLock lock(mu_);
        ctx_ = ctx;
      }
      if (failAtStart) return Error::plain("listen failed");
      ready();
      MutexLock lock(mu_);
      while (!released_) cv_.wait(mu_);
      return Status();
    };
  }
  void end() {
    MutexLock lock(mu_);
    released_ = true;
    cv_.notifyAll();
  }
  bool cancelled() {
    MutexLock lock(mu_);
    return ctx_ != nullptr && ctx_->cancelled();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool released_ AQ_GUARDED_BY(mu_) = false;
  std::shared_ptr<CancelToken> ctx_ AQ_GUARDED_BY(mu_);
};

const ServiceStatus kStartPending{ServiceState::StartPending, 0, 0, 30000};
const ServiceStatus kRunning{ServiceState::Running, 5, 0, 0};
ServiceStatus stopPending(std::uint32_t checkpoint) { return {ServiceState::StopPending, 0, checkpoint, 30000}; }

std::vector<ServiceStatus> statusesOf(const std::vector<FakeManager::Seen>& seen) {
  std::vector<ServiceStatus> out;
  for (const auto& s : seen) out.push_back(s.status);
  return out;
}

// A service with the fake broker on the stopped clock, its handler on a
// thread of its own as the dispatcher runs it.
struct Harness {
  StopClock clock;
  FakeManager manager{clock};
  FakeBroker broker;
  std::optional<credentialWindowsService> service;
  std::thread thread;
  ServiceExit exit{true, 99};

  void start() {
    service.emplace(broker.runner(), clock);
    thread = std::thread([this] { exit = service->Execute({"ignored"}, manager.requests, manager); });
  }
  ServiceExit join() {
    thread.join();
    return exit;
  }
  ~Harness() {
    // A test that stopped early still lets everything end.
    manager.requests.close();
    broker.end();
    if (thread.joinable()) thread.join();
    service.reset();
  }
};

TEST(CredentialWindowsService, StopReportsPendingEveryFiveSecondsUntilTheBrokerEnds) {
  for (ServiceRequest request : {ServiceRequest::Stop, ServiceRequest::Shutdown}) {
    Harness h;
    h.start();
    ASSERT_EQ(h.manager.waitFor(2).size(), 2u);
    h.manager.requests.push(ServiceRequest::Interrogate);
    ASSERT_EQ(h.manager.waitFor(3).size(), 3u);
    h.manager.requests.push(ServiceRequest::Other);  // ignored
    // The broker needs 12 s to end once it is asked to stop.
    const TimePoint stop = h.clock.now();
    h.clock.endBrokerAt(stop + 12s, [&h] { h.broker.end(); });
    h.manager.requests.push(request);
    const ServiceExit exit = h.join();

    EXPECT_FALSE(exit.serviceSpecific);
    EXPECT_EQ(exit.code, 0u);
    EXPECT_TRUE(h.broker.cancelled());
    const auto seen = h.manager.seen();
    EXPECT_EQ(statusesOf(seen), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, stopPending(0),
                                                            stopPending(1), stopPending(2)}));
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[3].at, stop);
    EXPECT_EQ(seen[4].at, stop + 5s);
    EXPECT_EQ(seen[5].at, stop + 10s);
  }
}

TEST(CredentialWindowsService, BrokerThatFailsBeforeServingEndsTheStartWithOne) {
  Harness h;
  h.broker.failAtStart = true;
  h.start();
  const ServiceExit exit = h.join();
  EXPECT_FALSE(exit.serviceSpecific);
  EXPECT_EQ(exit.code, 1u);
  EXPECT_EQ(statusesOf(h.manager.seen()), std::vector<ServiceStatus>{kStartPending});
}

TEST(CredentialWindowsService, BrokerThatEndsByItselfWhileRunningEndsWithOne) {
  Harness h;
  h.start();
  ASSERT_EQ(h.manager.waitFor(2).size(), 2u);
  h.broker.end();
  EXPECT_EQ(h.join().code, 1u);
  EXPECT_EQ(statusesOf(h.manager.seen()), (std::vector<ServiceStatus>{kStartPending, kRunning}));
}

TEST(CredentialWindowsService, ClosedRequestsCancelTheBrokerAndEndWithOne) {
  Harness h;
  h.start();
  ASSERT_EQ(h.manager.waitFor(2).size(), 2u);
  h.manager.requests.close();
  EXPECT_EQ(h.join().code, 1u);
  // Returned at once: the broker was cancelled but has not ended; the
  // service waits for it when it goes.
  EXPECT_TRUE(h.broker.cancelled());
  EXPECT_EQ(statusesOf(h.manager.seen()), (std::vector<ServiceStatus>{kStartPending, kRunning}));
}

// On the real clock a broker that ends at once after the stop is not waited
// on for the 5 s step.
TEST(CredentialWindowsService, QuickStopOnTheSystemClockEndsWithoutWaiting) {
  FakeManager manager(systemClock());
  credentialWindowsService service(
      [](const std::shared_ptr<CancelToken>& ctx, const std::function<void()>& ready) {
        ready();
        while (!ctx->waitFor(1h)) {
        }
        return Status();
      },
      systemClock());
  ServiceExit exit{true, 99};
  std::thread run([&] { exit = service.Execute({}, manager.requests, manager); });
  manager.waitFor(2);
  const auto before = std::chrono::steady_clock::now();
  manager.requests.push(ServiceRequest::Stop);
  run.join();
  EXPECT_EQ(exit.code, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_EQ(statusesOf(manager.seen()), (std::vector<ServiceStatus>{kStartPending, kRunning, stopPending(0)}));
}

// A broker that cannot start (here: no credential host at all) refuses before
// it is ready, and where there is no service control manager the command
// refuses.
TEST(CredentialWindowsService, EntryAndCommandRefuseWhereTheyCannotRun) {
  Profile p;
  p.ServerURL = "http://127.0.0.1:9";
  auto client = Client::make(p);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto ctx = std::make_shared<CancelToken>();
  bool readyCalled = false;
  Status broker = runCredentialBroker(*client, "/d", "127.0.0.1:1", "/t", ctx, [&readyCalled] { readyCalled = true; });
  ASSERT_FALSE(broker.ok());
  EXPECT_TRUE(broker.error().is(kErrSecureInputUnavailable)) << broker.error().message();
  EXPECT_FALSE(readyCalled);

  for (const std::string name : {"bad name", "orvane-cred-default"}) {
    Status st = runCredentialWindowsService(*client, "/d", "127.0.0.1:1", "/t", name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(st.error().is(kErrSecureInputUnavailable)) << st.error().message();
  }
}

}  // namespace
}  // namespace aq::credentials
