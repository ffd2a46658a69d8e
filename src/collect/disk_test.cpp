/*
 * Checks disk sampling in three layers: parsing counter text, turning two timed samples into
 * points, and running the whole collector against a temporary /proc tree. Parser and table tests
 * feed text, counters and time points by hand, so their rates follow from plain arithmetic.
 * Collector tests write diskstats, call Sample or run SampleLoop under manual time, and read the
 * result through Metrics. A rate needs two successful readings with time advanced between them, so
 * the order of write, advance and sample matters throughout. Product, switch and interval are
 * global settings, which the fixture sets before each of its tests.
 */
#include "collect/disk.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "collect/interval.h"
#include "config/config.h"
#include "core/host_paths.h"
#include "core/timer.h"
#include "support/commands.h"
#include "support/coro_test.h"
#include "support/host_tree.h"
#include "support/points.h"
#include "support/temp_tree.h"

namespace vigil::collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ExpectPoints;
using testing::Fixture;
using testing::Want;

// Serves both as the largest counter the parser must accept and as the starting point for a 64-bit
// counter that wraps.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Counters in file order: reads, merges, sectors, ms; writes, merges,
// sectors, ms; in flight, ms doing IO, weighted ms.
DiskCounters C(uint64_t rio, uint64_t rmerge, uint64_t rsec, uint64_t ruse, uint64_t wio, uint64_t wmerge,
               uint64_t wsec, uint64_t wuse, uint64_t inflight, uint64_t use, uint64_t qsum) {
  // Aggregate initialisation goes by position, so the arguments must stay in the declaration order
  // of DiskCounters. All are uint64_t, and a swapped pair would compile and merely give wrong
  // figures.
  return DiskCounters{rio, rmerge, rsec, ruse, wio, wmerge, wsec, wuse, inflight, use, qsum};
}

// Each row is one line with its outcome: sampled, skipped or an error. Skipping is decided before
// any number is parsed, by a missing 14th field or a reads field of exactly "0", so a device that
// was only written to is skipped as well.
TEST(ParseDiskStatsLine, Lines) {
  struct Case {
    std::string name;
    std::string line;
    std::optional<DiskLine> want;  // nullopt: an error naming the field
    DiskSample sample;
    // The default lets rows that expect no error leave the text out.
    std::string err = "";
  } cases[] = {
      {"captured vda, 20 fields",
       "  254       0 vda 112770 29724 5011570 15867 29599 18150 3153736 15589 0 12392 33057 5537 55 233520 697 1517 "
       "902",
       DiskLine::kSampled,
       {"vda", C(112770, 29724, 5011570, 15867, 29599, 18150, 3153736, 15589, 0, 12392, 33057)}},
      {"older kernels: 14 fields",
       "   8       0 sda 10 2 30 4 50 6 70 8 1 100 110",
       DiskLine::kSampled,
       {"sda", C(10, 2, 30, 4, 50, 6, 70, 8, 1, 100, 110)}},
      {"tabs between fields",
       "8\t16\tsdb\t1\t0\t2\t0\t3\t0\t4\t0\t0\t5\t6",
       DiskLine::kSampled,
       {"sdb", C(1, 0, 2, 0, 3, 0, 4, 0, 0, 5, 6)}},
      {"64-bit edge",
       "8 0 sdc 18446744073709551615 0 0 0 0 0 0 0 0 0 18446744073709551615",
       DiskLine::kSampled,
       {"sdc", C(kMax, 0, 0, 0, 0, 0, 0, 0, 0, 0, kMax)}},
      {"fields after the 14th are not looked at",
       "8 0 sdd 1 2 3 4 5 6 7 8 9 10 11 x y",
       DiskLine::kSampled,
       {"sdd", C(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)}},
      {"13 fields", "8 0 sde 1 2 3 4 5 6 7 8 9 10", DiskLine::kSkipped, {}},
      {"never read from", "7 0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", DiskLine::kSkipped, {}},
      {"never read from, written to", "8 0 sdf 0 0 0 0 9 0 72 3 0 3 3", DiskLine::kSkipped, {}},
      {"empty", "", DiskLine::kSkipped, {}},
      {"past the 64-bit edge",
       "8 0 sdg 18446744073709551616 0 0 0 0 0 0 0 0 0 0",
       std::nullopt,
       {},
       "device sdg: field 4 \"18446744073709551616\" is not an unsigned 64-bit number"},
      {"negative",
       "8 0 sdh 5 0 0 0 -1 0 0 0 0 0 0",
       std::nullopt,
       {},
       "device sdh: field 8 \"-1\" is not an unsigned 64-bit number"},
      {"not a number",
       "8 0 sdi 5 0 0 0 0 0 0 0 0 0 1.5",
       std::nullopt,
       {},
       "device sdi: field 14 \"1.5\" is not an unsigned 64-bit number"},
  };
  for (const auto& c : cases) {
    DiskSample got;
    auto r = ParseDiskStatsLine(c.line, got);
    if (!c.want) {
      // The whole message is compared, which pins the field number too. Counters start at field 4,
      // so "-1" as the fifth counter (index 4) must be reported as field 8. After an error there
      // is no line kind or sample to compare, hence the continue.
      EXPECT_EQ(r.err.message(), c.err) << c.name;
      continue;
    }
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.value, *c.want) << c.name;
    // A skipped line fills in no sample, so only sampled rows compare the name and counters.
    if (*c.want == DiskLine::kSampled) {
      EXPECT_EQ(got, c.sample) << c.name;
    }
  }
}

