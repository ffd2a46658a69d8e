#pragma once
// Size, use and inode use of the mounted local filesystems ("Df" group), and
// for the extended products the table from disk identifiers
// (/dev/disk/by-id) to device names.
//
// The mount list comes from /proc/mounts; each filesystem is measured with
// statvfs(2) through an FsStatCaller, so a hung network mount costs one
// deadline once and is skipped afterwards instead of stalling the scheduler.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/df_stat.h"
#include "collect/point.h"
#include "core/env.h"
#include "core/proc_file.h"
#include "core/scheduler.h"

namespace vigil::collect {

// Largest /proc/mounts read (16 MiB): a node running thousands of
// containers lists a line for each of their volumes. A longer file gives no
// Df points for that run, logged.
inline constexpr size_t kMaxMountsSize = size_t{16} << 20;

// One line of /proc/mounts that is measured.
struct MountEntry {
  std::string Device;      // field 1
  std::string MountPoint;  // field 2, as the kernel writes it (octal escapes kept)
  std::string FsType;      // field 3

  bool operator==(const MountEntry&) const = default;
};

// The filesystems to measure, in file order. Left out: the pseudo devices
// "none", "nodev", "proc", "hugetlbfs", "mqueue"; the types "cgroup",
// "debugfs", "devpts", "devtmpfs", "iso9660", "rpc_pipefs", "rootfs",
// "overlay", "tmpfs", "squashfs", "nsfs" and "fuse*"; mount points under
// "/sys", "/net", "/misc", "/proc", "/lib" (plain prefixes); lines of fewer
// than three fields. A device under "/dev" is listed once, at its first line,
// with the shortest of its mount points; other devices once per line.
std::vector<MountEntry> ListFilesystems(std::string_view mounts);

// A mount-point field of /proc/mounts as a path: "\ooo" octal escapes (the
// kernel writes blank, tab, line feed and backslash so) decoded.
std::string UnescapeMountPoint(std::string_view field);

// The metrics' arithmetic on one statvfs result.
struct FsUsage {
  uint64_t TotalBytes = 0;  // blocks x fragment size
  uint64_t UsedBytes = 0;   // (blocks - free) x fragment size
  uint64_t AvailBytes = 0;  // available x fragment size
  double UsedPercent = 0;   // (blocks - free) x 100 / (blocks - free + available)
  double FreePercent = 0;   // 100 - UsedPercent
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;  // total - free
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;  // used x 100 / total

  bool operator==(const FsUsage&) const = default;
};

// Both percentages are 0 for a filesystem without blocks, and whenever the
// used + available count is 0 (nothing to divide by); the inode counts are 0
// when the free count is all ones (no fixed inode count). Byte figures stop
// at the 64-bit limit and differences at 0, so inconsistent figures never
// wrap.
FsUsage ComputeUsage(const FsStat& s);

// Disk identifier -> device name ("sda", "vda", "nvme0n1").
using DiskUuidTable = std::map<std::string, std::string>;

// Reads a link by its /dev/disk/by-id entry name; nothing when it cannot.
using LinkReader = std::function<std::optional<std::string>(const std::string& entry)>;

// The table from a listing of /dev/disk/by-id (one name per line). Entries of
// 17 characters or fewer, names holding "/", links that cannot be read or are
// empty are skipped. A "virtio-" prefix is dropped; a name then shorter than
// 19 characters is the identifier as it is; a longer one is cut to its first
// 18 characters unless "part" occurs from its 19th character on (a
// partition: skipped). The device is the last element of the link target; a
// later entry with the same identifier wins.
DiskUuidTable ParseDiskUuids(std::string_view listing, const LinkReader& read_link);

// Runs "ls -a" on /dev/disk/by-id/ (under the host root) and reads the links.
core::Task<DiskUuidTable> GetDiskUuid(core::Env env);

// The points of one filesystem, tagged with its mount point: "vfs.fs.size"
// (100 - free percent; extended products add the tag "pused"), for extended
// products then one "system.hw.diskuuid" (device, identifier; integer 1) per
// entry of `uuids`, then "vfs.fs.total" (used bytes), "vfs.fs.capacity"
// (total bytes) and "vfs.inode.usage" (inode used percent).
void AppendFsPoints(std::vector<Point>& out, const std::string& mount_point, const FsUsage& u, bool extended,
                    const DiskUuidTable& uuids);

// Where the identifier table comes from (GetDiskUuid outside tests).
using DiskUuidSource = std::function<core::Task<DiskUuidTable>()>;

// The points of the filesystems, in order, each measured through `stat` at
// its mount point under the host root. A failed call is logged and skips its
// filesystem; a hung one is skipped (FsStatCaller logs it). The identifier
// table is read once per run, when a first filesystem of an extended product
// is reported.
core::Task<std::vector<Point>> DfPoints(core::HostPaths paths, std::vector<MountEntry> filesystems, FsStatCaller& stat,
                                        bool extended, DiskUuidSource uuids);

// The "Df" collector (key "df"): DfPoints of /proc/mounts for the
// configured product; empty when "df" is off or /proc/mounts cannot be read
// (the error is logged). Owns the statvfs workers.
class DfCollector {
 public:
  explicit DfCollector(core::Env env) : env_(env) {}
  core::Task<std::vector<Point>> Metrics();

 private:
  core::Env env_;
  core::ProcFile mounts_{{}, kMaxMountsSize};
  FsStatCaller stat_{StatVfs};
};

}  // namespace vigil::collect
