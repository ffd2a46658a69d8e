/*
 * Turns the text of /proc/mounts into points about size and inode use. DfCollector::Metrics reads
 * the file, ListFilesystems picks the entries, and DfPoints has them measured together before
 * ComputeUsage and AppendFsPoints handle the good answers in file order. For extended products the
 * disk identifier table is fetched at most once a run, by listing a directory and reading its
 * links. Parsing and arithmetic sit in plain functions; only GetDiskUuid, DfPoints and Metrics are
 * coroutines.
 */
#include "collect/df.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "config/config.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/proc_file.h"
#include "core/text.h"

namespace vigil::collect {
namespace {

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

constexpr std::string_view kPseudoDevices[] = {"none", "nodev", "proc", "hugetlbfs", "mqueue"};
constexpr std::string_view kPseudoTypes[] = {"cgroup",     "debugfs", "devpts",  "devtmpfs", "iso9660",
                                             "rpc_pipefs", "rootfs",  "overlay", "tmpfs",    "squashfs"};
// Compared as plain text, not by path element, so "/lib" also matches "/lib64" and "/net" matches
// "/network".
constexpr std::string_view kSystemMountPrefixes[] = {"/sys", "/net", "/misc", "/proc", "/lib"};

template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&set)[N]) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

template <size_t N>
bool StartsWithOneOf(std::string_view s, const std::string_view (&set)[N]) {
  for (std::string_view x : set) {
    if (s.starts_with(x)) return true;
  }
  return false;
}

bool Skipped(std::string_view device, std::string_view mount_point, std::string_view type) {
  return OneOf(device, kPseudoDevices) || OneOf(type, kPseudoTypes) || type.starts_with("fuse") ||
         StartsWithOneOf(mount_point, kSystemMountPrefixes);
}

uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Stops at the largest value: 2^60 blocks of 4096 bytes would wrap to 0, and give all ones
// instead.
uint64_t Times(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kAllOnes : r;
}

// The last element of a link target ("../../vda" -> "vda").
std::string LastElement(std::string_view target) {
  while (target.size() > 1 && target.back() == '/') target.remove_suffix(1);
  size_t slash = target.rfind('/');
  if (slash == std::string_view::npos || target.size() == 1) return std::string(target);
  return std::string(target.substr(slash + 1));
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::vector<MountEntry> ListFilesystems(std::string_view mounts) {
  std::vector<MountEntry> out;
  // The keys are views into the caller's text, which remove_prefix only narrows, so they stay
  // valid for the whole loop.
  std::unordered_map<std::string_view, size_t> dev_index;  // "/dev..." device (in `mounts`) -> its entry
  while (!mounts.empty()) {
    size_t nl = mounts.find('\n');
    std::string_view rest = mounts.substr(0, nl);
    // The last line may lack a line feed; npos + 1 is 0, which would remove nothing and loop
    // forever.
    mounts.remove_prefix(nl == std::string_view::npos ? mounts.size() : nl + 1);

    std::string_view device = core::NextWord(rest);
    std::string_view mount_point = core::NextWord(rest);
    std::string_view type = core::NextWord(rest);
    if (type.empty() || Skipped(device, mount_point, type)) continue;
    if (device.starts_with("/dev")) {
      auto [it, added] = dev_index.try_emplace(device, out.size());
      if (!added) {
        MountEntry& seen = out[it->second];
        // A tie keeps the earlier mount point. /dev/vda1 at "/data/a" and then at "/data" is
        // listed at "/data", in its first position.
        if (mount_point.size() < seen.MountPoint.size()) seen.MountPoint.assign(mount_point);
        continue;
      }
    }
    out.push_back({std::string(device), std::string(mount_point), std::string(type)});
  }
  // Erasing moves later entries down, so it has to wait until the indexes in dev_index are no
  // longer used.
  std::erase_if(out, [](const MountEntry& m) { return m.FsType == "nsfs"; });
  return out;
}

std::string UnescapeMountPoint(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) &&
        IsOctal(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. "\777" gives 511, more than a byte holds,
      // and is copied as it stands.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// With 1000 blocks, 400 free and 350 available, 600 are used and the percentage is 600 * 100 /
// 950, about 63.2. The 50 blocks that are free but not available count in TotalBytes, not in the
// divisor.
FsUsage ComputeUsage(const FsStat& s) {
  FsUsage u;
  const uint64_t used_blocks = Minus(s.Blocks, s.BlocksFree);
  u.TotalBytes = Times(s.Blocks, s.FragmentSize);
  u.UsedBytes = Times(used_blocks, s.FragmentSize);
  u.AvailBytes = Times(s.BlocksAvail, s.FragmentSize);
  // Figures as doubles: the 64-bit sums and products could wrap.
  const double counted = static_cast<double>(used_blocks) + static_cast<double>(s.BlocksAvail);
  if (s.Blocks != 0 && counted > 0) {
    u.UsedPercent = static_cast<double>(used_blocks) * 100 / counted;
    u.FreePercent = 100 - u.UsedPercent;
  }
  u.InodesTotal = s.Files;
  // Without a fixed inode count, used and free both stay 0, and so does the percentage below.
  if (s.FilesFree != kAllOnes) {
    u.InodesFree = s.FilesFree;
    u.InodesUsed = Minus(s.Files, s.FilesFree);
  }
  if (s.Files != 0) u.InodesUsedPercent = static_cast<double>(u.InodesUsed) * 100 / static_cast<double>(s.Files);
  return u;
}

DiskUuidTable ParseDiskUuids(std::string_view listing, const LinkReader& read_link) {
  DiskUuidTable table;
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view entry = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);

    // A name never holds "/": such a line is not an entry of the directory.
    if (entry.size() <= 17 || entry.find('/') != std::string_view::npos) continue;
    std::optional<std::string> target = read_link(std::string(entry));
    if (!target || target->empty()) continue;
    std::string_view id = entry;
    if (id.starts_with("virtio-")) id.remove_prefix(7);
    if (id.size() < 19) {
      table[std::string(id)] = LastElement(*target);
    } else if (id.substr(18).find("part") == std::string_view::npos) {
      // A 20-character identifier keeps its first 18. With "-part1" after the 18th character, the
      // entry is a partition and is left out.
      table[std::string(id.substr(0, 18))] = LastElement(*target);
    }
  }
  return table;
}

