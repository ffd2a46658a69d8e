/*
 * Checks the tags that the push hooks append and that the rest of the event comes back untouched.
 * The fixture loads the shared GPU tables with two known GPUs, while the Xid and SXid tables are
 * used with their real contents. Table-driven cases build an event, run one hook directly and
 * compare the result with the input tags followed by the expected additions. The last test goes
 * through the registry instead, to prove that event names lead to the right hooks.
 */
#include "gpu/hooks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "events/enrich.h"
#include "gpu/tables.h"
#include "wire/client.h"

namespace vigil::gpu {
namespace {

using Hook = core::Result<wire::SysEvent> (*)(const wire::SysEvent&);
using Tags = std::vector<std::string>;

// Takes the first list by value, so the shared fixture constants can be passed in and stay
// unchanged.
Tags Concat(Tags a, const Tags& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An event as the event task hands it to the push, every field set.
wire::SysEvent Event(std::string name, Tags tags) {
  wire::SysEvent e;
  e.InstanceID = "qrtnox--i-0a1b2c3d";
  e.Timestamp = 1700000000123;
  e.PlanTime = 5;
  e.DeadLine = 7;
  e.EventName = std::move(name);
  e.Content = "当前实例发生GPU Xid错误,pci:PCI:0000:3b:00,xid:79,日志: GPU has fallen off the bus.";
  e.GroupId = "group-1";
  e.Tags = std::move(tags);
  return e;
}

// Compares the whole tag list, so a lost input tag, a duplicate or a changed order fails as well
// as a wrong addition. The checks are non-fatal, and the case name in the message tells which
// table row failed.
void ExpectRewritten(const core::Result<wire::SysEvent>& got, const wire::SysEvent& in, const Tags& want_tags,
                     const std::string& name) {
  EXPECT_TRUE(got.ok()) << name << ": " << got.err.message();
  const wire::SysEvent& e = got.value;
  EXPECT_EQ(e.Tags, want_tags) << name;
  EXPECT_EQ(e.InstanceID, in.InstanceID) << name;
  EXPECT_EQ(e.Timestamp, in.Timestamp) << name;
  EXPECT_EQ(e.PlanTime, in.PlanTime) << name;
  EXPECT_EQ(e.DeadLine, in.DeadLine) << name;
  EXPECT_EQ(e.EventName, in.EventName) << name;
  EXPECT_EQ(e.Content, in.Content) << name;
  EXPECT_EQ(e.GroupId, in.GroupId) << name;
}

// Fills the GPU tables as the collector would for two GPUs and puts back
// whatever they held before.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables are shared by the whole process, so they are copied before being overwritten;
    // otherwise TearDown would have nothing to restore for tests that run later.
    saved_meta_ = GpuMetaMap();
    saved_index_ = GpuIndexMap();
    // Keys are lower-case and lack the function number, the form BusIdOf produces. An upper-case
    // key would never match, because the hook lower-cases only the event's text.
    GpuMetaMap() = {{"0000:3b:00", kGpu0Meta}, {"0000:86:00", kGpu1Meta}};
    GpuIndexMap() = {{"0", kGpu0Index}, {"1", kGpu1Index}};
  }
  void TearDown() override {
    GpuMetaMap() = saved_meta_;
    GpuIndexMap() = saved_index_;
  }

  // The two tag sets differ in their last entry: a GPU found by bus id gains its index, and one
  // found by index gains its bus id.
  const Tags kGpu0Meta = {"gpu_name=NVIDIA A100-SXM4-80GB", "gpu_uuid=GPU-0b8f3a52-1c1e-4f33-9a0e-7d3c9e2f0001",
                          "index=0"};
  const Tags kGpu1Meta = {"gpu_name=NVIDIA A100-SXM4-80GB", "gpu_uuid=GPU-0b8f3a52-1c1e-4f33-9a0e-7d3c9e2f0002",
                          "index=1"};
  const Tags kGpu0Index = {"gpu_name=NVIDIA A100-SXM4-80GB", "gpu_uuid=GPU-0b8f3a52-1c1e-4f33-9a0e-7d3c9e2f0001",
                           "pci=0000:3b:00"};
  const Tags kGpu1Index = {"gpu_name=NVIDIA A100-SXM4-80GB", "gpu_uuid=GPU-0b8f3a52-1c1e-4f33-9a0e-7d3c9e2f0002",
                           "pci=0000:86:00"};

  const std::string kXid79Description = "description=GPU has fallen off the bus";
  // All causes share one tag, separated by single spaces, in the order the Xid table lists them.
  const std::string kXid79Causes = "causes=HWError DriverError SystemMemoryCorruption BusError ThermalIssue";

