/*
 * Runs the image archive against a fake event service and temporary profile directories. The first
 * test covers which messages yield references. The others use the ImageArchiveTest fixture: they
 * set what the service answers, run the archive or prepare its files directly, then check results
 * through the public functions, the files on disk and the service's list of downloads. That list
 * keeps growing within a test, so a repeated run that fetches nothing leaves its size as it was.
 */
#include "client/core/image_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/base/crypto.h"
#include "client/base/failure_codes.h"
#include "client/core/storage.h"
#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "testing/support/inbox_fixtures.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"

namespace aq {
namespace {

using testing::eventJSON;
using testing::FakeEventService;
using testing::imageMessage;
using testing::parsed;
using testing::TempDir;

Event messageEvent(int64_t id, const json::Value& message) {
  Event e;
  e.ID = id;
  e.Type = "message.created";
  e.ConversationID = "c1";
  e.Data = message;
  return e;
}

TEST(ImageRefs, WhichMessagesReferToImages) {
  struct Case {
    std::string message;
    // Order counts, and an empty list means that the message refers to no image.
    std::vector<std::string> keys;  // file_id|file_version of each reference
  };
  const std::vector<Case> cases = {
      {R"({"kind":"image","body":{"file_id":"f1"}})", {"f1|0"}},
      {R"({"kind":"image","body":{"file_id":"f1","file_version":0}})", {"f1|0"}},
      {R"({"kind":"image","body":{"file_id":"f1","file_version":3}})", {"f1|3"}},
      {R"({"kind":"image","body":{"file_id":"f1","file_version":"4"}})", {"f1|4"}},
      {R"({"kind":"image","body":{"file_id":"f1","file_version":2.9}})", {"f1|2"}},
      {R"({"kind":"image","body":{"file_id":""}})", {}},
      {R"({"kind":"image","body":{}})", {}},
      {R"({"kind":"image","body":"f1"})", {}},
      {R"({"kind":"text","body":{"file_id":"f1"}})", {}},
      {R"({"kind":"card","body":{"merged_forward":{"version":1,"entries":[)"
       R"({"kind":"image","body":{"file_id":"a"}},{"kind":"text","body":{"file_id":"t"}},)"
       R"("junk",{"kind":"image","body":{"file_id":"b","file_version":2}}]}}})",
       {"a|0", "b|2"}},
      {R"({"kind":"card","body":{"merged_forward":{"version":"1","entries":[)"
       R"({"kind":"image","body":{"file_id":"a"}}]}}})",
       {"a|0"}},
      {R"({"kind":"card","body":{"merged_forward":{"version":2,"entries":[)"
       R"({"kind":"image","body":{"file_id":"a"}}]}}})",
       {}},
      {R"({"kind":"card","body":{"merged_forward":{"version":1,"entries":{}}}})", {}},
      {R"(["kind","image"])", {}},
  };
  // In the first card, the text entry and the bare string "junk" are passed over, leaving "a|0"
  // and then "b|2". Versions are read leniently: the string "4" counts as 4, and 2.9 is cut to 2.
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& ref : imageRefs(parsed(c.message))) {
      // The key is computed here without inboxImageKey, so a change to the hashed text fails this
      // test instead of quietly losing sight of archived files.
      EXPECT_EQ(ref.key, sha256Hex(ref.fileID + "|" + std::to_string(ref.fileVersion)));
      keys.push_back(ref.fileID + "|" + std::to_string(ref.fileVersion));
    }
    EXPECT_EQ(keys, c.keys) << c.message;
  }
  // Only message events carry references.
  Event other = messageEvent(1, parsed(R"({"kind":"image","body":{"file_id":"f1"}})"));
  // The data would yield a reference under "message.created"; the type alone rules it out. With no
  // references, completeness is true without touching the directory, which is why a path that does
  // not exist will do.
  other.Type = "message.updated";
  EXPECT_TRUE(inboxImageRefs(other).empty());
  EXPECT_TRUE(inboxImageComplete("/nonexistent", other));
}

