#include "client/bridges/dod_config.h"

#include <gtest/gtest.h>

namespace aq::bridges {
namespace {

TEST(ExplicitConversationIDsTest, BuildsTheList) {
  struct Case {
    std::string first, list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "", {}},
      {"c1", "", {"c1"}},
      {"c1", "c2,c3", {"c1", "c2", "c3"}},
      {" c1 ", " c2 ,\tc3\n, ,,c1,c2", {"c1", "c2", "c3"}},
      {"", "b,a,b", {"b", "a"}},
      {"C1", "c1", {"C1", "c1"}},
      {"c1", "\u00a0c2\u3000", {"c1", "c2"}},
      {"c1", std::string(200, 'x'), {"c1", std::string(200, 'x')}},
  };
  for (const Case& c : cases) {
    auto got = explicitConversationIDs(c.first, c.list);
    ASSERT_TRUE(got.ok()) << c.first << "|" << c.list;
    EXPECT_EQ(*got, c.want) << c.first << "|" << c.list;
  }
}

TEST(ExplicitConversationIDsTest, OneBadIdentifierFailsTheWholeList) {
  for (const std::string& list : {std::string(201, 'x'), std::string("a/b"), std::string("a\\b"),
                                  std::string("a\rb"), std::string("ok,a\nb"), std::string("a\0b", 3)}) {
    auto got = explicitConversationIDs("c1", list);
    ASSERT_FALSE(got.ok()) << list;
    EXPECT_TRUE(got.error().is(kErrInvalidConversationID));
    EXPECT_EQ(got.error().message(), "invalid conversation ID");
  }
  EXPECT_FALSE(explicitConversationIDs("a/b", "").ok());
}

}  // namespace
}  // namespace aq::bridges
