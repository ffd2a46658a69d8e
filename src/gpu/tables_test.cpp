#include "gpu/tables.h"

#include <gtest/gtest.h>

#include <string>

namespace vigil::gpu {
namespace {

class GpuTableAging : public ::testing::Test {
 protected:
  void SetUp() override { ClearGpuTables(); }
  void TearDown() override { ClearGpuTables(); }
};

// A GPU not read for ten minutes leaves both tables; the others stay.
TEST_F(GpuTableAging, AbsentGpusAreForgotten) {
  SetGpuTags("0000:3b:00", {"gpu_name=A"}, 0, {"pci=0000:3b:00"}, 1000);
  SetGpuTags("0000:5e:00", {"gpu_name=B"}, 1, {"pci=0000:5e:00"}, 1000);
  SetGpuTags("0000:5e:00", {"gpu_name=B"}, 1, {"pci=0000:5e:00"}, 1500);
  ForgetAbsentGpus(1600);
  EXPECT_EQ(GpuMetaMap().size(), 2u) << "both read within the last ten minutes";
  ForgetAbsentGpus(1601);
  EXPECT_EQ(GpuMetaMap().count("0000:3b:00"), 0u);
  EXPECT_EQ(GpuIndexMap().count("0"), 0u);
  EXPECT_EQ(GpuMetaMap().count("0000:5e:00"), 1u);
  EXPECT_EQ(GpuIndexMap().count("1"), 1u);
  // An empty bus id would match every PCI text: only the index table has it.
  SetGpuTags("", {"gpu_name=C"}, 2, {"pci="}, 1601);
  EXPECT_EQ(GpuMetaMap().count(""), 0u);
  EXPECT_EQ(GpuIndexMap().count("2"), 1u);
}

// A library that reports new bus ids on every run costs bounded memory; the
// newest entries are the ones kept.
TEST_F(GpuTableAging, ChurningBusIdsStayBounded) {
  for (int run = 0; run < 40; ++run) {
    for (unsigned i = 0; i < 256; ++i) {
      SetGpuTags("0000:" + std::to_string(run) + ":" + std::to_string(i), {"gpu_name=X"}, i, {"pci=x"}, 2000 + run);
    }
    ForgetAbsentGpus(2000 + run);
  }
  EXPECT_EQ(GpuMetaMap().size(), kMaxGpuTableEntries);
  EXPECT_EQ(GpuMetaMap().count("0000:39:255"), 1u);
  EXPECT_EQ(GpuMetaMap().count("0000:0:0"), 0u);
  EXPECT_EQ(GpuIndexMap().size(), 256u);
}

}  // namespace
}  // namespace vigil::gpu