TEST(ParseDiskStats, CapturedFile) {
  std::vector<DiskSample> got;
  // Runs the whole-text parser on captured input, where skipped lines must take up no slot in the
  // result.
  ASSERT_FALSE(ParseDiskStats(Fixture("proc--diskstats--vm.txt"), got));
  // The loop and zram devices were never read from.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "vda");
  EXPECT_EQ(got[0].Counters.ReadIOs, 112770u);
}

// The division is by whole interval seconds and truncates: 999 ms over 2 gives 499. A zero
// interval must give 0 instead of dividing, and so must time that runs backwards.
TEST(TS, ElapsedMillisecondsPerIntervalSecond) {
  const DiskStatsTable::TimePoint t0{seconds(100)};
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    int64_t interval, want;
  } cases[] = {
      {seconds(60), 60, 1000}, {milliseconds(1500), 1, 1500}, {milliseconds(999), 2, 499},
      {seconds(1), 0, 0},      {-seconds(1), 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TS(t0 + c.elapsed, t0, c.interval), c.want) << c.elapsed.count();
}

// The nine plain points of one device, in order.
std::vector<Want> Plain(const std::string& dev, double rbps, double wbps, double rops, double wops, double await,
                        double svctm, double util, double avgrq, double avgqu) {
  // Follows the order in which Points emits its figures. Extended changes entries by index, so a
  // reordering here has to be carried over there.
  return {{"disk.read.Bps", {dev}, rbps},  {"disk.write.Bps", {dev}, wbps},    {"disk.read.ops", {dev}, rops},
          {"disk.write.ops", {dev}, wops}, {"disk.io.await", {dev}, await},    {"disk.io.svctm", {dev}, svctm},
          {"disk.io.util", {dev}, util},   {"disk.io.avgrq_sz", {dev}, avgrq}, {"disk.io.avgqu-sz", {dev}, avgqu}};
}

// The same for an extended product, with the two await points.
std::vector<Want> Extended(const std::string& dev, double rbps, double wbps, double rops, double wops, double await,
                           double svctm, double util, double avgrq, double avgqu, wire::Value rawait,
                           wire::Value wawait) {
  std::vector<Want> w = Plain(dev, rbps, wbps, rops, wops, await, svctm, util, avgrq, avgqu);
  // Entries 7 and 8 are the request size and queue size, the two figures whose names differ for
  // extended products; their values are computed the same way.
  w[7].metric = "disk.io.avgrq";
  w[8].metric = "disk.io.avgqu";
  // The awaits are passed as wire::Value and not double because their type varies: a double when
  // there were operations, the integer 0 when the operation rate is 0.
  w.push_back({"disk.read.await", {dev}, std::move(rawait)});
  w.push_back({"disk.write.await", {dev}, std::move(wawait)});
  return w;
}

