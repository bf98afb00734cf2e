/*
 * The address parsers are checked in two ways: a few literals with their bytes spelled out, on
 * every platform, and tables of good and bad spellings compared with inet_pton everywhere but on
 * Windows. The comparison wants the same yes or no and, for accepted text, the same bytes. A new
 * edge case needs only an entry in a table, since the C library supplies the expected result.
 */
#include "client/base/ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace aq {
namespace {

TEST(IPAddress, ReadsLiterals) {
  EXPECT_EQ(parseIPv4Literal("127.0.0.1"), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_FALSE(parseIPv4Literal("127.1"));
  EXPECT_FALSE(parseIPv4Literal("01.2.3.4"));
  EXPECT_EQ(parseIPv6Literal("::1"),
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(parseIPv6Literal("::ffff:1.2.3.4"),
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
  EXPECT_EQ(parseIPv6Literal("1:2::ff00"),
            (std::array<std::uint8_t, 16>{0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0}));
  EXPECT_FALSE(parseIPv6Literal("1::2::3"));
  EXPECT_FALSE(parseIPv6Literal("[::1]"));
}

#ifndef _WIN32
// The last entry passes its length, because a plain literal would end at the NUL and lose the
// case.
const std::vector<std::string> kIPv4 = {
    "127.0.0.1", "0.0.0.0", "255.255.255.255", "10.1.2.3", "1.2.3.04", "01.2.3.4", "1.2.3",
    "1.2.3.4.5", "1.2.3.4.", ".1.2.3.4", "1..2.3", "256.1.1.1", "1.2.3.256", "127.1", "1.2.3.4 ",
    " 1.2.3.4", "1.2.3.a", "", "1.2.3.-4", "0x7f.0.0.1", "00.0.0.0", "1.2.3.999", "1234.1.1.1",
    std::string("1.2.3.4\0", 8),
};

const std::vector<std::string> kIPv6 = {
    "::1", "::", "1::", "::ffff:127.0.0.1", "fe80::1", "2001:db8::8a2e:370:7334",
    "2001:0db8:0000:0000:0000:ff00:0042:8329", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9",
    "1:2:3:4:5:6:7::", "::1:2:3:4:5:6:7", "1::2::3", ":1::", "1:", ":", ":::", "1:2:3:4:5:6:7",
    "12345::", "ABCD::ef01", "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4",
    "::1.2.3", "::1.2.3.4.5", "::ffff:01.2.3.4", "1.2.3.4", "::g", "[::1]", "::1%eth0", "",
    "1:2:3:4:5:6::1.2.3.4", "0:0:0:0:0:0:0:1", "::0:0:0:0:0:0:0:1", "1::1.2.3.4:5",
    std::string("::1\0", 4),
};

// The C library's reader is the reference: every case reads the same.
TEST(IPAddress, ReadsAsInetPtonDoes) {
  auto reference = [](int family, const std::string& text, void* out) {
    // inet_pton would stop at the NUL and accept what comes before it, while the parsers see the
    // full length, so such text counts as refused.
    if (text.find('\0') != std::string::npos) return false;
    return inet_pton(family, text.c_str(), out) == 1;
  };
  for (const std::string& text : kIPv4) {
    std::array<std::uint8_t, 4> want{};
    bool ok = reference(AF_INET, text, want.data());
    auto got = parseIPv4Literal(text);
    // A mismatch leaves the test here, so *got is read below only when it holds a value.
    ASSERT_EQ(got.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(*got, want) << text;
    }
    // Every IPv4 spelling also tried as the tail of an IPv6 one.
    std::array<std::uint8_t, 16> want6{};
    bool ok6 = reference(AF_INET6, "::ffff:" + text, want6.data());
    auto got6 = parseIPv6Literal("::ffff:" + text);
    ASSERT_EQ(got6.has_value(), ok6) << text;
    if (ok6) {
      EXPECT_EQ(*got6, want6) << text;
    }
  }
  for (const std::string& text : kIPv6) {
    std::array<std::uint8_t, 16> want{};
    bool ok = reference(AF_INET6, text, want.data());
    auto got = parseIPv6Literal(text);
    ASSERT_EQ(got.has_value(), ok) << text;
    if (ok) {
      EXPECT_EQ(*got, want) << text;
    }
  }
}
#endif

}  // namespace
}  // namespace aq