class ImageArchiveTest : public ::testing::Test {
 protected:
  std::string originals() const { return platform::joinPath(dir_.path(), kImageOriginalsDirName); }
  // Sorted, because a directory listing comes in no fixed order. A directory that cannot be listed
  // gives an empty list, so this cannot tell a missing directory from an empty one.
  std::vector<std::string> originalsNames() const {
    auto names = platform::listDirectory(originals());
    if (!names.ok()) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }
  // An unreadable record gives an empty string, which matches no record text a test expects.
  std::string record(const std::string& key) const {
    auto text = platform::readFile(platform::joinPath(originals(), key + ".json"));
    return text.ok() ? *text : "";
  }

  TempDir dir_;
  FakeEventService service_;
  // Must stay below service_: members are initialized in declaration order, and the client is made
  // from the service.
  Client client_ = service_.client();
};

TEST_F(ImageArchiveTest, SharedKeysDownloadOnceAndAnnotateAlike) {
  service_.setOriginal("f1", "PNG bytes");
  service_.setOriginal("f2", "JPEG bytes");
  // Three events but two keys: the first two share "f1|0", the third is "f2|2".
  std::vector<Event> events = {messageEvent(1, imageMessage("c1", 1, "f1")),
                               messageEvent(2, imageMessage("c1", 2, "f1")),
                               messageEvent(3, imageMessage("c1", 3, "f2", 2))};
  for (const Event& e : events) EXPECT_FALSE(inboxImageComplete(dir_.path(), e));
  ASSERT_TRUE(archiveInboxImages(client_, dir_.path(), events).ok());
  // One download per key, in event order. Version 0 is left out of the request, so only f2 has a
  // version query.
  EXPECT_EQ(service_.downloads(),
            (std::vector<std::string>{"/v1/files/f1/content", "/v1/files/f2/content?version=2"}));

  const std::string key = inboxImageKey("f1", 0);
  const std::string image = platform::joinPath(originals(), key + ".image");
  EXPECT_EQ(*platform::readFile(image), "PNG bytes");
  // The whole text is compared, so a stray "unavailable" member would fail here as well as a wrong
  // path.
  EXPECT_EQ(record(key), stateFileText(parsed(R"({"path":")" + image + R"("})")));
  EXPECT_EQ(testing::modeOf(originals()), 0700u);
  // No download directory outlives its attempt.
  for (const auto& name : originalsNames()) EXPECT_FALSE(name.starts_with("download-")) << name;

  for (const Event& e : events) EXPECT_TRUE(inboxImageComplete(dir_.path(), e));
  Event a = withInboxImage(dir_.path(), events[0]);
  Event b = withInboxImage(dir_.path(), events[1]);
  ASSERT_NE(a.Data.find("local_original"), nullptr);
  EXPECT_EQ(a.Data.find("local_original")->asString(), image);
  // The second event was never downloaded for itself; it gets the same path through the shared
  // key.
  EXPECT_EQ(b.Data.find("local_original")->asString(), image);

  // A second run finds everything complete and fetches nothing.
  ASSERT_TRUE(archiveInboxImages(client_, dir_.path(), events).ok());
  EXPECT_EQ(service_.downloads().size(), 2u);
}

TEST_F(ImageArchiveTest, RefusedOriginalsAreRecordedUnavailable) {
  for (int status : {403, 404, 410}) {
    // A fresh profile for each status, so the listing below holds the traces of one refusal alone.
    TempDir dir;
    const std::string fileID = "gone-" + std::to_string(status);
    service_.setOriginal(fileID, "", status);
    Event e = messageEvent(1, imageMessage("c1", 1, fileID));
    ASSERT_TRUE(archiveInboxImages(client_, dir.path(), {e}).ok()) << status;
    std::string dirOriginals = platform::joinPath(dir.path(), kImageOriginalsDirName);
    auto names = platform::listDirectory(dirOriginals);
    ASSERT_TRUE(names.ok());
    // The record is the only thing left: no image file and no download directory.
    EXPECT_EQ(*names, std::vector<std::string>{inboxImageKey(fileID, 0) + ".json"}) << status;
    EXPECT_EQ(*platform::readFile(platform::joinPath(dirOriginals, inboxImageKey(fileID, 0) + ".json")),
              "{\n  \"unavailable\": true\n}\n");
    EXPECT_TRUE(inboxImageComplete(dir.path(), e));
    Event annotated = withInboxImage(dir.path(), e);
    ASSERT_NE(annotated.Data.find("original_unavailable"), nullptr);
    EXPECT_TRUE(annotated.Data.find("original_unavailable")->asBool());
    // The two marks exclude each other.
    EXPECT_EQ(annotated.Data.find("local_original"), nullptr);
  }
}

