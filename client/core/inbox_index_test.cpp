#include "client/core/inbox_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/base/crypto.h"
#include "client/core/image_archive.h"
#include "client/core/message_window.h"
#include "client/core/operations.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/support/inbox_fixtures.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"

namespace aq {
namespace {

using testing::eventIDs;
using testing::eventJSON;
using testing::FakeEventService;
using testing::imageMessage;
using testing::storeEvent;
using testing::TempDir;
using testing::textMessage;

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t id = from; id <= to; ++id) out.push_back(id);
  return out;
}

class InboxIndexTest : public ::testing::Test {
 protected:
  std::string inboxDir() const { return platform::joinPath(dir_.path(), kInboxDirName); }
  std::string indexPath() const { return platform::joinPath(dir_.path(), kInboxIndexName); }
  std::string eventPath(int64_t id) const { return platform::joinPath(inboxDir(), inboxFileName(id)); }
  std::string partPath(const std::string& conversation) const {
    return platform::joinPath(platform::joinPath(dir_.path(), kInboxIndexPartsName),
                              sha256Hex(conversation).substr(0, 32) + ".json");
  }

  // Events 1..n of conversation c1 (seq = ID), the odd ones through the
  // service, so that collection writes the index, the even ones by hand.
  void serve(int64_t from, int64_t to) {
    for (int64_t id = from; id <= to; ++id) {
      service_.addMessageEvent(id, "c1", textMessage("c1", id, "m" + std::to_string(id)));
    }
  }

  // Everything a pass hands out and asks for, for comparing views.
  std::vector<int64_t> walk(int64_t after = 0) {
    auto got = bufferedEvents(client_, dir_.path(), after, 1000);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? eventIDs(got->events) : std::vector<int64_t>{};
  }

  std::vector<int64_t> windowSeqs(const std::string& args, const std::string& conversation = "c1") {
    auto w = parseMessageWindow(testing::parsed(args));
    EXPECT_TRUE(w.ok());
    json::Value page = testing::parsed(R"({"items":[],"has_more":false})");
    auto merged = mergeArchivedMessageWindow(dir_.path(), conversation, *w, page);
    EXPECT_TRUE(merged.ok()) << merged.error().message();
    std::vector<int64_t> out;
    if (!merged.ok()) return out;
    for (const json::Value& m : merged->find("items")->items()) out.push_back(intArg(m, "seq", 0));
    return out;
  }

  std::vector<std::string> eventTargets() {
    std::vector<std::string> out;
    for (const auto& r : service_.server().requests()) {
      if (r.path == "/v1/events") out.push_back(r.target);
    }
    return out;
  }

  TempDir dir_;
  FakeEventService service_;
  Client client_ = service_.client();
};

TEST_F(InboxIndexTest, EventFilesStoredAfterTheIndexAreNeitherLostNorRepeated) {
  serve(1, 3);
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  ASSERT_TRUE(platform::isRegularFile(indexPath()));
  const std::string written = *platform::readFile(indexPath());

  // A pass killed after writing event files 4 and 5 but before the index:
  // the files are there, the index still describes 1..3.
  storeEvent(dir_.path(), eventJSON(4, "message.created", "c1", textMessage("c1", 4, "m4")));
  storeEvent(dir_.path(), eventJSON(5, "message.created", "c1", textMessage("c1", 5, "m5")));
  EXPECT_EQ(*platform::readFile(indexPath()), written);
  serve(4, 6);  // the service still has 4 and 5 unacknowledged, and 6

  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  EXPECT_EQ(eventTargets(), (std::vector<std::string>{"/v1/events?cursor=0&limit=100",
                                                      "/v1/events?cursor=5&limit=100"}));
  EXPECT_EQ(service_.acks(), (std::vector<int64_t>{3, 6}));
  EXPECT_EQ(walk(), range(1, 6));
  EXPECT_EQ(windowSeqs(R"({"after_seq":0})"), range(1, 6));
  EXPECT_NE(*platform::readFile(indexPath()), written);
}

