/*
 * Checks the two pure URL functions with tables of inputs and expected results, without opening a
 * connection. The second test builds its base URL with the parser that the first one covers.
 */
#include "collect/http_plain.h"

#include <gtest/gtest.h>

namespace vigil::collect {
namespace {

TEST(ParsePlainHttpUrl, TakesNumericPlainHttpOnly) {
  struct Case {
    const char* url;
    bool direct;
    const char* host;
    uint16_t port;
    const char* target;
  } cases[] = {
      {"http://127.0.0.1:9100/metrics", true, "127.0.0.1", 9100, "/metrics"},
      {"HTTP://10.0.0.1", true, "10.0.0.1", 80, "/"},
      {"http://10.0.0.1?x=1#frag", true, "10.0.0.1", 80, "/?x=1"},
      {"http://[::1]:8080/a/b?c", true, "[::1]", 8080, "/a/b?c"},
      {"http://[0:0::1]/", true, "[::1]", 80, "/"},
      {"https://127.0.0.1/metrics", false, "", 0, ""},
      {"http://localhost:9100/metrics", false, "", 0, ""},  // names go to libcurl
      {"http://user:pw@127.0.0.1/", false, "", 0, ""},
      {"http://127.0.0.1:0/", false, "", 0, ""},
      {"http://127.0.0.1:65536/", false, "", 0, ""},
      {"http://127.0.0.1:9x/", false, "", 0, ""},
      {"http://[::1/", false, "", 0, ""},
      {"http:///metrics", false, "", 0, ""},
      {"http://127.0.0.1/a b", false, "", 0, ""},
      {"file:///etc/passwd", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = ParsePlainHttpUrl(c.url);
    EXPECT_EQ(got.has_value(), c.direct) << c.url;
    // Rejected rows hold only filler in their last three columns, and an empty optional must not
    // be dereferenced.
    if (!got || !c.direct) continue;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
  }
}

TEST(ResolveLocation, AbsoluteRootedAndRelative) {
  // The base has a port other than 80, a directory and a query, so the results show that the port
  // is kept while "page?q=1" is cut off.
  const PlainUrl base = *ParsePlainHttpUrl("http://10.0.0.1:9100/dir/page?q=1");
  const std::pair<const char*, const char*> cases[] = {
      {"http://10.0.0.2/x", "http://10.0.0.2/x"},
      {"HTTPS://host/x", "HTTPS://host/x"},
      {"//10.0.0.3/y", "http://10.0.0.3/y"},
      {"/metrics", "http://10.0.0.1:9100/metrics"},
      {"other?z", "http://10.0.0.1:9100/dir/other?z"},
      {"ftp://host/x", "ftp://host/x"},  // refused by libcurl's protocol list
  };
  // The rows with a scheme must come back unchanged, down to the upper case of "HTTPS".
  for (const auto& [loc, want] : cases) EXPECT_EQ(ResolveLocation(base, loc), want) << loc;
}

}  // namespace
}  // namespace vigil::collect
