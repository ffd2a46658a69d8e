/*
 * Checks how the text of /proc/mounts becomes filesystem points, first step by step and then as a
 * whole. Table tests feed ListFilesystems, UnescapeMountPoint, ComputeUsage, AppendFsPoints and
 * ParseDiskUuids with literal input. The DfPoints tests then join these steps using a fake or
 * blocking stat function and a counted identifier source. The last group runs DfCollector::Metrics
 * on a temporary host tree with real files, symlinks and statvfs(2). The collector's tests set the
 * global config::G and the fixture's roots before each run they measure.
 */
#include "collect/df.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <set>

#include "config/config.h"
#include "core/host_paths.h"
#include "core/proc_file.h"
#include "support/coro_test.h"
#include "support/host_tree.h"
#include "support/points.h"
#include "support/temp_tree.h"

namespace vigil::collect {
namespace {

using testing::ExpectPoints;
using testing::Fixture;
using testing::Want;
using Mounts = std::vector<MountEntry>;

// All ones: as a free inode count it marks a filesystem without a fixed number of inodes, and as a
// block count it drives the byte products past 64 bits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Feeds mount tables as text and compares the entries as a vector, so the order counts as well as
// the content. A line needs three fields, device, mount point and type; "/dev/vdd /y xfs" is
// enough, "/dev/vdc /x" is dropped.
TEST(ListFilesystems, FiltersAndDeduplicates) {
  // Two rules are easy to break here. For a repeated /dev device the shorter mount point replaces
  // the stored one in place: /dev/sda1 is seen at /srv/www, then at /a, and its entry becomes /a
  // yet stays ahead of /dev/sdb1. System mount points match as bare prefixes, so /library falls to
  // /lib and /system to /sys, while pseudo devices match by whole name, so "none2" stays.
  struct Case {
    std::string name;
    std::string mounts;
    Mounts want;
  } cases[] = {
      {"captured VM: the root disk only", Fixture("proc--mounts--vm.txt"), {{"/dev/vda", "/", "ext4"}}},
      {"a /dev device once, with its shortest mount point",
       "/dev/sda1 /boot ext4 rw 0 0\n/dev/sda1 / ext4 rw 0 0\n",
       {{"/dev/sda1", "/", "ext4"}}},
      {"a longer later mount point changes nothing",
       "/dev/sdb1 /data xfs rw 0 0\n/dev/sdb1 /data/bind xfs rw 0 0\n",
       {{"/dev/sdb1", "/data", "xfs"}}},
      {"the device keeps the place of its first line",
       "/dev/sda1 /srv/www ext4 rw 0 0\n/dev/sdb1 /b xfs rw 0 0\n/dev/sda1 /a ext4 rw 0 0\n",
       {{"/dev/sda1", "/a", "ext4"}, {"/dev/sdb1", "/b", "xfs"}}},
      {"other devices once per line",
       "srv:/export /mnt/a nfs4 rw 0 0\nsrv:/export /mnt/b nfs4 rw 0 0\n",
       {{"srv:/export", "/mnt/a", "nfs4"}, {"srv:/export", "/mnt/b", "nfs4"}}},
      {"pseudo devices",
       "none /a ext4 rw 0 0\nnodev /b ext4 rw 0 0\nproc /c ext4 rw 0 0\nhugetlbfs /dev/hugepages hugetlbfs rw 0 0\n"
       "mqueue /dev/mqueue mqueue rw 0 0\nnone2 /d ext4 rw 0 0\n",
       {{"none2", "/d", "ext4"}}},
      {"pseudo types, fuse by prefix",
       "a /1 cgroup rw\na /2 debugfs rw\na /3 devpts rw\na /4 devtmpfs rw\n/dev/sr0 /5 iso9660 ro\n"
       "a /6 rpc_pipefs rw\na /7 rootfs rw\nover /8 overlay rw\na /9 tmpfs rw\n/dev/loop0 /10 squashfs ro\n"
       "s /11 fuse.sshfs rw\n/dev/sdc1 /12 fuseblk rw\na /13 fusectl rw\n/dev/sdd1 /14 ext4 rw\n",
       {{"/dev/sdd1", "/14", "ext4"}}},
      {"system mount points, as plain prefixes",
       "/dev/a /sys/x ext4 rw\n/dev/b /proc/y ext4 rw\n/dev/c /net ext4 rw\n/dev/d /misc/z ext4 rw\n"
       "/dev/e /lib/modules ext4 rw\n/dev/f /library ext4 rw\n/dev/g /system ext4 rw\n/dev/h /srv ext4 rw\n",
       {{"/dev/h", "/srv", "ext4"}}},
      {"namespace files",
       "nsfs /run/netns/blue nsfs rw 0 0\n/dev/vdb /data ext4 rw 0 0\n",
       {{"/dev/vdb", "/data", "ext4"}}},
      {"short lines; a last line without line feed",
       "\n/dev/vdc\n/dev/vdc /x\n   \n/dev/vdd /y xfs",
       {{"/dev/vdd", "/y", "xfs"}}},
      {"escaped mount point kept as written",
       "/dev/vde /mnt/my\\040disk ext4 rw 0 0\n",
       {{"/dev/vde", "/mnt/my\\040disk", "ext4"}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ListFilesystems(c.mounts), c.want) << c.name;
}

// An escape is a backslash and three octal digits whose value fits one byte: \040 is 4 * 8 = 32, a
// space, and \134 is 64 + 24 + 4 = 92, a backslash. Anything else stays as written: \04 is too
// short, \089 has digits that are not octal, and \400 would be 256.
TEST(UnescapeMountPoint, OctalEscapes) {
  struct Case {
    std::string field, want;
  } cases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"}, {"/a\\011b\\012c", "/a\tb\nc"},
      {"/back\\134slash", "/back\\slash"},  {"/plain", "/plain"},
      {"/short\\04", "/short\\04"},         {"/not\\089octal", "/not\\089octal"},
      {"/over\\400", "/over\\400"},         {"/end\\", "/end\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeMountPoint(c.field), c.want) << c.field;
}

// The arguments follow the member order of FsStat, since the braces fill it by position;
// reordering that struct would silently mix up the figures in these tests.
FsStat Stat(uint64_t blocks, uint64_t bfree, uint64_t bavail, uint64_t frsize, uint64_t files, uint64_t ffree) {
  return FsStat{blocks, bfree, bavail, frsize, files, ffree};
}

// Used blocks are total minus free, and the percentage is taken over used plus available, not over
// the total. In the first case 1000 - 400 = 600 are used and 600 + 350 = 950 form the base, which
// gives about 63.16 percent; the 50 reserved blocks are left out.
TEST(ComputeUsage, Arithmetic) {
  // The edge cases guard the arithmetic. With nothing used and nothing available the base is 0,
  // and both percentages must be 0.0 rather than the result of a division by zero. Free above
  // total gives 0 used instead of a huge unsigned number. In the last case used and available are
  // both kMax and the answer is 50 percent; a 64-bit sum would wrap and give about 100.
  struct Case {
    std::string name;
    FsStat in;
    // Filled by position: total, used and available bytes, used and free percent, then inodes
    // total, used and free, and the used inode percent. A free inode count of all ones is expected
    // back as 0 free and 0 used, even where a total of 64 is given.
    FsUsage want;
  } cases[] = {
      // Reserved blocks (free but not available) count neither as used nor as room.
      {"ext4 with reserved blocks",
       Stat(1000, 400, 350, 4096, 100, 40),
       {4096000, uint64_t{600} * 4096, uint64_t{350} * 4096, 600.0 * 100 / 950, 100 - 600.0 * 100 / 950, 100, 60, 40,
        60.0}},
      {"full", Stat(1000, 0, 0, 1024, 10, 0), {1024000, 1024000, 0, 100.0, 0.0, 10, 10, 0, 100.0}},
      {"no blocks", Stat(0, 0, 0, 4096, 0, 0), {0, 0, 0, 0.0, 0.0, 0, 0, 0, 0.0}},
      {"free but nothing available", Stat(100, 100, 0, 4096, 8, 8), {409600, 0, 0, 0.0, 0.0, 8, 0, 8, 0.0}},
      {"no fixed inode count", Stat(10, 5, 5, 512, 0, kMax), {5120, 2560, 2560, 50.0, 50.0, 0, 0, 0, 0.0}},
      {"free inodes all ones with a total",
       Stat(10, 5, 5, 512, 64, kMax),
       {5120, 2560, 2560, 50.0, 50.0, 64, 0, 0, 0.0}},
      {"free above total never wraps", Stat(10, 20, 5, 512, 5, 9), {5120, 0, 2560, 0.0, 100.0, 5, 0, 9, 0.0}},
      {"byte figures stop at the 64-bit limit",
       Stat(kMax, 0, kMax, 4096, kMax, 0),
       {kMax, kMax, kMax, 50.0, 50.0, kMax, kMax, 0, 100.0}},
  };
  for (const auto& c : cases) {
    FsUsage got = ComputeUsage(c.in);
    EXPECT_EQ(got.TotalBytes, c.want.TotalBytes) << c.name;
    EXPECT_EQ(got.UsedBytes, c.want.UsedBytes) << c.name;
    EXPECT_EQ(got.AvailBytes, c.want.AvailBytes) << c.name;
    // Percentages are floating point and get a tolerance; the byte and inode counts must match
    // exactly.
    EXPECT_NEAR(got.UsedPercent, c.want.UsedPercent, 1e-9) << c.name;
    EXPECT_NEAR(got.FreePercent, c.want.FreePercent, 1e-9) << c.name;
    EXPECT_EQ(got.InodesTotal, c.want.InodesTotal) << c.name;
    EXPECT_EQ(got.InodesUsed, c.want.InodesUsed) << c.name;
    EXPECT_EQ(got.InodesFree, c.want.InodesFree) << c.name;
    EXPECT_NEAR(got.InodesUsedPercent, c.want.InodesUsedPercent, 1e-9) << c.name;
  }
}

// The point names need care: vfs.fs.total carries the used bytes, 750 * 4096 here, and
// vfs.fs.capacity the size, 1000 * 4096. The extended form adds the tag "pused" to vfs.fs.size and
// puts one system.hw.diskuuid point per identifier right after it.
TEST(AppendFsPoints, PlainAndExtended) {
  // 750 of 1000 blocks used, 250 available; 150 of 200 inodes used.
  const FsUsage u = ComputeUsage(Stat(1000, 250, 250, 4096, 200, 50));
  // ComputeUsage gives 0.0 for both the used and the free percentage of this one, yet vfs.fs.size
  // is expected to be 100.0. So the point cannot be a plain copy of UsedPercent; 100 minus the
  // free percentage fits all cases of the table.
  const FsUsage empty = ComputeUsage(Stat(0, 0, 0, 4096, 0, 0));
  // Identifier to device. The points turn the pair round: the device is the first tag and the
  // identifier the second.
  const DiskUuidTable ids = {{"0123456789abcdefgh", "vda"}, {"ata-QEMU_HARDDISK_", "sda"}};
  struct Case {
    std::string name;
    FsUsage usage;
    bool extended;
    std::vector<Want> want;
  } cases[] = {
      {"plain",
       u,
       false,
       {{"vfs.fs.size", {"/data"}, 75.0},
        {"vfs.fs.total", {"/data"}, uint64_t{750} * 4096},
        {"vfs.fs.capacity", {"/data"}, uint64_t{1000} * 4096},
        {"vfs.inode.usage", {"/data"}, 75.0}}},
      {"extended",
       u,
       true,
       {{"vfs.fs.size", {"/data", "pused"}, 75.0},
        {"system.hw.diskuuid", {"vda", "0123456789abcdefgh"}, int64_t{1}},
        {"system.hw.diskuuid", {"sda", "ata-QEMU_HARDDISK_"}, int64_t{1}},
        {"vfs.fs.total", {"/data"}, uint64_t{750} * 4096},
        {"vfs.fs.capacity", {"/data"}, uint64_t{1000} * 4096},
        {"vfs.inode.usage", {"/data"}, 75.0}}},
      {"no blocks reads as full",
       empty,
       false,
       {{"vfs.fs.size", {"/data"}, 100.0},
        {"vfs.fs.total", {"/data"}, uint64_t{0}},
        {"vfs.fs.capacity", {"/data"}, uint64_t{0}},
        {"vfs.inode.usage", {"/data"}, 0.0}}},
  };
  for (const auto& c : cases) {
    std::vector<Point> out;
    AppendFsPoints(out, "/data", c.usage, c.extended, ids);
    ExpectPoints(out, c.want, c.name);
  }
}

TEST(ParseDiskUuids, Entries) {
  // Stands in for the directory of links: entry name to raw link target. The expected device is
  // the last component of the target, so "../../vda" gives "vda" and "../../sdg/" gives "sdg".
  const std::map<std::string, std::string> links = {
      {"virtio-0123456789abcdefghij", "../../vda"},
      {"virtio-0123456789abcdefghij-part1", "../../vda1"},
      {"virtio-abcdefghijklmn", "../../vdb"},
      {"ata-QEMU_HARDDISK_QM00001", "../../sda"},
      {"ata-QEMU_HARDDISK_QM00001-part2", "../../sda2"},
      {"nvme-partner-ssd-1234567890", "../../nvme0n1"},
      {"wwn-0x5000c500a1b2c3d4", "../../sdc"},
      {"wwn-0x5000c500a1b2c3ff", "../../sdd"},
      {"exactly-18-chars-x", "../../sde"},
      {"exactly-17-chars-", "../../sdf"},
      {"scsi-empty-target-link", ""},
      {"usb-trailing-slash-target", "../../sdg/"},
  };
  // An identifier is at most 18 characters. The "virtio-" prefix is dropped before the cut, so
  // 0123456789abcdefghij becomes 0123456789abcdefgh, while other names are cut with their prefix:
  // "ata-QEMU_HARDDISK_" is exactly 18. Names without the virtio prefix that are shorter than 18
  // are skipped, but a virtio serial of 14 is kept. Because of the cut two disks can share an
  // identifier, as the two wwn names do, and the later line then wins.
  struct Case {
    std::string name;
    std::string listing;
    DiskUuidTable want;
  } cases[] = {
      {"virtio serial cut to 18 characters; its partition skipped",
       "virtio-0123456789abcdefghij\nvirtio-0123456789abcdefghij-part1\n",
       {{"0123456789abcdefgh", "vda"}}},
      {"a short serial stays whole", "virtio-abcdefghijklmn\n", {{"abcdefghijklmn", "vdb"}}},
      {"other names cut the same way",
       "ata-QEMU_HARDDISK_QM00001\nata-QEMU_HARDDISK_QM00001-part2\n",
       {{"ata-QEMU_HARDDISK_", "sda"}}},
      {"\"part\" before the 19th character does not count",
       "nvme-partner-ssd-1234567890\n",
       {{"nvme-partner-ssd-1", "nvme0n1"}}},
      {"the later of two entries with one identifier wins",
       "wwn-0x5000c500a1b2c3d4\nwwn-0x5000c500a1b2c3ff\n",
       {{"wwn-0x5000c500a1b2", "sdd"}}},
      {"17 characters are too short, 18 are enough",
       "exactly-17-chars-\nexactly-18-chars-x\n",
       {{"exactly-18-chars-x", "sde"}}},
      {"unreadable and empty links skipped", "not-a-link-but-long-enough\nscsi-empty-target-link\n", {}},
      {"trailing slash of a target", "usb-trailing-slash-target\n", {{"usb-trailing-slash", "sdg"}}},
      {"dot entries and short names", ".\n..\nwwn-0x5000\n\n", {}},
      {"empty listing", "", {}},
  };
  for (const auto& c : cases) {
    // A name missing from the table gives nullopt, the way a link that cannot be read is reported;
    // the parser must skip that entry and go on.
    LinkReader read = [&links](const std::string& entry) -> std::optional<std::string> {
      auto it = links.find(entry);
      if (it == links.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ParseDiskUuids(c.listing, read), c.want) << c.name;
  }
  // A line holding "/" is no directory entry: it never reaches the link reader.
  std::vector<std::string> asked;
  // This reader answers any name with a usable target, so a line that got through would show up
  // both in `asked` and in the table. The line tested is longer than 18 characters and is no
  // partition name, so its length does not explain the rejection.
  LinkReader record = [&asked](const std::string& entry) -> std::optional<std::string> {
    asked.push_back(entry);
    return "../../sda";
  };
  EXPECT_TRUE(ParseDiskUuids("../../../../etc/passwd-and-more\n", record).empty());
  EXPECT_TRUE(asked.empty());
}

// Fixture for the tests that need host roots. The tests call SetRoots after `df_` has been built
// and expect the collector to follow, so the roots must be set before DfPoints or Metrics runs.
// `paths_` and `command_path_` are declared ahead of `df_` because its initializer uses them, and
// they are destroyed after it.
class HostRoot : public testing::HostTreeTest {
 protected:
  void SetRoots(std::string procfs, std::string rootfs) {
    paths_.procfs = std::move(procfs);
    paths_.rootfs = std::move(rootfs);
  }
  core::HostPaths paths_;
  std::string command_path_;
  // Real statvfs and "ls" under the roots.
  DfCollector df_{core::Env(core::SystemClock(), core::SystemCommands(), paths_, command_path_)};
};

using DfPointsTest = HostRoot;

// A fake answers at once, but a sanitizer build among parallel tests may
// start its worker thread late: the passes wait for it rather than skip.
constexpr std::chrono::seconds kLoadedHost{30};

// Statistics by path; a path not listed fails.
StatFsFunc FakeStats(std::map<std::string, FsStat> stats, const std::shared_ptr<std::vector<std::string>>& asked) {
  // The table is moved into the function and `asked` is held by shared ownership, so both last as
  // long as a worker may still use them. The tests read `asked` after the pass has answered.
  return [stats = std::move(stats), asked](const std::string& path) -> core::Result<FsStat> {
    asked->push_back(path);
    auto it = stats.find(path);
    if (it == stats.end()) return core::Error("statfs " + path + ": input/output error");
    return it->second;
  };
}

// The path asked and the path reported differ. The stat call gets the unescaped mount point under
// the root, "/host/mnt/my disk", while the tags keep "/mnt/my\040disk" as the mount table has it.
// "/" under "/host" is asked as "/host", without a trailing slash.
TEST_F(DfPointsTest, MeasuresEachFilesystemUnderTheHostRoot) {
  SetRoots("/proc", "/host");
  auto asked = std::make_shared<std::vector<std::string>>();
  FsStatCaller stat(FakeStats({{"/host", Stat(1000, 250, 250, 4096, 200, 50)},
                               {"/host/mnt/my disk", Stat(100, 100, 100, 512, 10, 10)}},
                              asked),
                    kLoadedHost, 64, kLoadedHost);
  Mounts fs = {{"/dev/vda", "/", "ext4"}, {"/dev/vdb", "/broken", "ext4"}, {"/dev/vdc", "/mnt/my\\040disk", "xfs"}};
  auto uuid_calls = std::make_shared<int>(0);
  DiskUuidSource no_ids = [uuid_calls]() -> core::Task<DiskUuidTable> {
    ++*uuid_calls;
    co_return DiskUuidTable();
  };
  testing::LogCapture cap;
  std::vector<Point> got;
  testing::run_coro_test([&]() -> core::Task<void> { got = co_await DfPoints(paths_, fs, stat, false, no_ids); });
  // "/" has 750 used and 250 available, so 75 percent. The second disk has all 100 blocks
  // available, so 0 used and a capacity of 51200 bytes. "/broken" fails its call and adds no
  // points, but does not stop the mount after it.
  ExpectPoints(got,
               {{"vfs.fs.size", {"/"}, 75.0},
                {"vfs.fs.total", {"/"}, uint64_t{750} * 4096},
                {"vfs.fs.capacity", {"/"}, uint64_t{1000} * 4096},
                {"vfs.inode.usage", {"/"}, 75.0},
                {"vfs.fs.size", {"/mnt/my\\040disk"}, 0.0},
                {"vfs.fs.total", {"/mnt/my\\040disk"}, uint64_t{0}},
                {"vfs.fs.capacity", {"/mnt/my\\040disk"}, uint64_t{100} * 512},
                {"vfs.inode.usage", {"/mnt/my\\040disk"}, 0.0}},
               "plain");
  EXPECT_EQ(*asked, (std::vector<std::string>{"/host", "/host/broken", "/host/mnt/my disk"}));
  EXPECT_TRUE(cap.Contains(": statfs /host/broken: input/output error\n")) << cap.text();
  EXPECT_EQ(*uuid_calls, 0) << "plain products never list identifiers";
  // A mount that stays broken is logged when it breaks, not at every run.
  testing::run_coro_test([&]() -> core::Task<void> { got = co_await DfPoints(paths_, fs, stat, false, no_ids); });
  EXPECT_EQ(cap.text().find("statfs /host/broken"), cap.text().rfind("statfs /host/broken")) << cap.text();
}

// Each measured filesystem repeats the whole identifier table, so two of them with three
// identifiers give 2 * (4 + 3) = 14 points, 6 of them system.hw.diskuuid. The table is still read
// once per run, and not at all when no filesystem could be measured.
TEST_F(DfPointsTest, ExtendedProductsReadTheIdentifiersOncePerRun) {
  SetRoots("/proc", "/");
  auto asked = std::make_shared<std::vector<std::string>>();
  FsStatCaller stat(FakeStats({{"/", Stat(10, 5, 5, 512, 4, 2)}, {"/data", Stat(10, 5, 5, 512, 4, 2)}}, asked),
                    kLoadedHost, 64, kLoadedHost);
  auto uuid_calls = std::make_shared<int>(0);
  DiskUuidSource ids = [uuid_calls]() -> core::Task<DiskUuidTable> {
    ++*uuid_calls;
    DiskUuidTable t;
    t["id-a"] = "vda";
    t["id-b"] = "vdb";
    t["id-c"] = "vdc";
    co_return t;
  };
  struct Case {
    std::string name;
    Mounts fs;
    // Expected counts: all points, then those that carry an identifier; `reads` is how often the
    // source may be asked.
    size_t points, diskuuid;
    int reads;
  } cases[] = {
      {"two filesystems, three identifiers", {{"/dev/vda", "/", "ext4"}, {"/dev/vdb", "/data", "ext4"}}, 14, 6, 1},
      {"no filesystem measured", {{"/dev/vdc", "/gone", "ext4"}}, 0, 0, 0},
  };
  testing::LogCapture cap;
  for (const auto& c : cases) {
    *uuid_calls = 0;
    std::vector<Point> got;
    testing::run_coro_test([&]() -> core::Task<void> { got = co_await DfPoints(paths_, c.fs, stat, true, ids); });
    EXPECT_EQ(got.size(), c.points) << c.name;
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Point& p) { return p.Metric == "system.hw.diskuuid"; }),
              static_cast<std::ptrdiff_t>(c.diskuuid))
        << c.name;
    EXPECT_EQ(*uuid_calls, c.reads) << c.name;
  }
}

// A mount that does not answer costs the run one deadline; the mounts after
// it are measured in the same run, and the next run skips it at once.
TEST_F(DfPointsTest, HungMountDoesNotHoldUpTheOthers) {
  SetRoots("/proc", "/");
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The deadline of 300 ms is below the default pass wait, so it also limits how long the first
  // run waits for "/nfs".
  FsStatCaller stat(
      [released, calls](const std::string& path) -> core::Result<FsStat> {
        if (path == "/nfs") {
          ++*calls;
          released.wait();
        }
        return Stat(10, 5, 5, 512, 4, 2);
      },
      std::chrono::milliseconds(300));
  // The blocking mount comes first, so the points of "/" show that the ones behind it are still
  // reached.
  Mounts fs = {{"srv:/export", "/nfs", "nfs4"}, {"/dev/vda", "/", "ext4"}};
  DiskUuidSource none = []() -> core::Task<DiskUuidTable> { co_return DiskUuidTable(); };
  testing::LogCapture cap;
  testing::run_coro_test([&]() -> core::Task<void> {
    for (int run = 0; run < 2; ++run) {
      std::vector<Point> got = co_await DfPoints(paths_, fs, stat, false, none);
      EXPECT_EQ(got.size(), 4u) << "run " << run;
      // EXPECT does not stop the test, so the index needs its own guard; ASSERT is no option
      // inside a coroutine because it expands to a plain return.
      if (!got.empty()) {
        EXPECT_EQ(got[0].Tags, std::vector<std::string>{"/"});
      }
    }
    // The second run found the first call still out and did not start another.
    EXPECT_EQ(calls->load(), 1);
    release->set_value();
    while (stat.Pending("/nfs")) co_await core::SleepFor(std::chrono::milliseconds(2));
    std::vector<Point> back = co_await DfPoints(paths_, fs, stat, false, none);
    // Both mounts answer now, four points each.
    EXPECT_EQ(back.size(), 8u);
  });
  // The leading colon matters: the caller's own line about a hung mount reads "[E] statfs ..." and
  // does not match, while a failure logged by the collector has a colon before "statfs".
  EXPECT_FALSE(cap.Contains(": statfs /nfs: ")) << "a hung mount is not logged as a failure each run";
}

using DfMetricsTest = HostRoot;

// No proc/mounts is written into the tree, so reading it must fail. The run with the switch off
// comes first: had it tried to read, the log would hold the open error twice and the first and
// last positions would differ.
TEST_F(DfMetricsTest, SwitchAndUnreadableMounts) {
  SetRoots(tree_.Path("proc"), tree_.root());
  testing::LogCapture cap;
  std::vector<Point> off, unreadable;
  testing::run_coro_test([&]() -> core::Task<void> {
    config::G.Collector["df"] = false;
    off = co_await df_.Metrics();
    config::G.Collector["df"] = true;
    unreadable = co_await df_.Metrics();
  });
  EXPECT_TRUE(off.empty());
  EXPECT_TRUE(unreadable.empty());
  EXPECT_EQ(cap.text().find("proc/mounts"), cap.text().rfind("proc/mounts")) << "only the enabled run reads";
  EXPECT_TRUE(cap.Contains(": open " + tree_.Path("proc/mounts") + ": no such file or directory\n")) << cap.text();
}

// A container host lists thousands of volume mounts: past the common 1 MiB
// cap of /proc files the real filesystems are still measured; past the
// mount list's own cap the run is logged and sends nothing.
TEST_F(DfMetricsTest, ContainerHostMountList) {
  std::string mounts = "/dev/vda / ext4 rw 0 0\n";
  // Grows the table past twice the common cap with tmpfs lines, which are filtered by type, so "/"
  // is the one filesystem left to measure.
  for (int i = 0; mounts.size() <= 2 * core::ProcFile::kMaxSize; ++i) {
    mounts +=
        "tmpfs /var/lib/kubelet/pods/" + std::to_string(i) + "/volumes/kubernetes.io~projected/token tmpfs rw 0 0\n";
  }
  tree_.Write("proc/mounts", mounts);
  SetRoots(tree_.Path("proc"), tree_.root());
  config::G.Collector["df"] = true;
  // A prefix of a plain product. Extended ones add points whose first tag is a device, which would
  // end up among the mount points collected below.
  config::G.ProductPrefx = "qrtnox--";
  std::vector<Point> got;
  testing::run_coro_test([&]() -> core::Task<void> { got = co_await df_.Metrics(); });
  std::set<std::string> measured;
  for (const auto& p : got) measured.insert(p.Tags[0]);
  EXPECT_EQ(measured, (std::set<std::string>{"/"}));

  // Extending a file with truncate fills it with zero bytes, so one byte past the limit is reached
  // without writing that much data. The size alone must make the run give up, although the valid
  // lines are still at the start.
  ASSERT_EQ(::truncate(tree_.Path("proc/mounts").c_str(), static_cast<off_t>(kMaxMountsSize) + 1), 0);
  testing::LogCapture cap;
  testing::run_coro_test([&]() -> core::Task<void> { got = co_await df_.Metrics(); });
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(cap.Contains("file larger than " + std::to_string(kMaxMountsSize) + " bytes")) << cap.text();
}

// The whole collector on a host tree: /proc/mounts, real statvfs under the
// host root, and for an extended product the identifiers listed by "ls" in
// /dev/disk/by-id of a root whose name needs shell quoting.
TEST_F(DfMetricsTest, HostTree) {
  const std::string root = tree_.MakeDir("it's root");
  tree_.MakeDir("it's root/data");
  // Of the four lines tmpfs is filtered out, "/" and "/data" exist under the root, and "/absent"
  // was not created, so its call must fail with a logged error and no points.
  tree_.Write("proc/mounts",
              "/dev/vda / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n/dev/vdb /data ext4 rw 0 0\n"
              "/dev/vdc /absent ext4 rw 0 0\n");
  const std::string by_id = tree_.MakeDir("it's root/dev/disk/by-id");
  // Three identifiers should remain: the partition is skipped and "wwn-0x5000" has 10 characters,
  // too few for an identifier.
  const std::map<std::string, std::string> links = {
      {"virtio-0123456789abcdefghij", "../../vda"},
      {"virtio-0123456789abcdefghij-part1", "../../vda1"},
      {"ata-QEMU_HARDDISK_QM00001", "../../sda"},
      {"nvme-eui.0025388b71b2c3d4", "../../nvme0n1"},
      {"wwn-0x5000", "../../sdb"},
  };
  // The targets do not exist in the tree and the links dangle; that is enough because only the
  // text of each link is needed.
  for (const auto& [name, target] : links)
    ASSERT_EQ(::symlink(target.c_str(), std::string(by_id).append("/").append(name).c_str()), 0);
  SetRoots(tree_.Path("proc"), root);
  config::G.Collector["df"] = true;

  // Asked directly as the reference for "/". Only the capacity is compared, since used and free
  // space on a live filesystem can change between the two calls.
  struct statvfs want {};
  ASSERT_EQ(::statvfs(root.c_str(), &want), 0);
  struct Case {
    std::string prefix;
    // Two measured mounts with four points each for the plain product; the extended one adds three
    // identifiers to each mount.
    size_t points;
  } cases[] = {{"qrtnox--", 8}, {"lum", size_t{2} * (4 + 3)}};
  testing::LogCapture cap;
  for (const auto& c : cases) {
    config::G.ProductPrefx = c.prefix;
    std::vector<Point> got;
    testing::run_coro_test([&]() -> core::Task<void> { got = co_await df_.Metrics(); });
    ASSERT_EQ(got.size(), c.points) << c.prefix;
    std::set<std::string> mounts;
    // The identifiers are repeated for each mount; the map folds the six points into three pairs.
    std::map<std::string, std::string> ids;  // identifier -> device
    for (const auto& p : got) {
      // The first tag is a device on these points and a mount point on the others, so they must be
      // sorted apart before the mounts are compared.
      if (p.Metric == "system.hw.diskuuid") {
        ids[p.Tags[1]] = p.Tags[0];
      } else {
        mounts.insert(p.Tags[0]);
      }
      if (p.Metric == "vfs.fs.capacity" && p.Tags[0] == "/") {
        EXPECT_EQ(std::get<uint64_t>(p.Value), uint64_t{want.f_blocks} * want.f_frsize) << c.prefix;
      }
    }
    EXPECT_EQ(mounts, (std::set<std::string>{"/", "/data"})) << c.prefix;
    if (c.prefix == "lum") {
      EXPECT_EQ(ids,
                (std::map<std::string, std::string>{
                    {"0123456789abcdefgh", "vda"}, {"ata-QEMU_HARDDISK_", "sda"}, {"nvme-eui.0025388b7", "nvme0n1"}}));
    }
  }
  EXPECT_TRUE(cap.Contains(": statfs " + root + "/absent: no such file or directory\n")) << cap.text();
}

}  // namespace
}  // namespace vigil::collect
