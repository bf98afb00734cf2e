/*
 * Drives the dispatcher in process, over string streams, and checks the two helpers that turn
 * parsed words into an operation name and its argument map. The dispatcher tests use only command
 * lines that end in a parse error, a flag answer or the usage text, so they need neither a profile
 * nor a server. The fixture tests write small files to a scratch directory, split the words with
 * parseArgs and compare the resulting map as written JSON.
 */
#include "client/app/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/core/usage.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

// Standard input is empty and no clock is given. The output is copied out even when the run fails.
Status runWords(const std::vector<std::string>& words, std::string* out) {
  std::istringstream in;
  std::ostringstream o;
  Status st = run(words, in, o);
  *out = o.str();
  return st;
}

TEST(Run, VersionWinsOverHelpAndCommands) {
  std::string out;
  // The word status is never looked up: flags are settled first, and among them the table lists
  // version ahead of help.
  ASSERT_TRUE(runWords({"status", "--help", "--version"}, &out).ok());
  EXPECT_EQ(out, std::string("{\"capabilities\":{\"message_history_window\":true},\"version\":\"") +
                     AQ_CLIENT_VERSION + "\"}\n");
  // A splitting error still wins over the version request.
  EXPECT_FALSE(runWords({"--version", "--profile"}, &out).ok());
}

TEST(Run, UsageWithoutCommandOrWithHelp) {
  std::string out;
  // A flag with its value leaves no command word, so usage is printed before a directory for
  // profile x is worked out.
  ASSERT_TRUE(runWords({"--profile", "x"}, &out).ok());
  EXPECT_EQ(out, usageText());
  ASSERT_TRUE(runWords({"status", "--help"}, &out).ok());
  EXPECT_EQ(out, usageText());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(std::string(usageText()).rfind("Orvane Agent client\n", 0), 0u);
}

// Each command's line names every flag the command reads.
TEST(Run, UsageLinesNameEveryFlagOfTheirCommand) {
  const struct {
    const char* line;  // how the line begins
    std::vector<const char*> flags;
  } cases[] = {
      {"  codex-bridge ",
       {"workspace", "conversation-id", "conversation-ids", "conversation-scope", "sandbox", "model", "timeout-seconds",
        "merge-window-ms", "merge-messages", "codex-path", "codex-home"}},
      {"  codex-config ", {"install", "codex-path", "codex-home"}},
      {"  weekly-usage | token-usage ", {"json-file", "expected-user-id", "expected-org-id"}},
      {"  supervisor run|status|pause|resume ", {"config", "profile", "confirm-cleanup"}},
  };
  const std::string usage = usageText();
  for (const auto& c : cases) {
    // The newline in front ties the match to the start of a line, so a mention of the command
    // inside another line does not count.
    const std::size_t at = usage.find(std::string("\n") + c.line);
    ASSERT_NE(at, std::string::npos) << c.line;
    // Takes the text between two newlines: with at = 10 and the next newline at 30, it copies 19
    // characters from 11. On a last line without a newline the length is huge and substr clamps
    // it.
    const std::string line = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
    for (const char* flag : c.flags) {
      // The whole flag, not the start of a longer one.
      const std::string word = std::string("--") + flag;
      bool named = false;
      // A hit followed by another letter moves the search on: --conversation-id must not be
      // satisfied by --conversation-ids. The end of the line counts as a space.
      for (std::size_t i = line.find(word); i != std::string::npos && !named; i = line.find(word, i + 1)) {
        const char next = i + word.size() < line.size() ? line[i + word.size()] : ' ';
        named = next == ' ' || next == ']';
      }
      EXPECT_TRUE(named) << line << ": " << word;
    }
  }
}

class GenericArgs : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    aq::testing::writeFileOrDie(path, content);
    return path;
  }
  Result<json::Value> args(std::vector<std::string> words) {
    auto parsed = parseArgs(words);
    if (!parsed.ok()) return parsed.error();
    return genericArguments(*parsed);
  }
  // Must stay declared before dir_, whose initializer calls it; members are initialized in
  // declaration order.
  aq::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(GenericArgs, FlagsBecomeUnderscoreKeys) {
  // Server and profile steer the client and are left out of the map, while id is renamed. The
  // expected text has its keys in name order, not in the order they were set.
  auto r = args({"send", "--conversation-id", "c1", "--server", "s", "--profile", "p", "--id", "m1"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::write(*r), R"({"client_message_id":"m1","conversation_id":"c1"})");
}

TEST_F(GenericArgs, JsonFileReplacesFlagsAndLaterFlagsWin) {
  // The file's object replaces the whole map, so conversation_id is lost. The id and text flags
  // are applied afterwards and override the file's values, n survives, and the text keeps its
  // outer whitespace.
  std::string f = write("a.json", R"({"text":"from file","client_message_id":"f","n":1.5})");
  std::string t = write("t.txt", "  text file\n");
  auto r = args({"send", "--conversation-id", "c1", "--json-file", f, "--id", "m2", "--text-file", t});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(json::write(*r), R"({"client_message_id":"m2","n":1.5,"text":"  text file\n"})");
}

TEST_F(GenericArgs, BadJsonFiles) {
  struct Case {
    std::string content;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"null", true}, {"[1]", false}, {"\"x\"", false}, {"{} {}", false}, {"{", false}, {"", false},
  };
  for (const auto& c : cases) {
    std::string f = write("bad.json", c.content);
    auto r = args({"send", "--json-file", f});
    EXPECT_EQ(r.ok(), c.ok) << c.content;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "invalid JSON argument file") << c.content;
    } else {
      EXPECT_EQ(json::write(*r), "{}");
    }
  }
  // A file that cannot be read keeps the reader's own error, which names the path, instead of the
  // fixed JSON message.
  auto missing = args({"send", "--json-file", dir_ + "/missing.json"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("missing.json"), std::string::npos);
}

TEST_F(GenericArgs, BodyFileLimit) {
  // The limit counts bytes and is inclusive: 80000 passes and 80001 fails. The message speaks of
  // characters; 20000 of them at four bytes each make 80000.
  std::string ok = write("ok.txt", std::string(80000, 'x'));
  std::string big = write("big.txt", std::string(80001, 'x'));
  auto r = args({"feedback_create", "--body-file", ok});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->find("body")->asString().size(), 80000u);
  auto r2 = args({"feedback_create", "--body-file", big});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "feedback body file is too large (maximum 20000 characters)");
}

TEST(GenericName, FileVerbs) {
  struct Case {
    std::vector<std::string> words;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{"file", "list"}, "files"},
      {{"file", "upload", "extra"}, "file_upload"},
      {{"file", "download"}, "file_download"},
      {{"file", "send"}, "file_send"},
      {{"file", "delete"}, "file_delete"},
      {{"status"}, "status"},
  };
  // Only list has a special name; other verbs just get the file_ prefix without being checked, and
  // words after the verb are ignored.
  for (const auto& c : cases) {
    auto parsed = parseArgs(c.words);
    ASSERT_TRUE(parsed.ok());
    auto name = genericOperationName(*parsed);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, c.name);
  }
  auto parsed = parseArgs({"file"});
  ASSERT_TRUE(parsed.ok());
  auto name = genericOperationName(*parsed);
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message(), "file requires list, upload or download");
}

}  // namespace
}  // namespace aq
