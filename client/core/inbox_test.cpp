/*
 * Runs events through the inbox from end to end: a fake service offers them, collection stores one
 * file per event, and the tests then check what is acknowledged and what is handed to a caller.
 * The results are read in three places: the files in the inbox directory, the requests and
 * acknowledgements the fake has recorded, and the events returned. The rule behind many cases is
 * that an event whose image original is still missing holds back the acknowledgement and the
 * delivery of itself and of everything after it. Other cases cover broken inbox entries, the reuse
 * of cached events, and the arguments of the operations built on the inbox.
 */
#include "client/core/inbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "client/base/failure_codes.h"
#include "client/core/image_archive.h"
#include "client/core/operations.h"
#include "client/core/storage.h"
#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "client/platform/locks.h"
#include "client/platform/paths.h"
#include "testing/support/inbox_fixtures.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using testing::eventIDs;
using testing::eventJSON;
using testing::FakeEventService;
using testing::imageMessage;
using testing::storeEvent;
using testing::TempDir;
using testing::textMessage;

// GoogleTest builds a new fixture for each test, so every test starts with an empty profile
// directory and a service that has recorded nothing. Tests that loop over cases needing a fresh
// inbox make a further TempDir inside the loop.
class InboxTest : public ::testing::Test {
 protected:
  std::string inboxDir() const { return platform::joinPath(dir_.path(), kInboxDirName); }
  std::string eventPath(int64_t id) const { return platform::joinPath(inboxDir(), inboxFileName(id)); }
  // The names are sorted so that a comparison does not depend on the order of the directory
  // listing. A listing that fails gives an empty vector, so a test that expects files fails on the
  // comparison.
  std::vector<std::string> inboxNames() const {
    auto names = platform::listDirectory(inboxDir());
    if (!names.ok()) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }
  // Inbox 1 (text), 2 (image, archived), 3 (image, not archived), 4 (text).
  void storeMixedInbox() {
    storeEvent(dir_.path(), eventJSON(1, "message.created", "c1", textMessage("c1", 1, "one")));
    storeEvent(dir_.path(), eventJSON(2, "message.created", "c1", imageMessage("c1", 2, "f-archived")));
    storeEvent(dir_.path(), eventJSON(3, "message.created", "c1", imageMessage("c1", 3, "f-pending")));
    storeEvent(dir_.path(), eventJSON(4, "message.created", "c1", textMessage("c1", 4, "four")));
    // Only f-archived gets an original, which makes event 3 the first one that waits. The part
    // that can be acknowledged or delivered is therefore 1 and 2, although 4 is plain text and
    // complete.
    testing::archiveFixture(dir_.path(), "f-archived", 0);
  }

  TempDir dir_;
  FakeEventService service_;
  // Must stay declared after service_: members are initialised in the order of declaration, and
  // this initialiser calls service_.
  Client client_ = service_.client();
};

TEST_F(InboxTest, CollectionStoresEachNewEventOnceAndResumesFromDisk) {
  // A missing inbox is an empty one, so the first request starts at 0.
  auto empty = readInbox(dir_.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The IDs leave gaps on purpose: they have to rise, not to follow one another.
  for (int64_t id : {3, 5}) service_.addEvent(eventJSON(id, "note", "", json::Value("x")));
  auto first = collectEvents(client_, dir_.path());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(eventIDs(*first), (std::vector<int64_t>{3, 5}));
  // Names are padded with zeros to 20 digits, more than the 19 of the largest int64_t, so sorting
  // by name is also sorting by ID.
  EXPECT_EQ(inboxNames(), (std::vector<std::string>{"00000000000000000003.json",
                                                    "00000000000000000005.json"}));
  // Directory and files are open to their owner alone, as they hold message contents.
  EXPECT_EQ(testing::modeOf(inboxDir()), 0700u);
  EXPECT_EQ(testing::modeOf(eventPath(5)), 0600u);
  auto text = platform::readFile(eventPath(5));
  ASSERT_TRUE(text.ok());
  // The stored form is compared byte for byte, so a change of indentation, member order or final
  // newline shows up here. The empty conversation leaves no member in the file.
  EXPECT_EQ(*text, "{\n  \"id\": 5,\n  \"type\": \"note\",\n  \"data\": \"x\",\n"
                   "  \"created_at\": \"2025-06-01T10:00:00Z\"\n}\n");

  service_.addEvent(eventJSON(9, "note", "", json::Value::object()));
  auto second = collectEvents(client_, dir_.path());
  ASSERT_TRUE(second.ok());
  // Events 3 and 5 come from disk and only 9 from the second answer: collection returns the whole
  // inbox, not just what is new.
  EXPECT_EQ(eventIDs(*second), (std::vector<int64_t>{3, 5, 9}));
  auto all = service_.server().requests();
  std::vector<std::string> targets;
  for (const auto& r : all) {
    if (r.path == "/v1/events") targets.push_back(r.target);
  }
  // The cursor is taken from the highest stored ID: 0 for the missing inbox, then 5 once 3 and 5
  // are on disk. Nothing but the event files carries it from one pass to the next.
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/events?cursor=0&limit=100",
                                               "/v1/events?cursor=5&limit=100"}));
}

