/*
 * Checks message windows at three levels: argument parsing and bounds alone, the merge against an
 * inbox in a scratch directory, and the whole "messages" operation against a fake service. The
 * merge tests share a fixture whose inbox and page overlap in one sequence number, so each result
 * shows which side supplied a message. The operation test also inspects the recorded requests, to
 * prove what was sent and that refused arguments sent nothing.
 */
#include "client/core/message_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/image_archive.h"
#include "client/core/operations.h"
#include "testing/support/inbox_fixtures.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"

namespace aq {
namespace {

using testing::eventJSON;
using testing::FakeEventService;
using testing::storeEvent;
using testing::parsed;
using testing::TempDir;
using testing::textMessage;

// Each row goes from JSON text through parseMessageWindow to either the rendered query or the
// exact refusal message.
TEST(MessageWindow, ArgumentsGiveTheQuery) {
  struct Case {
    std::string args;
    std::string query;  // empty: refused with `error`
    std::string error;
  };
  const std::string cursor = "message cursor must be a nonnegative integer";
  const std::string limit = "message limit must be 1..200";
  // The rows come in pairs around the edges: 9007199254740991 is accepted and 9007199254740992
  // refused, limit 200 passes and 201 does not. The row with after_seq "x" and a before_seq pins
  // the order of checks, since the combination is reported before the bad value.
  const std::vector<Case> cases = {
      {"{}", "after_seq=0&limit=100", ""},
      {"null", "after_seq=0&limit=100", ""},
      {R"({"before_seq":50})", "before_seq=50&limit=100", ""},
      {R"({"before_seq":"50","backwards":"true"})", "before_seq=50&limit=100", ""},
      {R"({"backwards":true})", "backwards=true&limit=100", ""},
      {R"({"backwards":"T","limit":"200"})", "backwards=true&limit=200", ""},
      {R"({"backwards":"0","after_seq":7})", "after_seq=7&limit=100", ""},
      {R"({"after_seq":3.0,"limit":1})", "after_seq=3&limit=1", ""},
      {R"({"after_seq":"+4"})", "after_seq=4&limit=100", ""},
      {R"({"after_seq":9007199254740991})", "after_seq=9007199254740991&limit=100", ""},
      {R"({"after_seq":1,"before_seq":5})", "", "after_seq and before_seq cannot be combined"},
      {R"({"after_seq":"x","before_seq":5})", "", "after_seq and before_seq cannot be combined"},
      {R"({"after_seq":3.5})", "", cursor},
      {R"({"after_seq":-1})", "", cursor},
      {R"({"after_seq":"-1"})", "", cursor},
      {R"({"after_seq":"abc"})", "", cursor},
      {R"({"after_seq":true})", "", cursor},
      {R"({"after_seq":null})", "", cursor},
      {R"({"after_seq":9007199254740992})", "", cursor},
      {R"({"before_seq":{}})", "", cursor},
      {R"({"backwards":"yes"})", "", "backwards must be a boolean"},
      {R"({"backwards":1})", "", "backwards must be a boolean"},
      {R"({"before_seq":50,"backwards":"false"})", "", "before_seq requires backwards traversal"},
      {R"({"after_seq":2,"backwards":true})", "", "after_seq and backwards cannot be combined"},
      {R"({"limit":0})", "", limit},
      {R"({"limit":201})", "", limit},
      {R"({"limit":"many"})", "", limit},
      {R"({"limit":2.5})", "", limit},
  };
  for (const auto& c : cases) {
    auto w = parseMessageWindow(parsed(c.args));
    // A refused row has no window to look at, so it must not reach the query check below.
    if (c.query.empty()) {
      ASSERT_FALSE(w.ok()) << c.args;
      EXPECT_EQ(w.error().message(), c.error) << c.args;
      continue;
    }
    ASSERT_TRUE(w.ok()) << c.args << ": " << w.error().message();
    EXPECT_EQ(w->query(), c.query) << c.args;
  }
  // Integers built in code are taken exactly.
  json::Value exact = json::Value::object();
  // This is 2^53 + 1, which no double can hold. Set from code, it takes the exact integer path;
  // the same digits parsed from JSON text would be refused.
  exact.set("after_seq", static_cast<long long>(9007199254740993));
  auto w = parseMessageWindow(exact);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->after, 9007199254740993);
}

// Probes the value on each exclusive bound and its neighbour, and that zero and negative numbers
// are outside even a window without a cursor.
TEST(MessageWindow, Includes) {
  messageWindow forward;
  forward.after = 4;
  EXPECT_FALSE(forward.includes(4));
  EXPECT_TRUE(forward.includes(5));
  messageWindow newest;
  newest.backwards = true;
  EXPECT_TRUE(newest.includes(1));
  EXPECT_FALSE(newest.includes(0));
  messageWindow before;
  // Built by hand, the struct does not set backwards from hasBefore; parseMessageWindow normally
  // does that, so both are set here.
  before.hasBefore = before.backwards = true;
  before.before = 10;
  EXPECT_TRUE(before.includes(9));
  EXPECT_FALSE(before.includes(10));
  EXPECT_FALSE(before.includes(-1));
}

// GoogleTest builds a new fixture object for each test, so events stored by one test are not seen
// by another.
class MessageMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inbox holds seq 6 and 7; the service's page 5 and 6.
    json::Value six = textMessage("c1", 6, "six from the inbox");
    // Events 1 and 2 both carry seq 6. The tests expect the text of event 2, so among stored
    // events for one sequence number the later one has to win.
    storeEvent(dir_.path(), eventJSON(1, "message.created", "c1", textMessage("c1", 6, "older copy")));
    storeEvent(dir_.path(), eventJSON(2, "message.created", "c1", six));
    storeEvent(dir_.path(), eventJSON(3, "message.created", "c1", textMessage("c1", 7, "seven")));
    // The page's own seq 6 has a third text, to show that the inbox beats the service. The
    // cursor_hint member plays no part in the merge and must come through untouched.
    page_ = parsed(R"({"conversation_id":"c1","cursor_hint":"kept","has_more":false,"items":[)"
                   R"({"seq":5,"conversation_id":"c1","kind":"text","body":{"text":"five"}},)"
                   R"({"seq":6,"conversation_id":"c1","kind":"text","body":{"text":"six from the service"}}]})");
  }

  // Needs an items array whose entries all have body.text; a missing member would dereference a
  // null pointer.
  std::vector<std::string> texts(const json::Value& result) {
    std::vector<std::string> out;
    for (const auto& m : result.find("items")->items()) {
      out.push_back(m.find("body")->find("text")->asString());
    }
    return out;
  }

  // The page is copied into the merge's by-value parameter, so page_ keeps its items and can be
  // merged repeatedly. A refused window comes back as this helper's error.
  Result<json::Value> merge(const std::string& args, const json::Value& page) {
    AQ_ASSIGN(messageWindow w, parseMessageWindow(parsed(args)));
    return mergeArchivedMessageWindow(dir_.path(), "c1", w, page);
  }

  TempDir dir_;
  json::Value page_;
};

