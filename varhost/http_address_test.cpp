// http_address_test.cpp: what --http accepts, and what counts as loopback.
#include "http_address.h"

#include <gtest/gtest.h>

namespace varhost {
namespace {

// The cases take both ends of the port range, 0 and 65535, and an IPv6 literal whose own colons
// must not be taken for the one before the port.
TEST(HttpAddressTest, ParsesHostAndPort) {
  struct Case {
    const char *text;
    const char *host;
    int port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"localhost:0", "localhost", 0},
      {"[::1]:65535", "::1", 65535},
      {"0.0.0.0:80", "0.0.0.0", 80},
  };
  for (const Case &c : cases) {
    HttpAddress address;
    EXPECT_EQ(ParseHttpAddress(c.text, &address), "") << c.text;
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
  }
}

TEST(HttpAddressTest, RefusesWhatIsNotHostColonPort) {
  // 65536 is one past the highest port, and "0000080" is refused although its digits amount to 80.
  for (const char *text : {"127.0.0.1", ":8080", "[]:8080", "127.0.0.1:", "127.0.0.1:65536",
                           "127.0.0.1:-1", "127.0.0.1:80x", "127.0.0.1:0000080"}) {
    HttpAddress address;
    EXPECT_NE(ParseHttpAddress(text, &address), "") << text;
  }
}

TEST(HttpAddressTest, KnowsLoopbackFromTheRest) {
  for (const char *host : {"localhost", "127.0.0.1", "127.255.0.9", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char *host : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::ffff:127.0.0.1",
                           "example.org", "localhost.example.org", "127.0.0.1.example.org", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(HttpAddressTest, TakesTheHostOfAHostHeader) {
  EXPECT_EQ(HostOfHostHeader("127.0.0.1:8080"), "127.0.0.1");
  EXPECT_EQ(HostOfHostHeader("localhost"), "localhost");
  EXPECT_EQ(HostOfHostHeader("[::1]:8080"), "::1");
  // An unclosed bracket yields an empty host, which IsLoopbackHost answers with false.
  EXPECT_EQ(HostOfHostHeader("[::1"), "");
  EXPECT_EQ(HostOfHostHeader("evil.example:8080"), "evil.example");
}

}  // namespace
}  // namespace varhost