TEST_F(InboxTest, PagesThatDoNotRiseStoreNothing) {
  storeEvent(dir_.path(), eventJSON(5, "note", "", json::Value(1)));
  struct Case {
    std::string items;
    bool ok;
  };
  // The stored event puts the cursor at 5. In the third case 3 lies below it and is passed over,
  // yet 8 after 9 still breaks the order. The accepted case has to come last, because it stores
  // event 6 while the refused ones expect 5 to be the only file.
  const std::vector<Case> cases = {
      {R"([{"id":7,"type":"a"},{"id":7,"type":"b"}])", false},
      {R"([{"id":8,"type":"a"},{"id":7,"type":"b"}])", false},
      {R"([{"id":9,"type":"a"},{"id":3,"type":"old"},{"id":8,"type":"b"}])", false},
      // Items at or below the cursor are ignored without error.
      {R"([{"id":2,"type":"old"},{"id":5,"type":"old"},{"id":6,"type":"new"}])", true},
  };
  for (const auto& c : cases) {
    // A next_cursor of 0, below the stored 5, does not stop the accepted page: its items decide.
    service_.answerEventsOnce(200, R"({"items":)" + c.items + R"(,"next_cursor":0})");
    auto r = collectEvents(client_, dir_.path());
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.items << ": " << r.error().message();
      EXPECT_EQ(eventIDs(*r), (std::vector<int64_t>{5, 6}));
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.items;
    EXPECT_EQ(r.error().message(), "server event page is not strictly ordered; nothing acknowledged");
    EXPECT_TRUE(r.error().is(kErrEventPageOrder));
    EXPECT_EQ(failureCode(r.error()), "configuration_invalid");
    // The first item of each refused page would be acceptable alone, but it is not stored either.
    // The order of the whole page has to be settled before the first file is written.
    EXPECT_EQ(inboxNames(), std::vector<std::string>{"00000000000000000005.json"}) << c.items;
  }
  // This holds after the accepted page too: collecting by itself posts no acknowledgement.
  EXPECT_TRUE(service_.acks().empty());
}

TEST_F(InboxTest, RequestFailuresAreReturnedAsTheyAre) {
  service_.answerEventsOnce(503, R"({"error":{"code":"unavailable"}})");
  auto r = collectEvents(client_, dir_.path());
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().find(Error::Kind::Api), nullptr);
  EXPECT_EQ(r.error().find(Error::Kind::Api)->apiStatus(), 503);
  // An error answer keeps its API status and gets no failure code, unlike the page order error,
  // which maps to configuration_invalid.
  EXPECT_EQ(failureCode(r.error()), std::nullopt);
}

