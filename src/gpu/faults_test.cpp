/*
 * Feeds hand-made readings to the per-GPU fault history and compares the events that come back,
 * then does the same for the parser of the health script's output. Readings are plain numbers and
 * structs, so no GPU library, script or scheduler is involved. The history is stateful: within a
 * test the calls build on each other and their order matters, while a new map starts from zero.
 * The counter and parser tests are tables run by one loop at their end.
 */
#include "gpu/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vigil::gpu {
namespace {

// Keeps the order of the events, so comparing the result with a list of texts also checks the
// order in which they were raised. Names and tags are dropped here and compared separately where
// they matter.
std::vector<std::string> Contents(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Content);
  return out;
}

using Texts = std::vector<std::string>;

// Bucketed counters raise an event when the bucket number grows. Uncorrected DRAM: 59 is bucket 0,
// 60 and 119 are bucket 1, 120 is bucket 2. Corrected DRAM counts from 940: 999 gives 59, bucket
// 0; 1000 gives 60, bucket 1; 1060 gives 120, bucket 2.
TEST(GpuFaults, CounterThresholdsAndBuckets) {
  struct Case {
    std::string name;
    std::vector<uint64_t> readings;  // successive runs of one counter
    // Needs one entry for each reading, since the loop below indexes it by the reading's position;
    // an empty entry means that the run must stay silent.
    std::vector<Texts> want;         // events of each run
    // A plain function pointer, so the lambdas of the rows cannot capture. Each passes zero or
    // false for what it does not test. The L1 row splits its reading into v - 1 and 1, so 5 and 6
    // are reached only by adding the caches up.
    Events (*check)(gpuCollectMap&, uint64_t);
  } cases[] = {
      {"uncorrected DRAM: every 60",
       {59, 60, 119, 120},
       {{},
        {"GPU出现内存故障,gpu:0,Volatile DRAM Uncorrected,value:60"},
        {},
        {"GPU出现内存故障,gpu:0,Volatile DRAM Uncorrected,value:120"}},
       [](gpuCollectMap& m, uint64_t v) { return m.SetEccError(0, 0, v, 0); }},
      {"corrected DRAM: from 1000, then every 60",
       {999, 1000, 1059, 1060},
       {{},
        {"GPU出现内存故障,gpu:0,Volatile DRAM Corrected,value:1000"},
        {},
        {"GPU出现内存故障,gpu:0,Volatile DRAM Corrected,value:1060"}},
       [](gpuCollectMap& m, uint64_t v) { return m.SetEccError(0, 0, 0, v); }},
      {"uncorrected SRAM: any rise",
       {0, 1, 1, 3},
       {{},
        {"GPU出现内存故障,gpu:0,Volatile SRAM Uncorrected,value:1"},
        {},
        {"GPU出现内存故障,gpu:0,Volatile SRAM Uncorrected,value:3"}},
       [](gpuCollectMap& m, uint64_t v) { return m.SetEccError(0, v, 0, 0); }},
      {"counters at the 64-bit edge",
       {UINT64_MAX, UINT64_MAX},
       {{"GPU出现内存故障,gpu:0,Volatile DRAM Uncorrected,value:18446744073709551615"}, {}},
       [](gpuCollectMap& m, uint64_t v) { return m.SetEccError(0, 0, v, 0); }},
      {"retired DBE pages: above 5 and rising",
       {3, 4, 5, 6, 6},
       {{}, {}, {}, {"GPU出现内存故障,gpu:0,Retried Pages DBE,value:6"}, {}},
       [](gpuCollectMap& m, uint64_t v) { return m.SetEcc(0, 0, int64_t(v), 0, 0, 0, false); }},
      {"retired SBE pages: every 60",
       {59, 60, 61},
       {{}, {"GPU出现内存故障,gpu:0,Retried Pages SBE,value:60"}, {}},
       [](gpuCollectMap& m, uint64_t v) { return m.SetEcc(0, int64_t(v), 0, 0, 0, 0, false); }},
      {"L1 + L2 + register file: above 5 and rising",
       {5, 6, 6},
       {{}, {"GPU出现内存故障,gpu:0,EccErrors,value:6"}, {}},
       [](gpuCollectMap& m, uint64_t v) { return m.SetEcc(0, 0, 0, v - 1, 1, 0, false); }},
      {"a sum past 64 bits does not wrap to a small one",
       {UINT64_MAX, UINT64_MAX},
       {{"GPU出现内存故障,gpu:0,EccErrors,value:18446744073709551615"}, {}},
       [](gpuCollectMap& m, uint64_t v) { return m.SetEcc(0, 0, 0, v, v, v, false); }},
  };
  for (const auto& c : cases) {
    // One history for the whole row: a repeated reading such as 6, 6 is silent only because the
    // first 6 was remembered.
    gpuCollectMap m;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      EXPECT_EQ(Contents(c.check(m, c.readings[i])), c.want[i]) << c.name << " run " << i;
    }
  }
}