TEST_F(InboxIndexTest, AMissingDamagedOrStaleIndexIsRebuiltFromTheFiles) {
  serve(1, 8);
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  const std::vector<int64_t> all = range(1, 8);
  ASSERT_EQ(walk(), all);
  const std::string good = *platform::readFile(indexPath());

  struct Case {
    std::string what;
    std::string index;  // empty: no index at all
  };
  const std::vector<Case> cases = {
      {"deleted", ""},
      {"not JSON", "{\"version\": 1, \"count\""},
      {"another version", R"({"version":99,"count":8,"last":8})"},
      {"a count that is not the listing's", R"({"version":1,"count":7,"last":8,"digest":"0"})"},
      {"empty", "{}"},
      {"an earlier build's, with every conversation inside",
       R"({"version":1,"count":8,"last":8,"digest":"0","messages":{"c1":"1:1,"},"ids":"1-8,"})"},
  };
  for (const auto& c : cases) {
    (void)platform::removeFile(indexPath());
    if (!c.index.empty()) testing::writeFileOrDie(indexPath(), c.index);
    EXPECT_EQ(walk(), all) << c.what;
    EXPECT_EQ(windowSeqs(R"({"backwards":true,"limit":3})"), range(6, 8)) << c.what;
    // The rebuilt index is the one collection wrote.
    EXPECT_EQ(*platform::readFile(indexPath()), good) << c.what;
  }
  // None of it asked the service for anything again.
  EXPECT_EQ(service_.count("GET", "/v1/events"), 1u);
}

TEST_F(InboxIndexTest, AnIndexNamingAMissingFileIsRebuiltWithoutIt) {
  serve(1, 5);
  json::Value deletion = json::Value::object();
  deletion.set("id", "c2");
  service_.addEvent(eventJSON(6, "conversation.deleted", "c2", deletion));
  service_.addMessageEvent(7, "c2", textMessage("c2", 1, "after the deletion"));
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  ASSERT_EQ(walk(), range(1, 5));

  // Deleted by hand: the index still names 3 and the deletion event 6.
  ASSERT_TRUE(platform::removeFile(eventPath(3)).ok());
  ASSERT_TRUE(platform::removeFile(eventPath(6)).ok());
  EXPECT_EQ(walk(), (std::vector<int64_t>{1, 2, 4, 5, 7}));
  EXPECT_EQ(windowSeqs(R"({"after_seq":0})"), (std::vector<int64_t>{1, 2, 4, 5}));
  auto view = loadInboxView(dir_.path());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->ids, (std::vector<int64_t>{1, 2, 4, 5, 7}));
  EXPECT_TRUE(view->deleted.empty());

  // A file named in place of one it described by a file of another ID (the
  // same count) is noticed too.
  storeEvent(dir_.path(), eventJSON(3, "message.created", "c1", textMessage("c1", 3, "back")));
  ASSERT_TRUE(platform::removeFile(eventPath(4)).ok());
  EXPECT_EQ(walk(), (std::vector<int64_t>{1, 2, 3, 5, 7}));
}