TEST_F(InboxTest, EntriesThatBreakTheInvariantsFailEveryRead) {
  struct Case {
    std::string what;
    std::function<void(const std::string& inbox)> make;
  };
  const std::vector<Case> cases = {
      {"name of 42 holding 43",
       [](const std::string& inbox) {
         // The ID in the name and the ID in the content must agree, since a listing gives only the
         // names.
         ASSERT_TRUE(saveJSON(platform::joinPath(inbox, inboxFileName(42)),
                              eventJSON(43, "note", "", json::Value()))
                         .ok());
       }},
      {"directory ending in .json",
       [](const std::string& inbox) {
         ASSERT_TRUE(platform::createDirectories(platform::joinPath(inbox, "x.json")).ok());
       }},
      {"link ending in .json",
       [](const std::string& inbox) {
         ASSERT_EQ(::symlink(platform::joinPath(inbox, inboxFileName(1)).c_str(),
                             platform::joinPath(inbox, inboxFileName(2)).c_str()),
                   0);
       }},
  };
  // Each case has a directory of its own, because one broken entry makes every later read of that
  // inbox fail.
  for (const auto& c : cases) {
    TempDir dir;
    storeEvent(dir.path(), eventJSON(1, "note", "", json::Value()));
    std::string inbox = platform::joinPath(dir.path(), kInboxDirName);
    // Names not ending in .json are none of the inbox's business.
    testing::writeFileOrDie(platform::joinPath(inbox, ".write-123"), "partial");
    testing::writeFileOrDie(platform::joinPath(inbox, "notes.txt"), "x");
    // This read has to succeed first, so that the failure below can come only from the entry made
    // next and not from the stray files.
    ASSERT_TRUE(readInbox(dir.path()).ok()) << c.what;
    // An ASSERT that fails inside make leaves only that lambda; the test itself goes on to the
    // read below.
    c.make(inbox);

    auto read = readInbox(dir.path());
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error().message(), "inbox integrity error") << c.what;

    auto collected = collectEvents(client_, dir.path());
    ASSERT_FALSE(collected.ok()) << c.what;
    EXPECT_TRUE(collected.error().is(kErrInboxIntegrity));
    EXPECT_EQ(failureCode(collected.error()), "configuration_invalid");

    auto buffered = bufferedEvents(client_, dir.path(), 0, 10);
    ASSERT_FALSE(buffered.ok()) << c.what;
    EXPECT_TRUE(buffered.error().is(kErrInboxIntegrity));
    // The same integrity error comes back from both calls, but only collection attaches a failure
    // code to it.
    EXPECT_EQ(failureCode(buffered.error()), std::nullopt);
  }
  // The inbox is read before the service is asked, so a broken one costs no request.
  EXPECT_EQ(service_.count("GET", "/v1/events"), 0u);
}

TEST_F(InboxTest, AcknowledgementStopsBeforeTheFirstPendingOriginal) {
  storeMixedInbox();
  auto all = readInbox(dir_.path());
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE(acknowledgeInbox(client_, dir_.path(), *all).ok());
  ASSERT_TRUE(acknowledgeInbox(client_, dir_.path(), *all).ok());
  // Posted on every pass, also when it has not moved.
  EXPECT_EQ(service_.acks(), (std::vector<int64_t>{2, 2}));

  // Here the very first event waits, so there is no earlier ID to acknowledge.
  TempDir other;
  storeEvent(other.path(), eventJSON(1, "message.created", "c1", imageMessage("c1", 1, "f-pending")));
  storeEvent(other.path(), eventJSON(2, "note", "", json::Value()));
  auto pendingFirst = readInbox(other.path());
  ASSERT_TRUE(pendingFirst.ok());
  ASSERT_TRUE(acknowledgeInbox(client_, other.path(), *pendingFirst).ok());
  ASSERT_TRUE(acknowledgeInbox(client_, other.path(), std::vector<Event>{}).ok());
  // The count is still the two from the first inbox: neither a pending first event nor an empty
  // list posts anything, not even a 0.
  EXPECT_EQ(service_.acks().size(), 2u);
}

TEST_F(InboxTest, BufferedWalkWithholdsFromThePendingOriginalOn) {
  storeMixedInbox();
  auto r = bufferedEvents(client_, dir_.path(), 0, 10);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Event 4 is complete but withheld. Handing it out would move the cursor to 4, past 3, and a
  // caller resuming from there would never receive 3.
  EXPECT_EQ(eventIDs(r->events), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r->nextCursor, 2);
  // The archived image is annotated on its way out.
  const json::Value* local = r->events[1].Data.find("local_original");
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->asString().ends_with(".image"));

  auto one = bufferedEvents(client_, dir_.path(), 0, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(eventIDs(one->events), std::vector<int64_t>{1});
  EXPECT_EQ(one->nextCursor, 1);

  // Reading changes nothing: the same call gives the same answer.
  auto again = bufferedEvents(client_, dir_.path(), 0, 10);
  ASSERT_TRUE(again.ok());
  // Comparing the written JSON covers the annotation as well, so annotating an event must not pile
  // up or leak into the next read.
  EXPECT_EQ(json::write(json::toJSON(again->events)), json::write(json::toJSON(r->events)));
  EXPECT_EQ(again->nextCursor, 2);

  auto past = bufferedEvents(client_, dir_.path(), 2, 10);
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->events.empty());
  // With nothing due, the cursor stays at the value passed in instead of falling back to 0, which
  // would replay the inbox.
  EXPECT_EQ(past->nextCursor, 2);
}