TEST(GpuFaults, FlagsRaiseOnTheirRiseOnly) {
  gpuCollectMap m;
  EXPECT_EQ(Contents(m.SetFailureOccurred(1, true, false)), Texts{"GPU出现内存故障,gpu:1,RowRemapperFailureOccurred"});
  EXPECT_TRUE(m.SetFailureOccurred(1, true, false).empty()) << "still failed: no second event";
  // The fall raises nothing but is stored, which is what lets the next failure count as a new
  // rise.
  EXPECT_TRUE(m.SetFailureOccurred(1, false, false).empty());
  // Both flags rise in one call and the failure comes first. The parentheses keep the macro from
  // splitting the braced list at its comma.
  EXPECT_EQ(Contents(m.SetFailureOccurred(1, true, true)),
            (Texts{"GPU出现内存故障,gpu:1,RowRemapperFailureOccurred", "GPU出现内存故障,gpu:1,RowRemapperPending"}));

  // GPU 1 already has the row remapper's pending flag set; the retired pages have a pending flag
  // of their own, so this still counts as a rise.
  EXPECT_EQ(Contents(m.SetEcc(1, 0, 0, 0, 0, 0, true)), Texts{"GPU出现内存故障,gpu:1,Retried Pages Pending"});
  EXPECT_TRUE(m.SetEcc(1, 0, 0, 0, 0, 0, true).empty());
}

TEST(GpuFaults, HistogramLowAndNone) {
  gpuCollectMap m;
  // The fourth number is Low and the fifth None. Both are zero here, so the first reading only
  // becomes the base for the next comparison.
  EXPECT_TRUE(m.SetRowRemapperHistogramValues(0, {640, 0, 0, 0, 0}).empty()) << "first seen clean";
  EXPECT_EQ(Contents(m.SetRowRemapperHistogramValues(0, {639, 0, 0, 0, 1})),
            Texts{"GPU出现内存故障,gpu:0,RowRemapperHistogramValues Low:0 ,None:1"});
  EXPECT_TRUE(m.SetRowRemapperHistogramValues(0, {639, 0, 0, 0, 1}).empty());

  // Without an earlier reading there is nothing to compare with, yet a Low that is not zero must
  // be reported at once.
  gpuCollectMap fresh;
  auto first = fresh.SetRowRemapperHistogramValues(2, {630, 0, 0, 2, 0});
  ASSERT_EQ(first.size(), 1u) << "first seen with Low 2";
  EXPECT_EQ(first[0].EventName, "GpuMemError");
  EXPECT_EQ(first[0].Tags, (Texts{"type=nvml", "index=2", "reason=RowRemapperHistogramValues"}));
}