TEST_F(ImageArchiveTest, OtherFailuresEndTheRunAndLeaveTheKeyIncomplete) {
  service_.setOriginal("f1", "first");
  service_.setOriginal("f2", "", 500);
  service_.setOriginal("f3", "third");
  std::vector<Event> events = {messageEvent(1, imageMessage("c1", 1, "f1")),
                               messageEvent(2, imageMessage("c1", 2, "f2")),
                               messageEvent(3, imageMessage("c1", 3, "f3"))};
  // f1 is archived, f2 fails with 500, and f3 is never asked for. That makes two downloads below,
  // not three.
  Status st = archiveInboxImages(client_, dir_.path(), events);
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().find(Error::Kind::Api), nullptr);
  EXPECT_TRUE(inboxImageComplete(dir_.path(), events[0]));
  EXPECT_FALSE(inboxImageComplete(dir_.path(), events[1]));
  EXPECT_FALSE(inboxImageComplete(dir_.path(), events[2]));
  EXPECT_EQ(service_.downloads().size(), 2u);
  // ".image" sorts before ".json". Nothing of f2 remains, neither a record nor its download
  // directory.
  EXPECT_EQ(originalsNames(), (std::vector<std::string>{inboxImageKey("f1", 0) + ".image",
                                                        inboxImageKey("f1", 0) + ".json"}));
  // Unarchived, an event is never annotated.
  EXPECT_EQ(json::write(withInboxImage(dir_.path(), events[1]).Data), json::write(events[1].Data));

  // A network failure leaves no record and no download directory either.
  service_.server().stop();
  // f1 is complete and skipped, so the request that fails this time is the one for f2.
  st = archiveInboxImages(client_, dir_.path(), events);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrServiceRequestFailed));
  // Still just the image and record of f1.
  EXPECT_EQ(originalsNames().size(), 2u);
}

TEST_F(ImageArchiveTest, AnArchivedImageThatWentMissingIsFetchedAgain) {
  service_.setOriginal("f1", "v1");
  Event e = messageEvent(1, imageMessage("c1", 1, "f1"));
  ASSERT_TRUE(archiveInboxImages(client_, dir_.path(), {e}).ok());
  const std::string image = platform::joinPath(originals(), inboxImageKey("f1", 0) + ".image");
  ASSERT_TRUE(platform::removeFile(image).ok());
  // The record still names a path, but a record without its image file is not enough.
  EXPECT_FALSE(inboxImageComplete(dir_.path(), e));
  // A link in its place does not count either.
  ASSERT_EQ(::symlink("/etc/hostname", image.c_str()), 0);
  EXPECT_FALSE(inboxImageComplete(dir_.path(), e));
  // Annotation follows the same rule as completeness, so a link's path is not handed out.
  EXPECT_EQ(withInboxImage(dir_.path(), e).Data.find("local_original"), nullptr);

  // Different bytes, so that reading "v2" back proves a new download.
  service_.setOriginal("f1", "v2");
  ASSERT_TRUE(archiveInboxImages(client_, dir_.path(), {e}).ok());
  // The link itself was replaced by a regular file, rather than written through.
  EXPECT_TRUE(platform::isRegularFile(image));
  EXPECT_EQ(*platform::readFile(image), "v2");
  EXPECT_TRUE(inboxImageComplete(dir_.path(), e));

  // A record that does not decode makes the key incomplete.
  testing::writeFileOrDie(platform::joinPath(originals(), inboxImageKey("f1", 0) + ".json"), "{oops");
  // The image file is still in place here; the record alone decides against the key.
  EXPECT_FALSE(inboxImageComplete(dir_.path(), e));
}

