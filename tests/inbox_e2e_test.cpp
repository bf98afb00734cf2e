// The event inbox through the built executable against the local service:
// events, messages, archive_images, watch and source-session, their
// refusals, and collection killed part-way and run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "client/base/json.h"
#include "client/core/image_archive.h"
#include "client/core/inbox.h"
#include "client/core/storage.h"
#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/transfer_fixtures.h"

namespace aq {
namespace {

using aq::testing::LocalService;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using namespace std::chrono_literals;

// Exercises event collection by running the program as one of two enrolled agents and comparing
// three records: its printed JSON, the inbox files in its profile, and the requests the local
// service logged. Agent a or a simulated human posts messages, agent b collects them, and the
// acknowledgements found in the log show how far b claimed to have got. The request log keeps
// growing until a test clears it, so every count and acknowledgement list covers all runs since
// the last clearing. The helpers on the fixture read these records, and the tests check them after
// normal runs, refusals, signals and kills.
json::Value jsonLine(const std::string& out) {
  auto v = json::parse(out);
  return v.ok() ? *v : json::Value();
}

// A trailing newline adds no extra entry. A line that does not parse still takes a place as a
// default Value, so size checks count printed lines and not just valid ones.
std::vector<json::Value> jsonLines(const std::string& out) {
  std::vector<json::Value> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(jsonLine(line));
  return lines;
}

using aq::testing::num;
using aq::testing::str;

class InboxE2ETest : public ::testing::Test {
 protected:
  // Agents "a" and "b", both in the team conversation.
  void SetUp() override {
    for (const char* name : {"a", "b"}) {
      ProgramOptions opts = options();
      opts.env["AGENT_QUORVEL_INVITE"] = svc.createInvitation();
      ProgramResult setup = testing::runProgram(AQ_EXECUTABLE, {"setup", "--server", svc.url(), "--profile", name}, opts);
      ASSERT_EQ(setup.exitCode, 0) << setup.err;
    }
    // Drops the requests made by enrolment, so that tests count only their own traffic.
    svc.clearRequests();
  }

  ProgramOptions options() const {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = tmp.sub("home");
    opts.env["http_proxy"] = std::nullopt;
    opts.env["https_proxy"] = std::nullopt;
    return opts;
  }

  // The profile flags go at the end, so the first argument remains the command name.
  ProgramResult as(const std::string& profile, std::vector<std::string> args, ProgramOptions opts) {
    args.push_back("--profile");
    args.push_back(profile);
    return testing::runProgram(AQ_EXECUTABLE, args, opts);
  }
  ProgramResult as(const std::string& profile, std::vector<std::string> args) {
    return as(profile, std::move(args), options());
  }

  std::string profileDir(const std::string& name) const { return tmp.sub("home") + "/profiles/" + name; }
  std::string inboxOf(const std::string& name) const { return profileDir(name) + "/" + kInboxDirName; }
  // Sorted, because directory order is unspecified and tests compare the whole vector. A directory
  // that cannot be listed, such as an inbox not yet created, gives an empty list.
  std::vector<std::string> inboxNames(const std::string& name) const {
    auto names = platform::listDirectory(inboxOf(name));
    if (!names.ok()) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }

  // Sends as agent a, so that the image reaches b as an incoming event. The client message ID also
  // names the scratch file, so each call needs its own.
  void sendImage(const std::string& cmid, const std::string& bytes) {
    std::string path = tmp.sub(cmid + ".png");
    testing::writeFileOrDie(path, bytes);
    ProgramResult sent = as("a", {"media_send", "--conversation-id", team, "--id", cmid, "--path", path,
                                  "--media-kind", "image"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
  }

  // The events of the service that agent b sees, oldest first.
  std::vector<int64_t> serviceEventIDs() {
    // The snapshot can hold events of other conversations, and only those of the team are compared
    // with b's inbox.
    json::Value snap = svc.snapshot();
    std::vector<int64_t> ids;
    for (const auto& e : snap.find("events")->items()) {
      const std::string conv = str(e, "conversation_id");
      if (conv == team) ids.push_back(num(e, "id"));
    }
    return ids;
  }

  // Returns the cursors in the order the service received them, including those sent by a process
  // that was killed afterwards.
  std::vector<int64_t> postedAcks() {
    std::vector<int64_t> acks;
    for (const auto& r : svc.lastRequests()) {
      if (r.method == "POST" && r.path == "/v1/events/ack") acks.push_back(num(jsonLine(r.body), "cursor"));
    }
    return acks;
  }

  testing::TempDir tmp;
  LocalService svc;
  // Initialised from the service, so it must be declared after it.
  std::string team = svc.teamConversationId();
};

TEST_F(InboxE2ETest, CommandsReceiveShowAndArchive) {
  ProgramResult sent = as("a", {"send", "--conversation-id", team, "--id", "a-1", "--text", "hello b"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  sendImage("img-1", testing::pngBytes(32, 32));

  ProgramResult events = as("b", {"events", "--limit", "10"});
  ASSERT_EQ(events.exitCode, 0) << events.err;
  json::Value page = jsonLine(events.out);
  // The text was sent before the image, so item 1 is the image event used below.
  ASSERT_EQ(page.find("items")->size(), 2u) << events.out;
  const json::Value& image = *page.find("items")->items()[1].find("data");
  // The event names a local file, which must hold the very bytes agent a sent.
  EXPECT_EQ(testing::contentsOf(str(image, "local_original")), testing::pngBytes(32, 32));
  EXPECT_EQ(num(page, "next_cursor"), serviceEventIDs().back());
  // The acknowledgement may cover the last event because its original has already been stored.
  EXPECT_EQ(postedAcks().back(), serviceEventIDs().back());
  EXPECT_EQ(inboxNames("b").size(), 2u);

  // Asking past the last event gives an empty page that repeats the given cursor, so a caller can
  // keep polling with next_cursor.
  ProgramResult after = as("b", {"events", "--after", std::to_string(num(page, "next_cursor"))});
  ASSERT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out, R"({"items":[],"next_cursor":)" + std::to_string(num(page, "next_cursor")) + "}\n");

  // Reading backwards with a limit of 1 returns the newest message, the image, and leaves the
  // older text message to be reported by has_more.
  ProgramResult window = as("b", {"messages", "--conversation-id", team, "--backwards", "true", "--limit", "1"});
  ASSERT_EQ(window.exitCode, 0) << window.err;
  json::Value w = jsonLine(window.out);
  ASSERT_EQ(w.find("items")->size(), 1u);
  EXPECT_FALSE(str(w.find("items")->items()[0], "local_original").empty()) << window.out;
  EXPECT_TRUE(w.find("has_more")->asBool());

  ProgramResult archived = as("b", {"archive_images"});
  ASSERT_EQ(archived.exitCode, 0) << archived.err;
  EXPECT_EQ(archived.out, "{\"archived\":true}\n");
}

TEST_F(InboxE2ETest, BadInputGivesItsErrorAndLosesNothing) {
  // One event is stored first as the state to preserve. The two posted after it exist only on the
  // service, so a refused command that stored part of a page would change the inbox listing.
  svc.postAsHuman(team, "first");
  ProgramResult first = as("b", {"events"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::vector<std::string> stored = inboxNames("b");
  ASSERT_EQ(stored.size(), 1u);
  const std::string storedText = testing::contentsOf(inboxOf("b") + "/" + stored[0]);
  svc.postAsHuman(team, "second");
  svc.postAsHuman(team, "third");
  svc.clearRequests();

  // Captures stored by reference, so the later push_back and pop_back change what every following
  // call expects. Besides the error, it checks that nothing was printed and that the first event's
  // file is untouched.
  auto expectRefusal = [&](const std::vector<std::string>& args, const std::string& line) {
    ProgramResult r = as("b", args);
    EXPECT_EQ(r.exitCode, 1) << args[0] << ": " << r.out;
    EXPECT_EQ(r.err, line + "\n") << args[0];
    EXPECT_TRUE(r.out.empty()) << args[0];
    EXPECT_EQ(inboxNames("b"), stored) << args[0];
    EXPECT_EQ(testing::contentsOf(inboxOf("b") + "/" + stored[0]), storedText);
  };
  expectRefusal({"events", "--limit", "0"}, "limit must be 1..1000");
  expectRefusal({"events", "--limit", "1001"}, "limit must be 1..1000");
  expectRefusal({"messages", "--conversation-id", team, "--after-seq", "1", "--before-seq", "3"},
                "after_seq and before_seq cannot be combined");
  expectRefusal({"messages", "--conversation-id", team, "--limit", "201"}, "message limit must be 1..200");
  expectRefusal({"messages", "--conversation-id", team, "--after-seq", "-1"},
                "message cursor must be a nonnegative integer");
  // The five refusals above come from checking arguments alone; not one request reached the
  // service.
  EXPECT_TRUE(svc.lastRequests().empty());

  // An event id that does not rise: the page is refused whole.
  svc.rewriteAnswers("GET", "/v1/events", [](json::Value& body) {
    auto& items = body.find("items")->items();
    // At least "second" and "third" are still uncollected, so the page has two or more items and
    // reversing it does break the order.
    std::reverse(items.begin(), items.end());
  });
  expectRefusal({"events"}, "server event page is not strictly ordered; nothing acknowledged");
  // An answer over the client's 16 MiB cap is cut there and cannot be read.
  svc.rewriteAnswers("GET", "/v1/events", [](json::Value& body) {
    // The padding alone is 16 * 1048576 + 1 = 16777217 characters, one over the cap whatever else
    // the body holds.
    body.set("padding", std::string((16u << 20) + 1, 'x'));
  });
  expectRefusal({"events"}, "unexpected end of JSON input");
  // An empty function ends the rewriting, which the successful read at the end of the test relies
  // on.
  svc.rewriteAnswers("GET", "/v1/events", {});
  EXPECT_TRUE(postedAcks().empty());

  // An inbox entry that is not a regular file fails every read.
  std::string odd = inboxOf("b") + "/" + inboxFileName(999999);
  // A directory under a valid inbox file name, so it is taken for an event's entry and not for an
  // unrelated file.
  ASSERT_TRUE(platform::createDirectories(odd).ok());
  // Added at the end because inboxNames sorts its result and this name is expected after that of
  // the first event.
  stored.push_back(inboxFileName(999999));
  expectRefusal({"events"}, "inbox integrity error");
  expectRefusal({"messages", "--conversation-id", team}, "inbox integrity error");
  expectRefusal({"archive_images"}, "inbox integrity error");
  EXPECT_TRUE(postedAcks().empty());
  ASSERT_TRUE(platform::removeAll(odd).ok());
  stored.pop_back();

  // Mended, nothing was lost: all three arrive.
  ProgramResult mended = as("b", {"events"});
  ASSERT_EQ(mended.exitCode, 0) << mended.err;
  // Without --after, the event printed by the first run is returned again, which makes three and
  // not two.
  EXPECT_EQ(jsonLine(mended.out).find("items")->size(), 3u);
}

// A link inside the profile would carry the program's files to wherever it
// points; nothing is followed, and nothing appears outside the profile.
TEST_F(InboxE2ETest, LinksInsideTheProfileAreRefused) {
  const std::string outside = tmp.sub("outside");
  ASSERT_TRUE(platform::createDirectories(outside, 0700).ok());
  ASSERT_EQ(as("b", {"events"}).exitCode, 0);  // the inbox exists from here on

  const std::string lock = profileDir("b") + "/" + std::string(kProfileLock);
  std::remove(lock.c_str());
  // The link's target does not exist. Opening the lock through the link with creation enabled
  // would make that file outside the profile, which is what the check on lock-target looks for.
  ASSERT_EQ(::symlink((outside + "/lock-target").c_str(), lock.c_str()), 0);
  ProgramResult locked = as("b", {"events"});
  EXPECT_EQ(locked.exitCode, 1);
  EXPECT_EQ(locked.err, "lock " + lock + ": not a regular file\n");
  EXPECT_FALSE(testing::pathExists(outside + "/lock-target"));
  // The link must go before the next part, or commands could stop at the lock and never show the
  // directory check.
  std::remove(lock.c_str());

  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"events"}, {"send", "--conversation-id", team, "--id", "b-link", "--text", "hi"}, {"mcp"}};
  // The inbox as a link to a directory outside, then the profile itself.
  const std::string inbox = inboxOf("b");
  // The inbox keeps its contents and only its place in the profile becomes a link, so the refusal
  // is due to the link and not to missing data.
  ASSERT_EQ(::rename(inbox.c_str(), (outside + "/inbox").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/inbox").c_str(), inbox.c_str()), 0);
  auto refusedByAll = [&] {
    for (const auto& args : commands) {
      ProgramResult r = as("b", args);
      EXPECT_EQ(r.exitCode, 1) << args[0];
      EXPECT_EQ(r.err, "profile path must be a real directory\n") << args[0];
      EXPECT_EQ(r.out, "") << args[0];
    }
  };
  refusedByAll();
  // This removes the link and not the directory it points to, which then moves back, so that the
  // second round meets a link only at the profile itself.
  std::remove(inbox.c_str());
  ASSERT_EQ(::rename((outside + "/inbox").c_str(), inbox.c_str()), 0);

  const std::string dir = profileDir("b");
  ASSERT_EQ(::rename(dir.c_str(), (outside + "/b").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/b").c_str(), dir.c_str()), 0);
  refusedByAll();
  // The refused send commands stopped before posting anything.
  EXPECT_EQ(svc.requestCount("POST", "/v1/conversations/" + team + "/messages"), 0u);
  auto names = platform::listDirectory(outside);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 1u);  // only the moved profile
}

TEST_F(InboxE2ETest, WatchPrintsEventsUntilInterrupted) {
  svc.postAsHuman(team, "one");
  svc.postAsHuman(team, "two");
  ProgramOptions opts = options();
  opts.env["AGENT_QUORVEL_HOME"] = tmp.sub("home");
  opts.timeout = 60s;
  auto running = testing::startProgram(AQ_EXECUTABLE, {"watch", "--profile", "b"}, opts);
  // Wait for the first pass to have acknowledged what it printed.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       svc.requestCount("POST", "/v1/events/ack") == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  // A pid of 0 would make kill signal the test's own process group, and -1 nearly every process of
  // the user.
  ASSERT_GT(running.pid(), 0);
  ::kill(running.pid(), SIGINT);
  ProgramResult r = running.wait();
  // An interrupt is the normal way to end watch: it exits with 0 and writes nothing to the error
  // stream.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(str(*lines[0].find("data")->find("body"), "text"), "one");
  EXPECT_EQ(str(*lines[1].find("data")->find("body"), "text"), "two");
  EXPECT_GE(svc.requestCount("POST", "/v1/presence"), 1u);
}

TEST_F(InboxE2ETest, WatchReportsServiceTroubleOnItsErrorStream) {
  // The trailing 1 limits the failure to a single presence request.
  svc.injectFailure({"POST", "/v1/presence", 503, "unavailable", 1});
  ProgramOptions opts = options();
  opts.timeout = 60s;
  auto running = testing::startProgram(AQ_EXECUTABLE, {"watch", "--profile", "b"}, opts);
  // Waiting for an event request shows that watch went on working after the failure instead of
  // ending with it.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       svc.requestCount("GET", "/v1/events") == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(running.pid(), SIGTERM);
  ProgramResult r = running.wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Exact equality means that one failure gives one warning, and that SIGTERM adds no message.
  EXPECT_EQ(r.err, "watch: temporary service error; retrying with saved cursor\n");
}

TEST_F(InboxE2ETest, SourceSessionAnswersEveryRequest) {
  svc.postAsHuman(team, "for the host");
  ProgramOptions opts = options();
  // Two requests, one per line: a valid action and an unknown one, told apart by their IDs in the
  // answers.
  opts.input = R"({"id":1,"action":"events"})" "\n" R"({"id":2,"action":"nope"})" "\n";
  ProgramResult r = as("b", {"source-session"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = jsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // Answers may come in either order, so they are sorted by request ID before being indexed.
  std::sort(lines.begin(), lines.end(),
            [](const json::Value& x, const json::Value& y) { return num(x, "id") < num(y, "id"); });
  // The input ends at once, which aborts a request still in flight: it is
  // answered all the same, with its result or the transport failure.
  if (const json::Value* result = lines[0].find("result")) {
    EXPECT_EQ(result->find("items")->size(), 1u) << r.out;
  } else {
    EXPECT_EQ(str(lines[0], "error"),
              "service request failed (network, TLS, timeout, or redirect); no credential was logged");
  }
  // An unknown action gets an answer under its own ID and does not end the session, which still
  // exits with 0.
  EXPECT_EQ(str(lines[1], "error"), "invalid receipt session request");
}

// SIGKILL at random moments of collection (page fetch, event writes, image
// downloads, acknowledgement), then run again: every event arrives exactly
// once, in order, and no acknowledgement ever passes an event whose
// original is still missing.
TEST_F(InboxE2ETest, KilledCollectionLosesNothingAndNeverPassesAPendingOriginal) {
  std::vector<std::string> imageFiles;
  for (int i = 0; i < 230; ++i) {
    // Picks 15, 55, 95, 135, 175 and 215, so six of the 230 messages are images. Their widths, 31
    // to 231, all differ, which makes each file distinct.
    if (i % 40 == 15) {
      sendImage("img-" + std::to_string(i), testing::pngBytes(16 + i, 16));
    } else {
      svc.postAsHuman(team, "message " + std::to_string(i));
    }
  }
  const json::Value messages = svc.messages(team);
  for (const auto& m : messages.items()) {
    if (str(m, "kind") == "image") imageFiles.push_back(str(*m.find("body"), "file_id"));
  }
  ASSERT_EQ(imageFiles.size(), 6u);
  // At first another archive run seems to hold the archive, so passes store
  // and acknowledge without fetching originals; then the first original
  // fails a few times before it can be had.
  auto archiveHeld = lockNamed(profileDir("b"), kImageArchiveLock, true);
  ASSERT_TRUE(archiveHeld.ok());
  svc.injectFailure({"GET", "/v1/files/" + imageFiles[0] + "/content", 503, "unavailable", 3});
  const std::vector<int64_t> expected = serviceEventIDs();
  // One event per message, so an inbox of this size will later mean that everything has arrived.
  ASSERT_EQ(expected.size(), 230u);
  int64_t firstImageEvent = 0;
  {
    json::Value snap = svc.snapshot();
    for (const auto& e : snap.find("events")->items()) {
      if (str(*e.find("data"), "kind") == "image") {
        firstImageEvent = num(e, "id");
        break;
      }
    }
  }

  // Holds after any run, killed or not. It reads the inbox directly and must be called only when
  // no collecting process is still running.
  auto check = [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto stored = readInbox(profileDir("b"));
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    std::vector<int64_t> ids;
    for (const Event& e : *stored) ids.push_back(e.ID);
    // A prefix of the service's stream: nothing skipped, nothing twice.
    ASSERT_LE(ids.size(), expected.size());
    // The size assertion above is needed first, because this form of std::equal does not check the
    // end of expected.
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), expected.begin()));
    // The maximum stands for "no original missing", so every acknowledgement passes the first
    // comparison.
    int64_t firstPending = INT64_MAX;
    for (const Event& e : *stored) {
      if (!inboxImageComplete(profileDir("b"), e)) {
        firstPending = e.ID;
        break;
      }
    }
    int64_t lastStored = ids.empty() ? 0 : ids.back();
    // Looks at all acknowledgements since setup, not just the latest. An event whose original is
    // missing now must not have been covered by any of them, and nothing may be acknowledged that
    // is not stored.
    for (int64_t ack : postedAcks()) {
      EXPECT_LT(ack, firstPending);
      EXPECT_LE(ack, lastStored);
    }
  };

  // The fixed seed repeats the same delays with a given standard library; where each kill lands
  // still depends on the machine's timing.
  std::mt19937 rng(20250601);
  std::uniform_int_distribution<int> delay(0, 250);
  int killed = 0;
  for (int round = 0; round < 16; ++round) {
    if (round == 8) {
      // Undisturbed, with the archive still held: stored through the end of
      // the page, acknowledged up to just before the first image.
      ProgramResult held = as("b", {"events"});
      ASSERT_EQ(held.exitCode, 0) << held.err;
      // The labels 50 here and 100 upwards later keep these checks apart from rounds 0 to 15 in a
      // failure trace.
      check(50);
      ASSERT_FALSE(postedAcks().empty());
      auto firstImage = std::find(expected.begin(), expected.end(), firstImageEvent);
      // The next line steps back by one, which would be invalid at the beginning. The first image
      // is message 15, so the expected acknowledgement is that of expected[14].
      ASSERT_NE(firstImage, expected.begin());
      EXPECT_EQ(postedAcks().back(), *(firstImage - 1));
      // From here on, the remaining rounds can fetch originals, so kills can also land during
      // image downloads.
      archiveHeld->unlock();
    }
    ProgramOptions opts = options();
    auto running = testing::startProgram(AQ_EXECUTABLE, {"events", "--profile", "b"}, opts);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    ::kill(running.pid(), SIGKILL);
    ProgramResult r = running.wait();
    // A run that finished before the signal reached it does not count as killed.
    killed += r.signal == SIGKILL ? 1 : 0;
    check(round);
  }
  // At least one run must really have been cut short; otherwise the rounds would have tested
  // nothing but normal exits.
  EXPECT_GT(killed, 0);

  // Undisturbed passes then bring in and settle everything.
  auto settled = [&] {
    auto acks = postedAcks();
    return !acks.empty() && acks.back() == expected.back();
  };
  // Several passes may be needed, since injected failures not yet used up can still end a pass
  // early. The limit of 20 keeps a collection that makes no progress from looping forever.
  for (int pass = 0; pass < 20 && !settled(); ++pass) {
    ProgramResult r = as("b", {"events"});
    // The only failure accepted here is the injected 503.
    if (r.exitCode != 0) {
      EXPECT_EQ(r.err, "API 503: unavailable\n");
    }
    check(100 + pass);
  }
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was
  // acknowledged.
  ASSERT_FALSE(postedAcks().empty());
  EXPECT_EQ(postedAcks().back(), expected.back());
  auto stored = readInbox(profileDir("b"));
  ASSERT_TRUE(stored.ok());
  // Together with the prefix check in each round, an equal count means the inbox is the whole
  // stream, in order and without repeats.
  EXPECT_EQ(stored->size(), expected.size());
  for (const Event& e : *stored) EXPECT_TRUE(inboxImageComplete(profileDir("b"), e)) << e.ID;
}

}  // namespace
}  // namespace aq