// The cases share one base sample and differ in what follows it. In the reset case ReadTicks falls
// from 500 to 1; read as a 32-bit wrap that would be 4,294,966,797 ms of growth, above the
// 65,536,000 accepted for one second, so it counts as a reset and gives 0.
TEST(DiskStatsTable, Points) {
  const DiskCounters base = C(1000, 7, 8000, 500, 2000, 9, 16000, 900, 4, 700, 3000);
  // One second: +100 reads, +800 sectors, +50 ms; +300 writes, +4000
  // sectors, +350 ms; +250 ms doing IO, +1500 weighted ms.
  const DiskCounters second = C(1100, 7, 8800, 550, 2300, 9, 20000, 1250, 2, 950, 4500);
  // One minute: +30 reads, +240 sectors, +45 ms; +125 writes, +1000
  // sectors, +70 ms; +130 ms doing IO, +200 weighted ms.
  const DiskCounters minute = C(1030, 7, 8240, 545, 2125, 9, 17000, 970, 0, 830, 3200);
  // 1500 ms of IO in one second would be 150 percent, which is capped at 100. The service time
  // uses the uncapped rate, 1500 / 400 operations.
  DiskCounters busy = second;
  busy.IoTicks = base.IoTicks + 1500;  // more IO time than time passed
  // The read counters reset while writes went on.
  DiskCounters reset = C(5, 0, 40, 1, 2300, 9, 20000, 1250, 0, 950, 4500);
  // time_in_queue is printed as a 32-bit number and wraps.
  DiskCounters queue_high = base;
  // From 500 below 2^32 to 1000 is a growth of 1500 modulo 2^32, the same as in the unwrapped
  // sample, so the queue size must again be 1.5.
  queue_high.TimeInQueue = (uint64_t{1} << 32) - 500;
  DiskCounters queue_wrapped = second;
  queue_wrapped.TimeInQueue = 1000;
  DiskCounters near_wrap = base;
  // Sector counters get no wrap correction: going from kMax - 5 to 10 gives a write rate of 0. The
  // request size then rests on the read sectors alone, 800 / 400 = 2.
  near_wrap.WriteSectors = kMax - 5;
  DiskCounters wrapped = second;
  wrapped.WriteSectors = 10;
  // Expected values come from rates already truncated to integers. In the one-minute case 125
  // writes become 125000 / 60000 = 2 a second and 70 ms of writing become 1, so the write await is
  // 1 / 2, not 70 / 125.
  struct Case {
    std::string name;
    std::string dev;
    // Without a previous sample the table is updated once only, and the device must still yield
    // its points, with rates of 0.
    std::optional<DiskCounters> previous;
    DiskCounters current;
    std::chrono::milliseconds elapsed;
    int64_t interval;
    bool extended;
    std::vector<Want> want;
  } cases[] = {
      {"one second, plain", "vda", base, second, milliseconds(1000), 1, false,
       Plain("vda", 800 * 512, 4000 * 512, 100, 300, 400.0 / 400, 250.0 / 400, 25, 4800.0 / 400, 1.5)},
      {"one second, extended", "vda", base, second, milliseconds(1000), 1, true,
       Extended("vda", 800 * 512, 4000 * 512, 100, 300, 1, 0.625, 25, 12, 1.5, 0.5, 350.0 / 300)},
      // 30 reads in 60 s truncate to 0 reads a second: no read await.
      {"rates truncate to whole numbers a second", "vdb", base, minute, milliseconds(60000), 60, true,
       Extended("vdb", 4 * 512, 16 * 512, 0, 2, 1.0 / 2, 2.0 / 2, 2.0 * 100 / 1000, 20.0 / 2, 0.003, int64_t{0},
                1.0 / 2)},
      {"a late sample: rates over the time that passed", "vda", base, second, milliseconds(2000), 1, false,
       Plain("vda", 400 * 512, 2000 * 512, 50, 150, 1, 0.625, 12.5, 12, 0.75)},
      {"utilisation stops at 100", "vda", base, busy, milliseconds(1000), 1, false,
       Plain("vda", 800 * 512, 4000 * 512, 100, 300, 1, 1500.0 / 400, 100, 12, 1.5)},
      {"first sample: all zero", "vdc", std::nullopt, second, milliseconds(0), 1, true,
       Extended("vdc", 0, 0, 0, 0, 0, 0, 0, 0, 0, int64_t{0}, int64_t{0})},
      {"counters that went back (reset) void only their own figures", "vdc", base, reset, milliseconds(1000), 1, false,
       Plain("vdc", 0, 4000 * 512, 0, 300, 350.0 / 300, 250.0 / 300, 25, 4000.0 / 300, 1.5)},
      {"a 64-bit counter that wrapped voids only its own figures", "vdc", near_wrap, wrapped, milliseconds(1000), 1,
       false, Plain("vdc", 800 * 512, 0, 100, 300, 1, 0.625, 25, 2, 1.5)},
      {"a 32-bit time_in_queue that wrapped counts on", "vdc", queue_high, queue_wrapped, milliseconds(1000), 1, false,
       Plain("vdc", 800 * 512, 4000 * 512, 100, 300, 1, 0.625, 25, 12, 1.5)},
      {"no interval: no points", "vda", base, second, milliseconds(1000), 0, false, {}},
      {"device mapper", "dm-0", base, second, milliseconds(1000), 1, false, {}},
      {"ceph block device", "rbd0", base, second, milliseconds(1000), 1, false, {}},
      {"loop device", "loop3", base, second, milliseconds(1000), 1, false, {}},
  };
  const DiskStatsTable::TimePoint t0{seconds(5000)};
  for (const auto& c : cases) {
    // A fresh table for each case keeps the samples of one case from becoming the previous samples
    // of the next.
    DiskStatsTable table;
    if (c.previous) table.Update({{c.dev, *c.previous}}, t0);
    table.Update({{c.dev, c.current}}, t0 + c.elapsed);
    // The interval passed here only decides whether there are points at all; the rates use the
    // elapsed time given to the two updates. This is why the 2000 ms case with interval 1 expects
    // halved rates.
    ExpectPoints(table.Points(c.interval, c.extended), c.want, c.name);
  }
}

