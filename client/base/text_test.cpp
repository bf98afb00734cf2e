#include "client/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace aq {
namespace {

TEST(ValidUTF8, WellFormedAndBroken) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {std::string("nul\0inside", 10), true},
      {"\xff", false},
      {"\xc3", false},                      // cut short
      {"\xe2\x82", false},
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xe0\x80\xaf", false},              // overlong
      {"\xed\xa0\x80", false},              // a surrogate
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\x80", false},                      // lone continuation
      {"ok\xc3\xa9\xc3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUTF8(c.text), c.valid) << c.text;
}

TEST(TrimSpace, UnicodeWhiteSpaceAroundOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\xc2\xa0tok\xe3\x80\x80", "tok"},                // no-break space, ideographic space
      {"\xe2\x80\x80\xe2\x80\x8a x \xc2\x85", "x"},      // en quad, hair space, NEL
      {"\xe2\x80\x8b x", "\xe2\x80\x8b x"},              // zero-width space is not white space
      {"x\xff ", "x\xff"},                               // broken bytes are kept
      {"\xa0x", "\xa0x"},                                // a lone continuation byte is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(trimSpace(c.in)), c.out) << c.in;
}

TEST(TextTest, EqualFoldASCIIFoldsOnlyASCIILetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"/Home/Ada/Profiles/Main", "/home/ada/profiles/main", true},
      {"a-Z_9", "A-z_9", true},
      {"abc", "abcd", false},
      {"[", "{", false},                  // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII folds
  };
  for (const auto& c : cases) EXPECT_EQ(equalFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace aq