TEST_F(InboxIndexTest, AnOlderBuildsInboxWithoutAnIndexReadsAsItDid) {
  // Written the way every earlier build wrote them, with no index.
  json::Value deletion = json::Value::object();
  deletion.set("id", "gone");
  storeEvent(dir_.path(), eventJSON(1, "message.created", "c1", textMessage("c1", 1, "one")));
  storeEvent(dir_.path(), eventJSON(2, "message.created", "gone", textMessage("gone", 1, "x")));
  storeEvent(dir_.path(), eventJSON(3, "conversation.deleted", "gone", deletion));
  storeEvent(dir_.path(), eventJSON(4, "message.created", "c1", imageMessage("c1", 2, "f-pending")));
  storeEvent(dir_.path(), eventJSON(5, "message.created", "c1", textMessage("c1", 3, "three")));
  ASSERT_FALSE(platform::isRegularFile(indexPath()));

  EXPECT_EQ(walk(), std::vector<int64_t>{1});  // 2 is of a deleted conversation, 4 waits
  EXPECT_TRUE(platform::isRegularFile(indexPath()));
  auto view = loadInboxView(dir_.path());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->pending, std::vector<int64_t>{4});
  EXPECT_EQ(view->deleted, std::set<std::string>{"gone"});

  // The next pass asks after the last stored event and acknowledges up to
  // the one before the pending original; once it is archived, the index
  // lets it go.
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  EXPECT_EQ(eventTargets(), std::vector<std::string>{"/v1/events?cursor=5&limit=100"});
  EXPECT_EQ(service_.acks(), std::vector<int64_t>{3});
  testing::archiveFixture(dir_.path(), "f-pending", 0);
  EXPECT_EQ(walk(), (std::vector<int64_t>{1, 4, 5}));
  view = loadInboxView(dir_.path());
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(view->pending.empty());
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  EXPECT_EQ(service_.acks(), (std::vector<int64_t>{3, 5}));
}

TEST_F(InboxIndexTest, AnUnchangedInboxIsNotListedAgainButEveryChangeIsSeen) {
  using std::chrono::nanoseconds;
  serve(1, 4);
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  // Settled at once (the margin is for the file system's clock ticks, which
  // the pauses below leave behind).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto first = loadInboxView(dir_.path(), nanoseconds(0));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->listing.empty());
  auto again = loadInboxView(dir_.path(), nanoseconds(0));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ids, range(1, 4));

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  storeEvent(dir_.path(), eventJSON(5, "message.created", "c1", textMessage("c1", 5, "m5")));
  auto added = loadInboxView(dir_.path(), nanoseconds(0));
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->ids, range(1, 5));

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(platform::removeFile(eventPath(2)).ok());
  auto removed = loadInboxView(dir_.path(), nanoseconds(0));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->ids, (std::vector<int64_t>{1, 3, 4, 5}));
  EXPECT_EQ(windowSeqs(R"({"after_seq":0})"), (std::vector<int64_t>{1, 3, 4, 5}));
}

TEST_F(InboxIndexTest, AWindowReadsOnlyTheEventsItPrints) {
  for (int64_t id = 1; id <= 40; ++id) {
    const std::string conversation = id % 2 == 0 ? "c1" : "c2";
    service_.addMessageEvent(id, conversation, textMessage(conversation, id, "m"));
  }
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  // Every event outside c1's newest three is made unreadable in place: the
  // index was written from them, and the window must not need them again.
  for (int64_t id = 1; id <= 34; ++id) testing::writeFileOrDie(eventPath(id), "not an event");
  EXPECT_EQ(windowSeqs(R"({"backwards":true,"limit":3})"), (std::vector<int64_t>{36, 38, 40}));
  EXPECT_EQ(windowSeqs(R"({"after_seq":35,"limit":2})"), (std::vector<int64_t>{36, 38}));
}

TEST_F(InboxIndexTest, APageLargerThanAskedIsStoredOnlyAsFarAsTheLimit) {
  // Asked for 100, the service answers 250.
  std::string items;
  for (int64_t id = 1; id <= 250; ++id) {
    if (!items.empty()) items += ",";
    items += json::write(eventJSON(id, "note", "", json::Value("x")));
  }
  service_.answerEventsOnce(200, R"({"items":[)" + items + R"(],"next_cursor":250})");
  auto got = collectEvents(client_, dir_.path());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(eventIDs(*got), range(1, kEventPageLimit));
  auto names = platform::listDirectory(inboxDir());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), static_cast<std::size_t>(kEventPageLimit));

  // The cursor moves past those kept only, so the rest comes again.
  service_.answerEventsOnce(200, R"({"items":[],"next_cursor":100})");
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  EXPECT_EQ(eventTargets().back(), "/v1/events?cursor=100&limit=100");
  EXPECT_EQ(service_.acks(), std::vector<int64_t>{100});
}