  std::map<std::string, GpuTags> saved_meta_, saved_index_;
};

TEST_F(HookTest, PciXidError) {
  const Tags kernel = {"type=dmesg_log", "xid=79", "pci=PCI:0000:3b:00", "counterType=first"};
  // The expected additions also fix their order: description, causes, then the GPU's tags. Xid 200
  // and the health script row show the two lookups working independently, and "gpu_xid=79" shows
  // that a key inside a tag does not count.
  struct Case {
    std::string name;
    Tags tags;
    Tags appended;
  } cases[] = {
      {"xid 79 on a collected GPU", kernel, Concat({kXid79Description, kXid79Causes}, kGpu0Meta)},
      {"xid not in the table still names the GPU", {"type=dmesg_log", "xid=200", "pci=PCI:0000:86:00"}, kGpu1Meta},
      {"xid without causes",
       {"xid=54", "pci=PCI:0000:3b:00"},
       Concat({"description=Auxiliary power is not connected to the GPU board"}, kGpu0Meta)},
      {"upper-case PCI text", {"xid=79", "pci=PCI:0000:3B:00"}, Concat({kXid79Description, kXid79Causes}, kGpu0Meta)},
      {"no pci tag", {"type=dmesg_log", "xid=79"}, {kXid79Description, kXid79Causes}},
      {"PCI text of a GPU not collected", {"xid=79", "pci=PCI:0000:af:00"}, {kXid79Description, kXid79Causes}},
      {"no xid tag, as from the health script", {"pci=0000:86:00", "type=check_script", "reason=ecc"}, kGpu1Meta},
      {"the last pci and xid tags win",
       {"xid=54", "pci=PCI:0000:3b:00", "xid=79", "pci=PCI:0000:86:00"},
       Concat({kXid79Description, kXid79Causes}, kGpu1Meta)},
      {"empty values", {"xid=", "pci="}, {}},
      {"keys must begin the tag", {"type=dmesg_log", "gpu_xid=79", "bad_pci=PCI:0000:3b:00"}, {}},
  };
  for (const auto& c : cases) {
    auto in = Event("XidError", c.tags);
    ExpectRewritten(PciXidErrorHook(in), in, Concat(c.tags, c.appended), c.name);
  }
}

TEST_F(HookTest, SXidError) {
  const Tags base = {"type=dmesg_log", "sxid=12020", "pci=0000:05:00.0", "switch=0"};
  // Number 10000 has a name but no level, which proves that the second lookup may fail alone. With
  // two sxid tags the first is used, unlike the Xid hook, where the last one is.
  struct Case {
    std::string name;
    Tags tags;
    Tags appended;
  } cases[] = {
      {"named and levelled", base, {"description=NVSWITCH_ERR_HW_NPORT_EGRESS_SEQIDERR", "error_level=AlwaysFatal"}},
      {"named without a level", {"sxid=10000"}, {"description=NVSWITCH_ERR_HW_HOST"}},
      {"unknown number", {"sxid=99999"}, {}},
      {"the first sxid tag wins", {"sxid=10000", "sxid=12020"}, {"description=NVSWITCH_ERR_HW_HOST"}},
      {"no sxid tag", {"type=dmesg_log", "xid=79"}, {}},
  };
  for (const auto& c : cases) {
    auto in = Event("SXidError", c.tags);
    ExpectRewritten(SXidErrorHook(in), in, Concat(c.tags, c.appended), c.name);
  }
}

TEST_F(HookTest, GpuMemError) {
  // Index 3 is absent from the fixture's table, so that event must come back with its tags as they
  // were.
  struct Case {
    std::string name;
    Tags tags;
    Tags appended;
  } cases[] = {
      {"collected GPU", {"type=nvml", "index=0", "reason=Volatile DRAM Corrected"}, kGpu0Index},
      {"GPU not collected yet", {"type=nvml", "index=3", "reason=Volatile DRAM Corrected"}, {}},
      {"the first index tag wins", {"index=1", "index=0"}, kGpu1Index},
      {"no index tag", {"type=nvml", "reason=EccMode disable"}, {}},
  };
  for (const auto& c : cases) {
    auto in = Event("GpuMemError", c.tags);
    ExpectRewritten(GpuMemErrorHook(in), in, Concat(c.tags, c.appended), c.name);
  }
}

// The probe carries every identifier, so each hook leaves a different mark
// and a hook registered under the wrong name shows.
TEST_F(HookTest, RegisteredByEventName) {
  // This writes to the shared hook registry, and TearDown does not undo it, so the hooks stay
  // registered for tests that run later in the same process.
  RegisterPushHooks();
  // The name is left empty because the hooks look only at tags. Index 1 and bus id 3b belong to
  // different GPUs, so the memory hook adds GPU 1's tags while the Xid hook adds GPU 0's.
  auto probe = Event("", {"xid=79", "sxid=12020", "index=1", "pci=PCI:0000:3b:00"});
  struct Case {
    std::string event_name;
    Hook want;
  } cases[] = {
      {"XidError", PciXidErrorHook},
      {"SXidError", SXidErrorHook},
      {"GpuMemError", GpuMemErrorHook},
      {"GpuCheckHealthError", PciXidErrorHook},
  };
  for (const auto& c : cases) {
    auto hook = events::EnrichHookFor(c.event_name);
    // Must be fatal, as the next line dereferences the optional.
    ASSERT_TRUE(hook.has_value()) << c.event_name;
    // Compares what the hooks produce rather than their identity, so the check does not depend on
    // how the registry stores them.
    EXPECT_EQ((*hook)(probe).value.Tags, c.want(probe).value.Tags) << c.event_name;
  }
}

}  // namespace
}  // namespace vigil::gpu
