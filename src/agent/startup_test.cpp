#include "agent/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace vigil::agent {
namespace {

// The group table in order: the server's interval table and the -test pass
// name groups, and the GPU and NPU groups exist whether or not their
// libraries load (their runs are empty until then).
TEST(BuildGroups, TableOrderByProduct) {
  const config::GlobalConfig saved = config::G;
  struct Case {
    const char* prefix;
    int scrapes;
    std::vector<std::string> names;
  } cases[] = {
      {"qrtnox--", 0, {"Cpu", "Mem", "Load", "IO", "Proc", "ProcNet", "TCPPort", "UDPPort", "Agent", "IF", "GpuNvml", "Npu", "Df"}},
      {"dpu_lum", 2,
       {"Cpu", "Mem", "Load", "IO", "Proc", "ProcNet", "TCPPort", "UDPPort", "Agent", "LumIF", "GpuNvml", "Npu", "", "", "Df"}},
  };
  for (const auto& c : cases) {
    config::G = config::GlobalConfig{};
    config::G.ProductPrefx = c.prefix;
    config::G.Interval = 60;
    config::G.LumIfInterval = 15;
    for (int i = 0; i < c.scrapes; ++i) {
      config::ScrapeConfig sc;
      sc.Interval = 5 + i;
      sc.Url = "http://127.0.0.1:1/metrics";
      config::G.ScrapeConfigs.push_back(sc);
    }
    BuildGroups();
    std::vector<std::string> names;
    for (const auto& g : Groups()) {
      names.push_back(g.Name);
      EXPECT_EQ(g.Fs.size(), 1u) << c.prefix << " " << g.Name;
      if (g.Name.empty()) {
        EXPECT_EQ(g.Generation, collect::ScrapeGeneration());
      } else {
        EXPECT_EQ(g.Interval, g.Name == "LumIF" ? 15 : 60) << g.Name;
      }
    }
    EXPECT_EQ(names, c.names) << c.prefix;
  }
  Groups().clear();
  config::G = saved;
}

}  // namespace
}  // namespace vigil::agent
