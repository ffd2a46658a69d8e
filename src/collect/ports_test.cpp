#include "collect/ports.h"

#include <gtest/gtest.h>

#include "support/temp_tree.h"

#include "core/text.h"

namespace vigil::collect {
namespace {

using testing::Fixture;

TEST(ParseListeningPorts, Tables) {
  using Set = std::set<int64_t>;
  struct Case {
    std::string name;
    std::string text;
    Set want;
    std::string err;
  } cases[] = {
      {"real tcp", Fixture("ss--t-l-n--vm-with-loopback-listener.txt"), Set{18080, 2024}, ""},
      {"real udp incl. ipv6", Fixture("ss--u-a-n--vm-with-udp-sockets.txt"), Set{45666, 18125, 18126}, ""},
      {"four fields", "Recv-Q Send-Q Local Peer\n0 128 *:22 *:*\n", Set{22}, ""},
      {"header only", "State Recv-Q Send-Q Local Address:Port Peer Address:Port\n", Set{}, ""},
      {"empty", "", Set{}, ""},
      {"duplicates collapse", "h\nLISTEN 0 1 0.0.0.0:22 0.0.0.0:*\nLISTEN 0 1 [::]:22 [::]:*\n", Set{22}, ""},
      {"odd row", "h\nLISTEN 0 1 0.0.0.0:22 0.0.0.0:* users:((x))\n", {}, "output of sh format not supported"},
      {"bad port", "h\nLISTEN 0 1 0.0.0.0:ssh 0.0.0.0:*\n", {}, "parse port to int64 fail: parsing \"ssh\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseListeningPorts(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      EXPECT_EQ(r.value, c.want) << c.name;
    } else {
      EXPECT_EQ(r.err.message(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace vigil::collect