TEST_F(MessageMergeTest, ForwardAndBackwardWindowsOverBothSides) {
  // The union is 5, 6, 7, so a limit of 2 leaves 7 out and has_more turns true although the page
  // said false.
  auto forward = merge(R"({"after_seq":4,"limit":2})", page_);
  ASSERT_TRUE(forward.ok()) << forward.error().message();
  EXPECT_EQ(texts(*forward), (std::vector<std::string>{"five", "six from the inbox"}));
  EXPECT_TRUE(forward->find("has_more")->asBool());
  EXPECT_EQ(forward->find("cursor_hint")->asString(), "kept");

  // The same union cut from the other end drops 5, and the result still ascends.
  auto backward = merge(R"({"backwards":true,"limit":2})", page_);
  ASSERT_TRUE(backward.ok());
  EXPECT_EQ(texts(*backward), (std::vector<std::string>{"six from the inbox", "seven"}));
  EXPECT_TRUE(backward->find("has_more")->asBool());

  // Three messages fit the default limit of 100, so nothing is cut and has_more stays false.
  auto all = merge(R"({"after_seq":0})", page_);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(texts(*all), (std::vector<std::string>{"five", "six from the inbox", "seven"}));
  EXPECT_FALSE(all->find("has_more")->asBool());

  auto below = merge(R"({"before_seq":7})", page_);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(texts(*below), (std::vector<std::string>{"five", "six from the inbox"}));

  // The service's own has_more is kept.
  json::Value more = page_;
  // With only three messages under a limit of 100, a true has_more can come from nowhere but the
  // page.
  more.set("has_more", true);
  auto fromService = merge(R"({"after_seq":0})", more);
  ASSERT_TRUE(fromService.ok());
  EXPECT_TRUE(fromService->find("has_more")->asBool());
}