core::Task<DiskUuidTable> GetDiskUuid(core::Env env) {
  const std::string dir = env.paths().Root("/dev/disk/by-id/");
  const std::string cmd = "ls -a " + core::ShellQuote(dir);
  std::string listing = co_await core::GetCmdOutput(env, cmd);
  // Holding dir by reference works because ParseDiskUuids calls the reader before this coroutine
  // ends and keeps no copy.
  LinkReader reader = [&dir](const std::string& entry) -> std::optional<std::string> {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(dir + entry, ec);
    if (ec) return std::nullopt;
    return target.string();
  };
  co_return ParseDiskUuids(listing, reader);
}

void AppendFsPoints(std::vector<Point>& out, const std::string& mount_point, const FsUsage& u, bool extended,
                    const DiskUuidTable& uuids) {
  if (extended) {
    out.push_back(MakePoint("vfs.fs.size", {mount_point, "pused"}, 100 - u.FreePercent));
    // The table describes the host, not this mount, so its points repeat for each filesystem
    // reported.
    for (const auto& [id, device] : uuids) out.push_back(MakePoint("system.hw.diskuuid", {device, id}, int64_t{1}));
  } else {
    out.push_back(MakePoint("vfs.fs.size", {mount_point}, 100 - u.FreePercent));
  }
  out.push_back(MakePoint("vfs.fs.total", {mount_point}, u.UsedBytes));
  out.push_back(MakePoint("vfs.fs.capacity", {mount_point}, u.TotalBytes));
  out.push_back(MakePoint("vfs.inode.usage", {mount_point}, u.InodesUsedPercent));
}

core::Task<std::vector<Point>> DfPoints(core::HostPaths host, std::vector<MountEntry> filesystems, FsStatCaller& stat,
                                        bool extended, DiskUuidSource uuids) {
  std::vector<Point> out;
  std::optional<DiskUuidTable> table;
  const DiskUuidTable none;
  std::vector<std::string> paths;
  paths.reserve(filesystems.size());
  // Only the path for the call is decoded; the tag on the points keeps the escapes as the kernel
  // wrote them.
  for (const MountEntry& fs : filesystems) paths.push_back(host.Root(UnescapeMountPoint(fs.MountPoint)));
  // All at once: a hung mount holds only its own answer back.
  std::vector<FsStatCaller::Answer> answers = co_await stat.StatAll(std::move(paths));
  for (size_t i = 0; i < filesystems.size(); ++i) {
    const MountEntry& fs = filesystems[i];
    FsStatCaller::Answer& answer = answers[i];
    if (answer.outcome == FsStatCaller::Outcome::kFailed) {
      // newly_failed is set when the error text differs from the one remembered for this path, so
      // a mount that stays broken is not logged on each run.
      if (answer.newly_failed) log::Logln(answer.err);
      continue;
    }
    if (answer.outcome != FsStatCaller::Outcome::kOk) continue;
    // Fetched only once some filesystem has answered; later ones reuse the table, even when it is
    // empty.
    if (extended && !table) table = co_await uuids();
    AppendFsPoints(out, fs.MountPoint, ComputeUsage(answer.stat), extended, table ? *table : none);
  }
  co_return out;
}

core::Task<std::vector<Point>> DfCollector::Metrics() {
  if (!config::G.CollectorOn("df")) co_return std::vector<Point>();
  mounts_.SetPath(env_.paths().Proc("mounts"));
  auto text = mounts_.Read();
  if (text.err) {
    log::Logln(text.err);
    co_return std::vector<Point>();
  }
  // Copied out before the first wait: the file's buffer is reused by the next read.
  std::vector<MountEntry> filesystems = ListFilesystems(text.value);
  DiskUuidSource source = [env = env_] { return GetDiskUuid(env); };
  // stat_ goes by reference, so the collector must outlive this task; its record of hung paths
  // also carries over from run to run.
  co_return co_await DfPoints(env_.paths(), std::move(filesystems), stat_,
                              config::IsExtendedProduct(config::G.ProductPrefx), std::move(source));
}

}  // namespace vigil::collect
