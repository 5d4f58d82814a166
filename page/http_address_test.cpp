// http_address_test.cpp: what --http accepts, and what counts as loopback.
#include "http_address.h"

#include <gtest/gtest.h>

namespace varpage {
namespace {

// Runs the address functions over literal texts, opening no socket. Accepted and refused addresses
// are parsed in separate tests; the later ones go from loopback hosts and Host headers to
// IsServedHost, which relies on both. Each loop prints its input with a failed expectation, so the
// failing row can be told, and the EXPECT macros let the remaining rows run.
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
  // The first text has no colon and the next two have no host, "[]" being empty once its brackets
  // are off. The rest fail in ParsePort: no digits, 65536 just past the top, a sign, a trailing
  // letter, and seven digits where five are the limit.
  for (const char *text : {"127.0.0.1", ":8080", "[]:8080", "127.0.0.1:", "127.0.0.1:65536",
                           "127.0.0.1:-1", "127.0.0.1:80x", "127.0.0.1:0000080"}) {
    HttpAddress address;
    // Any message will do, so the wording of an error can change without touching this test.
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
  EXPECT_EQ(HostOfHostHeader("[::1"), "");
  EXPECT_EQ(HostOfHostHeader("evil.example:8080"), "evil.example");
}

// A name of another site, made to resolve here, must not reach the page,
// whatever address it serves on.
TEST(HttpAddressTest, AnswersOnlyToTheNamesItIsServedBy) {
  const std::vector<std::string> allowed{"panel.plant.example"};
  struct Case {
    const char *served;
    const char *header;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", "localhost:8080", true},
      {"127.0.0.1", "127.0.0.1:8080", true},
      {"::1", "[::1]:8080", true},
      {"127.0.0.1", "rebind.example:8080", false},
      {"192.0.2.7", "192.0.2.7:8080", true},
      {"192.0.2.7", "rebind.example:8080", false},
      {"192.0.2.7", "localhost:8080", false},
      {"192.0.2.7", "PANEL.plant.example:8080", true},
      {"0.0.0.0", "198.51.100.3:8080", true},
      {"0.0.0.0", "[2001:db8::1]:8080", true},
      {"0.0.0.0", "rebind.example", false},
      {"::", "rebind.example:8080", false},
      {"0.0.0.0", "", false},
  };
  for (const Case &c : cases) {
    // The port 8080 merely fills the struct: IsServedHost compares hosts and never reads it.
    EXPECT_EQ(IsServedHost(c.header, HttpAddress{c.served, 8080}, allowed), c.accepted)
        << c.served << " " << c.header;
  }
}

}  // namespace
}  // namespace varpage