// The window starts above 7, which shuts out the fixture's own messages; seq 8 to 13 must each be
// dropped for a reason of their own, and only 14 remains.
TEST_F(MessageMergeTest, MessagesThatMustNeverAppear) {
  storeEvent(dir_.path(), eventJSON(4, "message.created", "c1",
                                    parsed(R"({"seq":8,"conversation_id":"c1","kind":"secret","body":{"text":"s"}})")));
  // The event says c1 but the message another conversation: not ours to show.
  storeEvent(dir_.path(), eventJSON(5, "message.created", "c1", textMessage("c2", 9, "elsewhere")));
  storeEvent(dir_.path(), eventJSON(6, "message.created", "c2", textMessage("c2", 10, "other")));
  // This page has no has_more member. Its last item carries local_only false, showing that the
  // value decides and not the presence of the key.
  json::Value page = parsed(R"({"items":[)"
                            R"({"seq":11,"conversation_id":"c1","kind":"text","local_only":true,"body":{"text":"l"}},)"
                            R"({"seq":12,"conversation_id":"c1","kind":"secret","body":{"text":"s"}},)"
                            R"({"seq":13,"conversation_id":"c2","kind":"text","body":{"text":"o"}},)"
                            R"("not an object",)"
                            R"({"seq":14,"conversation_id":"c1","kind":"text","local_only":false,"body":{"text":"fine"}}]})");
  auto r = merge(R"({"after_seq":7})", page);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(texts(*r), std::vector<std::string>{"fine"});
}

TEST_F(MessageMergeTest, PagesThatAreNoObjectAndBrokenInboxes) {
  // The entry has no conversation_id and would be dropped by a merge, so equal output shows that
  // the list bypassed it.
  json::Value list = parsed(R"([{"seq":1}])");
  auto unchanged = merge("{}", list);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(json::write(*unchanged), json::write(list));

  // The file name says event 42 but the content says 43. The merge must fail on that mismatch
  // rather than fall back to the service's page alone.
  testing::writeFileOrDie(dir_.sub("inbox/00000000000000000042.json"), R"({"id":43})");
  auto broken = merge("{}", page_);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "inbox integrity error");
}

// An image message whose original has been archived must gain a local_original member when it is
// read for the window.
TEST_F(MessageMergeTest, ArchivedOriginalsShowInTheWindow) {
  storeEvent(dir_.path(), eventJSON(4, "message.created", "c1", testing::imageMessage("c1", 8, "f1")));
  testing::archiveFixture(dir_.path(), "f1", 0);
  // Seq 5, 6 and 7 fall outside this window, so the single item is the image message at seq 8.
  auto r = merge(R"({"after_seq":7})", page_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->find("items")->size(), 1u);
  const json::Value* local = r->find("items")->items()[0].find("local_original");
  ASSERT_NE(local, nullptr);
  // Only the end of the path is compared, because the scratch directory in front of it varies.
  EXPECT_TRUE(local->asString().ends_with(inboxImageKey("f1", 0) + ".image"));
}

TEST(MessagesOperation, AsksTheServiceAndMerges) {
  // The space in the conversation ID makes the request path show percent-encoding, as c%201.
  FakeEventService service;
  TempDir dir;
  storeEvent(dir.path(), eventJSON(1, "message.created", "c 1", textMessage("c 1", 3, "local")));
  // The service holds seq 2 and the inbox seq 3, both above the cursor 1, so two items prove that
  // both sides were merged.
  service.setMessagePage("c 1", parsed(R"({"items":[{"seq":2,"conversation_id":"c 1","kind":"text"}],"has_more":false})"));
  Client client = service.client();

  auto r = perform(client, dir.path(), "messages", parsed(R"({"conversation_id":"c 1","after_seq":"1"})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->find("items")->size(), 2u);
  EXPECT_EQ(service.messageQueries(), std::vector<std::string>{"after_seq=1&limit=100"});
  auto sent = service.server().requests();
  // An assertion that stops the test, since sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/conversations/c%201/messages?after_seq=1&limit=100");

  // Refusals come before any request.
  for (const char* args : {R"({"after_seq":1})", R"({"conversation_id":"c 1","limit":0})",
                           R"({"conversation_id":"c 1","backwards":"maybe"})"}) {
    EXPECT_FALSE(perform(client, dir.path(), "messages", parsed(args)).ok()) << args;
  }
  EXPECT_EQ(service.server().requests().size(), 1u);

  // Comes after the request count check because this call does reach the service; its 404 must
  // surface as an API error with the status kept.
  auto missing = perform(client, dir.path(), "messages", parsed(R"({"conversation_id":"nope"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().find(Error::Kind::Api)->apiStatus(), 404);
}

}  // namespace
}  // namespace aq