TEST(GpuFaults, CheckFollowsTheReadingInOrder) {
  // Each group of values has its own "was read" flag, and only groups with the flag set are
  // checked. The values are picked to pass their limits on the first reading: 60 fills the first
  // DRAM bucket and 9 retired pages are above 5.
  GpuReading g;
  g.index = 4;
  g.eccModeRead = true;
  g.eccCurrent = 0;
  g.eccPending = 1;
  g.remapOk = true;
  g.remapFailure = true;
  g.memErrorsOk = true;
  g.dramUE = 60;
  g.histogram = {0, 0, 0, 1, 0};
  g.retiredRead = true;
  g.retiredDbe = 9;
  gpuCollectMap m;
  EXPECT_EQ(Contents(m.Check(g)),
            (Texts{"GPU出现内存故障,gpu:4,Current:0,Pending:1. EccMode Current and Pending should both be Enabled.",
                   "GPU出现内存故障,gpu:4,RowRemapperFailureOccurred",
                   "GPU出现内存故障,gpu:4,Volatile DRAM Uncorrected,value:60",
                   "GPU出现内存故障,gpu:4,RowRemapperHistogramValues Low:1 ,None:0",
                   "GPU出现内存故障,gpu:4,Retried Pages DBE,value:9"}));
  // The ECC mode keeps no history: it repeats while off.
  EXPECT_EQ(Contents(m.Check(g)),
            Texts{"GPU出现内存故障,gpu:4,Current:0,Pending:1. EccMode Current and Pending should both be Enabled."});

  GpuReading unread;  // calls failed: nothing checked, history kept
  unread.index = 4;
  EXPECT_TRUE(m.Check(unread).empty());
  // Find gives a usable pointer because the earlier checks created GPU 4's history.
  EXPECT_TRUE(m.Find(4)->FailureOccurred);
  EXPECT_FALSE(EccModeEvent(4, 1, 1));
}

TEST(HealthEvents, ScriptOutput) {
  struct Case {
    // With error set, the expected tags and contents of a row are not looked at.
    std::string name, output;
    bool error;
    std::vector<Texts> tags;
    Texts contents;
  } cases[] = {
      {"nothing printed", "", false, {}, {}},
      {"one event",
       R"({"events":[{"reason":"R","content":"C","tags":["T=1"]}]})",
       false,
       {{"T=1", "type=check_script", "reason=R"}},
       {"C"}},
      {"tags absent, unknown keys ignored",
       R"({"events":[{"reason":"fan","content":"x","extra":{"a":[1]}},{"reason":"b","content":"y"}],"v":2})",
       false,
       {{"type=check_script", "reason=fan"}, {"type=check_script", "reason=b"}},
       {"x", "y"}},
      {"no events key", "{}", false, {}, {}},
      {"not JSON", "Traceback (most recent call last):", true, {}, {}},
      {"wrong shape", R"({"events":{"reason":"R"}})", true, {}, {}},
      {"cut short", R"({"events":[{"reason":"R")", true, {}, {}},
      {"binary garbage", std::string("\x1a\xd8\n\xff{", 5) + std::string(100000, '\x80'), true, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = HealthEvents(c.output);
    EXPECT_EQ(bool(got.err), c.error) << c.name;
    if (got.err) {
      // The error becomes one log line: short and printable, whatever was read.
      const std::string& m = got.err.message();
      // The garbage row is over 100000 bytes long, so a message that quoted its input in full
      // would fail here.
      EXPECT_LT(m.size(), 300u) << c.name;
      EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f; }))
          << c.name << ": " << m;
      continue;
    }
    EXPECT_EQ(Contents(got.value), c.contents) << c.name;
    // Fatal on a mismatch, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(got.value.size(), c.tags.size()) << c.name;
    for (size_t i = 0; i < c.tags.size(); ++i) {
      EXPECT_EQ(got.value[i].EventName, "GpuCheckHealthError") << c.name;
      EXPECT_EQ(got.value[i].Tags, c.tags[i]) << c.name;
    }
  }
}

}  // namespace
}  // namespace vigil::gpu