TEST_F(ImageArchiveTest, ServiceSentMarksAreReplacedByLocalOnes) {
  json::Value message = parsed(R"({"kind":"card","seq":1,"body":{"merged_forward":{"version":1,)"
                               R"("entries":[{"kind":"image","local_original":"/evil",)"
                               R"("original_unavailable":false,"body":{"file_id":"a"}},)"
                               R"({"kind":"image","local_original":"/evil2","body":{"file_id":"b"}}]}}})");
  // Only "a" is archived. "b" has no record, so the two entries take different ways through
  // withInboxImage.
  testing::archiveFixture(dir_.path(), "a", 0);
  Event annotated = withInboxImage(dir_.path(), messageEvent(1, message));
  const json::Value& entries =
      *annotated.Data.find("body")->find("merged_forward")->find("entries");
  ASSERT_EQ(entries.items().size(), 2u);
  EXPECT_EQ(entries.items()[0].find("local_original")->asString(),
            platform::joinPath(originals(), inboxImageKey("a", 0) + ".image"));
  // The service's false is removed, not kept beside the local path.
  EXPECT_EQ(entries.items()[0].find("original_unavailable"), nullptr);
  // The second original is not archived: nothing at all is said about it.
  EXPECT_EQ(entries.items()[1].find("local_original"), nullptr);
  // Keys come out in byte order.
  std::string text = json::write(annotated.Data);
  // The message was given as kind, seq, body, so this order can only come from the rewriting.
  EXPECT_LT(text.find("\"body\""), text.find("\"kind\""));
  EXPECT_LT(text.find("\"kind\""), text.find("\"seq\""));
}

TEST_F(ImageArchiveTest, ASecondRunGivesWayAtOnce) {
  service_.setOriginal("f1", "x");
  // The test holds the lock itself for the rest of its body, standing in for another run.
  auto held = lockNamed(dir_.path(), kImageArchiveLock, true);
  ASSERT_TRUE(held.ok());
  Status st = archiveInboxImages(client_, dir_.path(), {messageEvent(1, imageMessage("c1", 1, "f1"))});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "image archive is already running; retry later");
  EXPECT_TRUE(st.error().is(kErrImageArchiveRunning));
  EXPECT_TRUE(service_.downloads().empty());
  // Not even the archive directory was made: the lock is taken before archiveOne creates anything.
  EXPECT_FALSE(platform::linkType(originals()).ok());
}

TEST_F(ImageArchiveTest, PendingRunReadsTheWholeInbox) {
  testing::storeEvent(dir_.path(), eventJSON(1, "message.created", "c1", imageMessage("c1", 1, "f1")));
  testing::storeEvent(dir_.path(), eventJSON(2, "note", "", json::Value()));
  service_.setOriginal("f1", "x");
  // The note in the inbox refers to no image and adds no download, so the one expected below is
  // f1's.
  ASSERT_TRUE(archivePendingInboxImages(client_, dir_.path()).ok());
  EXPECT_EQ(service_.downloads().size(), 1u);

  testing::writeFileOrDie(platform::joinPath(platform::joinPath(dir_.path(), kInboxDirName),
                                             inboxFileName(3)),
                          R"({"id":4})");
  // The file is named for event 3 but holds id 4. The mismatch ends the run before any download,
  // and the error carries the configuration code around the integrity message.
  Status st = archivePendingInboxImages(client_, dir_.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "inbox integrity error");
  EXPECT_EQ(failureCode(st.error()), "configuration_invalid");
}

TEST_F(ImageArchiveTest, OriginalsForACodexBatchComeOnceEach) {
  testing::archiveFixture(dir_.path(), "a", 0);
  // The last argument makes this an unavailable record: the key is complete but has no image file.
  testing::archiveFixture(dir_.path(), "gone", 0, true);
  json::Value withA = imageMessage("c1", 1, "a");
  json::Value againA = imageMessage("c1", 2, "a");
  json::Value unavailable = imageMessage("c1", 3, "gone");
  json::Value pending = imageMessage("c1", 4, "pending");
  json::Value marked = imageMessage("c1", 5, "a");
  // The key of "a" is archived, yet a message that carries this mark contributes no path of its
  // own.
  marked.set("original_unavailable", true);
  auto paths = codexOriginalImages(dir_.path(), {withA, unavailable, pending, againA, marked});
  // Five messages come down to one path: "gone" has no file, "pending" has no record, the second
  // "a" repeats the first, and the marked one is passed over.
  EXPECT_EQ(paths, std::vector<std::string>{
                       platform::joinPath(originals(), inboxImageKey("a", 0) + ".image")});
  EXPECT_TRUE(codexOriginalImages(dir_.path(), {}).empty());
}

}  // namespace
}  // namespace aq