TEST_F(InboxTest, DeletedAndInaccessibleConversationsAreConsumedUnseen) {
  json::Value deletion = json::Value::object();
  deletion.set("id", "gone");
  storeEvent(dir_.path(), eventJSON(1, "message.created", "gone", textMessage("gone", 1, "old")));
  storeEvent(dir_.path(), eventJSON(2, "message.created", "hidden", textMessage("hidden", 1, "a")));
  storeEvent(dir_.path(), eventJSON(3, "conversation.deleted", "gone", deletion));
  storeEvent(dir_.path(), eventJSON(4, "message.created", "hidden", textMessage("hidden", 2, "b")));
  storeEvent(dir_.path(), eventJSON(5, "message.created", "open", textMessage("open", 1, "c")));
  storeEvent(dir_.path(), eventJSON(6, "note", "", json::Value()));
  service_.setMembersStatus("hidden", 404);

  auto r = bufferedEvents(client_, dir_.path(), 0, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Event 1 is hidden by the deletion stored after it as 3, the deletion is not shown either, and
  // 2 and 4 fall to the 404. That leaves 5 and 6.
  EXPECT_EQ(eventIDs(r->events), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(r->nextCursor, 6);
  // Two events of this conversation cost one request, so the answer is kept for the length of a
  // walk. For the deleted conversation the stored deletion is enough and nothing is asked.
  EXPECT_EQ(service_.membersRequests("hidden"), 1);
  EXPECT_EQ(service_.membersRequests("gone"), 0);

  // Hidden events are consumed: a limit reached after them still moves past.
  auto limited = bufferedEvents(client_, dir_.path(), 0, 1);
  ASSERT_TRUE(limited.ok());
  // The limit counts events handed out, not events passed: 1 to 4 are consumed without using it
  // up, and 5 fills it.
  EXPECT_EQ(eventIDs(limited->events), std::vector<int64_t>{5});
  EXPECT_EQ(limited->nextCursor, 5);

  // Only a definite refusal may hide events. Were a server error treated like the 404, an outage
  // would move the cursor past messages the caller never saw. The earlier success for this
  // conversation does not help, as each walk asks again.
  service_.setMembersStatus("open", 500);
  auto failed = bufferedEvents(client_, dir_.path(), 0, 100);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().find(Error::Kind::Api), nullptr);
  EXPECT_EQ(failed.error().find(Error::Kind::Api)->apiStatus(), 500);
}

TEST_F(InboxTest, CachedEventsAreReusedUntilTheirFileChanges) {
  storeEvent(dir_.path(), eventJSON(1, "first", "", json::Value()));
  auto before = readInbox(dir_.path());
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->at(0).Type, "first");

  // Same file, same size, same modification time: the cached event counts.
  std::string path = eventPath(1);
  // Taken before the edit, because the write below changes the modification time that has to be
  // put back.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string text = *platform::readFile(path);
  std::string edited = text;
  // The replacement has the same length, so the file size stays as it was.
  edited.replace(edited.find("first"), 5, "FIRST");
  // Opened without truncation and written in place, so that it remains the same file and not a new
  // one under the old name.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
  // Restored after the write, since writing would set the modification time anew.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  auto cached = readInbox(dir_.path());
  ASSERT_TRUE(cached.ok());
  // The disk now says FIRST, so the old spelling proves that the file was not read again.
  EXPECT_EQ(cached->at(0).Type, "first");

  // Another file under the same name is read and checked again.
  storeEvent(dir_.path(), eventJSON(1, "second", "", json::Value()));
  auto replaced = readInbox(dir_.path());
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->at(0).Type, "second");
}