// One table lives through the whole test, so each update builds on the last: present, gone, back
// with one sample, back with two, and finally listed twice.
TEST(DiskStatsTable, DevicesThatGoAwayLeaveNoPoints) {
  DiskStatsTable table;
  const DiskStatsTable::TimePoint t0{seconds(1)};
  const DiskCounters a = C(10, 0, 80, 1, 0, 0, 0, 0, 0, 1, 1);
  const DiskCounters b = C(20, 0, 160, 2, 0, 0, 0, 0, 0, 2, 2);
  // Returns nullopt when the device has no such point, which keeps "dropped from the table" apart
  // from "present with a rate of 0".
  auto read_ops = [&table](const std::string& dev) -> std::optional<double> {
    for (const auto& p : table.Points(1, false)) {
      if (p.Metric == "disk.read.ops" && p.Tags[0] == dev) return std::get<double>(p.Value);
    }
    return std::nullopt;
  };
  table.Update({{"vda", a}, {"vdb", a}}, t0);
  table.Update({{"vda", b}, {"vdb", b}}, t0 + seconds(1));
  EXPECT_EQ(read_ops("vdb"), 10.0);
  table.Update({{"vda", b}}, t0 + seconds(2));  // vdb unplugged
  EXPECT_EQ(read_ops("vdb"), std::nullopt) << "no stale repeat of its last rates";
  EXPECT_EQ(table.size(), 1u);
  table.Update({{"vda", b}, {"vdb", a}}, t0 + seconds(3));  // back, counting from the start
  // The returning device has a single sample again, so its rate is 0 until the next update
  // supplies a pair.
  EXPECT_EQ(read_ops("vdb"), 0.0);
  table.Update({{"vda", b}, {"vdb", b}}, t0 + seconds(4));
  EXPECT_EQ(read_ops("vdb"), 10.0);
  // A name twice in one reading: the first line counts.
  table.Update({{"vda", C(30, 0, 240, 3, 0, 0, 0, 0, 0, 3, 3)}, {"vda", a}}, t0 + seconds(5));
  // The first line moves vda from 20 to 30 reads in one second, giving 10. Had the second line
  // counted, the counter would have gone back to 10 and the rate would be 0.
  EXPECT_EQ(read_ops("vda"), 10.0);
}

// A diskstats line of the kernel's layout for a device with these counters.
std::string Line(const std::string& dev, uint64_t reads, uint64_t sectors) {
  // Only reads and read sectors vary; the other counters are fixed, so their growth between two
  // written files is 0. Callers need a nonzero read count, since a line with "0" reads is skipped.
  return "   8       0 " + dev + " " + std::to_string(reads) + " 29724 " + std::to_string(sectors) +
         " 15867 29599 18150 3153736 15589 0 12392 33057 5537 55 233520 697 1517 902\n";
}

// Connects a real collector to a temporary /proc and sets the globals Metrics depends on.
// Intervals set with SetInterval outlive a test, so they are cleared both before and after it.
class DiskSampler : public testing::HostTreeTest {
 protected:
  void SetUp() override {
    env_.paths.procfs = tree_.Path("proc");
    config::G.ProductPrefx = "qrtnox--";  // the plain names
    // With this switch off Metrics returns nothing, whatever has been sampled.
    config::G.Collector["io"] = true;
    config::G.Interval = 1;
    SetInterval({});
  }
  void TearDown() override { SetInterval({}); }
  // Points the collector at another /proc.
  void Proc(const std::string& dir) { env_.paths.procfs = tree_.Path(dir); }
  double Metric(const std::string& metric, const std::string& dev) {
    for (const auto& p : io_.Metrics()) {
      if (p.Metric == metric && p.Tags[0] == dev) return std::get<double>(p.Value);
    }
    // Rates cannot be negative, so -1 clearly means that the point is absent.
    return -1;
  }
  // Must be declared before io_, which is built from it: members are initialised in declaration
  // order. Later changes to its paths still reach the collector, because Sample asks for the path
  // on every call.
  testing::TestEnv env_;
  IoCollector io_{env_.env()};
};