TEST_F(InboxIndexTest, APartThatIsNotTheOneTheIndexNamesIsBuiltAgain) {
  // c1 holds the odd events, c2 the even ones (seq = ID in both).
  auto serveBoth = [&](int64_t from, int64_t to) {
    for (int64_t id = from; id <= to; ++id) {
      const std::string conversation = id % 2 == 1 ? "c1" : "c2";
      service_.addMessageEvent(id, conversation, textMessage(conversation, id, "m"));
    }
  };
  serveBoth(1, 4);
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  const std::string oldIndex = *platform::readFile(indexPath());
  const std::string oldPart = *platform::readFile(partPath("c1"));
  serveBoth(5, 8);
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  const std::string goodIndex = *platform::readFile(indexPath());
  const std::string goodPart = *platform::readFile(partPath("c1"));
  const std::string goodOther = *platform::readFile(partPath("c2"));
  ASSERT_NE(oldPart, goodPart);

  struct Case {
    std::string what;
    std::string index;  // empty: as written
    std::string part;   // empty: none at all
  };
  const std::vector<Case> cases = {
      {"deleted", "", ""},
      {"damaged", "", "{\"version\": 2, \"mess"},
      {"torn (a crash of the machine before it reached the disk)", "", goodPart.substr(0, goodPart.size() / 2)},
      {"an older one (a crash between a part and the index)", "", oldPart},
      {"the index older than the parts (a crash between the two)", oldIndex, goodPart},
      {"another conversation's", "", goodOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeFileOrDie(indexPath(), c.index.empty() ? goodIndex : c.index);
    (void)platform::removeFile(partPath("c1"));
    if (!c.part.empty()) testing::writeFileOrDie(partPath("c1"), c.part);
    EXPECT_EQ(windowSeqs(R"({"after_seq":0})"), (std::vector<int64_t>{1, 3, 5, 7}));
    EXPECT_EQ(windowSeqs(R"({"after_seq":0})", "c2"), (std::vector<int64_t>{2, 4, 6, 8}));
    EXPECT_EQ(walk(), range(1, 8));
    // Built again as collection wrote it, and nothing asked of the service.
    EXPECT_EQ(*platform::readFile(partPath("c1")), goodPart);
    EXPECT_EQ(*platform::readFile(indexPath()), goodIndex);
  }
  EXPECT_EQ(service_.count("GET", "/v1/events"), 2u);
}

TEST_F(InboxIndexTest, AWindowReadsOnlyItsOwnConversationsPart) {
  for (int64_t id = 1; id <= 6; ++id) {
    const std::string conversation = id % 2 == 1 ? "c1" : "c2";
    service_.addMessageEvent(id, conversation, textMessage(conversation, id, "m"));
  }
  ASSERT_TRUE(receiveEventRecords(client_, dir_.path()).ok());
  testing::writeFileOrDie(partPath("c2"), "not a part");
  EXPECT_EQ(windowSeqs(R"({"backwards":true,"limit":2})"), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(*platform::readFile(partPath("c2")), "not a part");
  // A conversation with no stored messages has no part to read.
  EXPECT_EQ(windowSeqs(R"({"after_seq":0})", "c3"), std::vector<int64_t>{});
  EXPECT_EQ(*platform::readFile(partPath("c2")), "not a part");
  // Its own window notices it.
  EXPECT_EQ(windowSeqs(R"({"after_seq":0})", "c2"), (std::vector<int64_t>{2, 4, 6}));
  EXPECT_NE(*platform::readFile(partPath("c2")), "not a part");
}

}  // namespace
}  // namespace aq