TEST_F(InboxTest, ReceivingGoesOnWhileAnotherArchiveRuns) {
  service_.addMessageEvent(1, "c1", textMessage("c1", 1, "hello"));
  service_.addMessageEvent(2, "c1", imageMessage("c1", 2, "f1"));
  service_.setOriginal("f1", "PNG");
  // Stands in for another process busy archiving. The pass must leave the images alone and not
  // wait, as the lock is released only after it returns.
  auto held = lockNamed(dir_.path(), kImageArchiveLock, true);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(receiveEvents(client_, dir_.path()).ok());
  // Event 2 is stored but its original is not, so the acknowledgement ends at 1.
  EXPECT_EQ(service_.acks(), std::vector<int64_t>{1});
  EXPECT_TRUE(service_.downloads().empty());
  // Has to come before the fetch, which needs the lock to download f1 and so release event 2.
  held->unlock();

  auto fetched = fetchEvents(client_, dir_.path(), 0, 100);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ(eventIDs(fetched->events), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(service_.acks(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(service_.downloads().size(), 1u);
}

TEST_F(InboxTest, FailedArchiveFailsThePassBeforeTheAcknowledgement) {
  service_.addMessageEvent(1, "c1", imageMessage("c1", 1, "f1"));
  service_.setOriginal("f1", "", 500);
  Status st = receiveEvents(client_, dir_.path());
  ASSERT_FALSE(st.ok());
  // The pass stores, then archives, then acknowledges. Acknowledging earlier would tell the
  // service that event 1 is done with while its image is still missing.
  EXPECT_TRUE(service_.acks().empty());
  // The event stays stored; only its original is missing.
  EXPECT_EQ(inboxNames(), std::vector<std::string>{"00000000000000000001.json"});

  // Without archiving, the acknowledgement just stops before it.
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  EXPECT_TRUE(service_.acks().empty());
  auto fetched = fetchEvents(client_, dir_.path(), 0, 100);
  // The original still answers 500, and the fetch tries it again. It reports that failure instead
  // of an empty page that would look like nothing new.
  EXPECT_FALSE(fetched.ok());
}

TEST_F(InboxTest, LargeIntegersKeepTheirTextThroughStorageAndAnnotation) {
  const std::string big = "9007199254740993";  // 2^53 + 1: no double holds it
  // The message arrives with a local_original of its own, to check that annotation replaces a
  // value sent by the service and does not pass it on.
  auto message = json::parse(R"({"kind":"image","conversation_id":"c1","seq":1,)"
                             R"("local_original":"/from/the/service",)"
                             R"("body":{"file_id":"f1","size":)" + big + "}}");
  ASSERT_TRUE(message.ok());
  service_.addMessageEvent(1, "c1", *message);
  service_.setOriginal("f1", "PNG");
  auto fetched = fetchEvents(client_, dir_.path(), 0, 100);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  ASSERT_EQ(fetched->events.size(), 1u);
  std::string out = json::write(json::toJSON(fetched->events[0]));
  // Had the number gone through a double anywhere on its way, it would have come out as
  // 9007199254740992.
  EXPECT_NE(out.find("\"size\":" + big), std::string::npos) << out;
  EXPECT_EQ(out.find("/from/the/service"), std::string::npos) << out;
  EXPECT_NE(out.find("local_original"), std::string::npos) << out;
}

TEST_F(InboxTest, EventsOperationLimitsAndPageShape) {
  auto args = [](const std::string& text) {
    auto v = json::parse(text);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(v.ok()) << text;
    return *v;
  };
  // The text "0" is read as the number 0 and refused, while "letters" further down is no number
  // and is accepted. The bounds are tried from both sides: 1001 fails, 1000 and 1 pass.
  for (const char* bad : {R"({"limit":0})", R"({"limit":-5})", R"({"limit":1001})",
                          R"({"limit":"0"})"}) {
    auto r = perform(client_, dir_.path(), "events", args(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "limit must be 1..1000") << bad;
  }
  // The limit is checked before anything is sent.
  EXPECT_EQ(service_.count("GET", "/v1/events"), 0u);

  // Nothing due is an empty list, never null.
  auto empty = perform(client_, dir_.path(), "events", args("{}"));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(json::write(*empty), R"({"items":[],"next_cursor":0})");

  for (int64_t id = 1; id <= 3; ++id) service_.addEvent(eventJSON(id, "note", "", json::Value()));
  for (const char* ok : {R"({"limit":1})", R"({"limit":1000})", R"({"limit":"letters"})",
                         R"({"limit":2.9,"after":"1"})"}) {
    auto r = perform(client_, dir_.path(), "events", args(ok));
    ASSERT_TRUE(r.ok()) << ok << ": " << r.error().message();
  }
  auto one = perform(client_, dir_.path(), "events", args(R"({"limit":1,"after":1})"));
  ASSERT_TRUE(one.ok());
  // Starting after 1 with room for one event gives event 2 and a cursor of 2, so 3 is left for the
  // next call. Empty data is written as null and not left out.
  EXPECT_EQ(json::write(*one),
            R"({"items":[{"id":2,"type":"note","data":null,"created_at":"2025-06-01T10:00:00Z"}],"next_cursor":2})");
  auto two = perform(client_, dir_.path(), "events", args(R"({"limit":2.9,"after":"1"})"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->find("items")->size(), 2u);
}

TEST_F(InboxTest, EventsOperationDefersImagesOnlyWhenAskedExactly) {
  struct Case {
    std::string args;
    bool archives;
  };
  // Only the boolean true and the exact text "true" defer the images; a 1 or another spelling
  // archives as if nothing had been given.
  const std::vector<Case> cases = {
      {R"({"defer_images":"false"})", true}, {R"({"defer_images":1})", true},
      {R"({"defer_images":"TRUE"})", true},  {"{}", true},
      {R"({"defer_images":"true"})", false}, {R"({"defer_images":true})", false},
  };
  service_.addMessageEvent(1, "c1", imageMessage("c1", 1, "f1"));
  service_.setOriginal("f1", "PNG");
  for (const auto& c : cases) {
    // A new profile starts at cursor 0 and gets event 1 again from the shared service. In a shared
    // profile the original from the first case would already be there, and later cases would
    // download nothing.
    TempDir dir;
    // The fake's list of downloads grows over all cases, so each case looks only at its own
    // increase.
    std::size_t before = service_.downloads().size();
    auto r = perform(client_, dir.path(), "events", *json::parse(c.args));
    ASSERT_TRUE(r.ok()) << c.args << ": " << r.error().message();
    EXPECT_EQ(service_.downloads().size() - before, c.archives ? 1u : 0u) << c.args;
    // A deferred original holds its event back until it is archived.
    EXPECT_EQ(r->find("items")->size(), c.archives ? 1u : 0u) << c.args;
  }
}

TEST_F(InboxTest, ArchiveImagesOperation) {
  testing::storeEvent(dir_.path(), eventJSON(1, "message.created", "c1", imageMessage("c1", 1, "f1")));
  service_.setOriginal("f1", "PNG");
  {
    // The lock lives in this block and is released at its end, before the call that has to take
    // it.
    auto held = lockNamed(dir_.path(), kImageArchiveLock, true);
    ASSERT_TRUE(held.ok());
    // A lock held elsewhere is an ordinary answer, not an error, and leaves the work to its
    // holder.
    auto busy = perform(client_, dir_.path(), "archive_images", json::Value());
    ASSERT_TRUE(busy.ok());
    EXPECT_EQ(json::write(*busy), R"({"archived":false,"busy":true})");
  }
  auto done = perform(client_, dir_.path(), "archive_images", json::Value::object());
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(json::write(*done), R"({"archived":true})");
  // One download in total: the busy call fetched nothing.
  EXPECT_EQ(service_.downloads().size(), 1u);

  testing::storeEvent(dir_.path(), eventJSON(2, "message.created", "c1", imageMessage("c1", 2, "f2")));
  service_.setOriginal("f2", "", 502);
  auto failed = perform(client_, dir_.path(), "archive_images", json::Value());
  ASSERT_FALSE(failed.ok());
  // The status belongs to f2, the only original still missing, and reaches the caller unchanged.
  EXPECT_EQ(failed.error().find(Error::Kind::Api)->apiStatus(), 502);
}

}  // namespace
}  // namespace aq