// 10,000 devices make a file past 1 MiB; it is read in pieces.
TEST_F(DiskSampler, TenThousandDevices) {
  // Device i grows by step * i reads and eight times as many sectors, so each device has its own
  // rate and a mix-up between slots would show. Counts start at 1000 because devices with "0"
  // reads would be skipped.
  auto write = [&](uint64_t step) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += Line("sd" + std::to_string(i), 1000 + step * i, 8000 + step * 8 * i);
    tree_.Write("proc/diskstats", text);
    return text.size();
  };
  core::ManualTime time;  // rates are over the time between the samples
  // Guards the premise of the test: the file has to exceed 1 MiB for the piecewise reading to
  // matter.
  ASSERT_GT(write(0), size_t{1} << 20);
  ASSERT_FALSE(io_.Sample());
  write(1);
  time.Advance(seconds(1));
  ASSERT_FALSE(io_.Sample());
  EXPECT_EQ(io_.table().size(), 10000u);
  EXPECT_EQ(io_.Metrics().size(), 10000u * 9);
  EXPECT_EQ(Metric("disk.read.ops", "sd9999"), 9999.0);
  // Device 4321 grew by 4321 * 8 sectors of 512 bytes in the one second that passed.
  EXPECT_EQ(Metric("disk.read.Bps", "sd4321"), 4321.0 * 8 * 512);
}

// Two good readings first give vda a known rate of 50. Each failing file must then leave that rate
// and both devices untouched, although its text may begin with a valid vda line.
TEST_F(DiskSampler, BadFilesLeaveTheTableAsItWas) {
  core::ManualTime time;
  const std::string path = tree_.Path("proc/diskstats");
  tree_.Write("proc/diskstats", Line("vda", 100, 800));
  ASSERT_FALSE(io_.Sample());
  tree_.Write("proc/diskstats", Line("vda", 150, 1200) + Line("vdb", 7, 7));
  time.Advance(seconds(1));
  ASSERT_FALSE(io_.Sample());
  ASSERT_EQ(Metric("disk.read.ops", "vda"), 50.0);

  // The bound is inclusive, which makes 65,537 devices, one more than allowed. Each has 1 read,
  // since skipped lines do not count towards the limit.
  std::string too_many;
  for (size_t i = 0; i <= kMaxDiskDevices; ++i) too_many += "8 0 d" + std::to_string(i) + " 1 0 0 0 0 0 0 0 0 0 0\n";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    std::string err;
  } cases[] = {
      {"a counter that is no number", Line("vda", 200, 1600) + "8 1 vdb 7 0 x 0 0 0 0 0 0 0 0\n",
       "parse " + path + ": device vdb: field 6 \"x\" is not an unsigned 64-bit number"},
      {"a line past 64 KiB", Line("vda", 200, 1600) + "8 1 " + std::string(70000, 'v') + " 1 0 0 0 0 0 0 0 0 0 0\n",
       "read " + path + ": a line longer than 65536 bytes"},
      {"more devices than the table takes", too_many, "parse " + path + ": more than 65536 devices"},
      {"no file", std::nullopt, tree_.Path("gone/diskstats") + " not exists"},
  };
  for (const auto& c : cases) {
    // The reader keeps its descriptor, as a real /proc file never goes away:
    // rewrite the file in place, and point at another tree for a missing one.
    Proc(c.text ? "proc" : "gone");
    if (c.text) tree_.Write("proc/diskstats", *c.text);
    EXPECT_EQ(io_.Sample().message(), c.err) << c.name;
    EXPECT_EQ(io_.table().size(), 2u) << c.name;
    // A failed reading must not reach the table even in part. Time stands still here, so taking in
    // the valid first line would make the elapsed time 0 and the rate 0 instead of 50.
    EXPECT_EQ(Metric("disk.read.ops", "vda"), 50.0) << c.name;
  }
  Proc("proc");
  // A last line without line feed counts.
  std::string last = Line("vda", 250, 2000);
  last.pop_back();
  tree_.Write("proc/diskstats", last);
  time.Advance(seconds(1));
  ASSERT_FALSE(io_.Sample());
  // 250 - 150 = 100 in one second: the previous sample is still the last good one, not the 200
  // from the failed files.
  EXPECT_EQ(Metric("disk.read.ops", "vda"), 100.0);
  // The failed readings left many filled slots in the reused sample vector. It must be cut to the
  // one device just read, or stale devices would enter the table.
  EXPECT_EQ(io_.table().size(), 1u);
}

// Both samples are taken once, before the cases. Metrics looks up switch, product and interval on
// each call, so changing them alters the output without a new reading.
TEST_F(DiskSampler, IOMetricsFollowsTheSwitchAndTheIOInterval) {
  core::ManualTime time;
  tree_.Write("proc/diskstats", Line("vda", 100, 800));
  ASSERT_FALSE(io_.Sample());
  tree_.Write("proc/diskstats", Line("vda", 700, 800));
  time.Advance(seconds(1));
  ASSERT_FALSE(io_.Sample());
  struct Case {
    std::string name;
    bool on;
    std::string prefix;
    std::map<std::string, int64_t> server;
    size_t points;
    // -1 is what Metric returns when no point exists, matching the rows that expect 0 points.
    double read_ops;
  } cases[] = {
      {"off", false, "qrtnox--", {}, 0, -1},
      {"plain, interval 1", true, "qrtnox--", {}, 9, 600},
      {"extended", true, "lum", {}, 11, 600},
      // Rates are over the second between the samples, whatever the interval says.
      {"server's IO interval", true, "lum", {{"IO", 60}}, 11, 600},
      {"server stops the group", true, "lum", {{"IO", 0}}, 0, -1},
  };
  for (const auto& c : cases) {
    config::G.Collector["io"] = c.on;
    config::G.ProductPrefx = c.prefix;
    SetInterval(c.server);
    EXPECT_EQ(io_.Metrics().size(), c.points) << c.name;
    EXPECT_EQ(Metric("disk.read.ops", "vda"), c.read_ops) << c.name;
  }
}

// The sampler reads once at start and then once per "IO" interval; a
// failed reading is logged and keeps the last pair.
TEST_F(DiskSampler, SamplerFollowsTheIOInterval) {
  SetInterval({{"IO", 5}});
  core::ScopedLoop loop;
  core::ManualTime time;
  testing::LogCapture cap;
  tree_.Write("proc/diskstats", Line("vda", 100, 800));
  // The loop never returns, so it is spawned detached and moves on only as the test advances time.
  boost::asio::co_spawn(loop.ctx(), io_.SampleLoop(), boost::asio::detached);
  // Lets the first reading happen before the file is rewritten. Otherwise the sampler would start
  // from 600 reads and the later difference of 500 would be lost.
  time.Advance(seconds(0));
  tree_.Write("proc/diskstats", Line("vda", 600, 800));
  time.Advance(seconds(4));
  EXPECT_EQ(Metric("disk.read.ops", "vda"), 0.0) << "one sample so far";
  time.Advance(seconds(1));
  EXPECT_EQ(Metric("disk.read.ops", "vda"), 100.0) << "500 reads in 5 s";
  Proc("gone");
  time.Advance(seconds(5));
  // The reading due at 10 s failed, so the pair from 0 s and 5 s still supplies the rate.
  EXPECT_EQ(Metric("disk.read.ops", "vda"), 100.0);
  EXPECT_TRUE(cap.Contains(": E: update disk stats fail " + tree_.Path("gone/diskstats") + " not exists\n"))
      << cap.text();
  Proc("proc");
  // While the interval is 0 the sampler looks again every second.
  SetInterval({{"IO", 0}});
  tree_.Write("proc/diskstats", Line("vda", 700, 800));
  // The pause under way was begun with the 5 s interval and runs its full length. Only after this
  // reading does the loop see the 0 and fall back to pauses of 1 s.
  time.Advance(seconds(5));
  tree_.Write("proc/diskstats", Line("vda", 900, 800));
  time.Advance(seconds(1));
  // Points are withheld while the interval is 0, so it has to be positive again before the rate
  // can be read.
  SetInterval({{"IO", 1}});
  EXPECT_EQ(Metric("disk.read.ops", "vda"), 200.0) << "700 -> 900 a second later";
}

}  // namespace
}  // namespace vigil::collect
