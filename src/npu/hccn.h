#pragma once
// The network side of one NPU chip, read from Huawei's hccn_tool: bandwidth,
// RoCE/MAC counters, link-up count and link speed.
//
// The parsers take the tool's output as text and return values plus the
// error lines to log; they accept any bytes. The runner, a task on the
// scheduler, checks the tool's path (under "rootfs"; no symbolic links) on
// the offload pool and starts it without a shell, with a deadline and an
// output cap; a tool that fails, hangs or prints nonsense leaves the
// affected values at 0.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/scheduler.h"

namespace vigil::npu {

// The 19 counters of "-stat" that become points.
struct StatInfo {
  double MacRxPauseNum = 0, MacTxPauseNum = 0, MacRxPfcPktNum = 0, MacTxPfcPktNum = 0, MacRxBadPktNum = 0,
         MacTxBadPktNum = 0, RoceRxAllPktNum = 0, RoceTxAllPktNum = 0, RoceRxErrPktNum = 0, RoceTxErrPktNum = 0,
         RoceRxCnpPktNum = 0, RoceTxCnpPktNum = 0, RoceNewPktRtyNum = 0, MacTxBadOctNum = 0, MacRxBadOctNum = 0,
         RoceUnexpectedAckNum = 0, RoceOutOfOrderNum = 0, RoceVerificationErrNum = 0, RoceQpStatusErrNum = 0;
  bool operator==(const StatInfo&) const = default;
};

struct BandwidthInfo {
  double TxValue = 0, RxValue = 0;
  bool operator==(const BandwidthInfo&) const = default;
};
struct LinkStatInfo {
  double LinkUPNum = 0;
};
struct LinkSpeedInfo {
  double Speed = 0;
};

// What the four tool runs of one chip gave; a failed run leaves its part 0.
struct NpuNetInfo {
  npu::LinkSpeedInfo LinkSpeedInfo;
  npu::LinkStatInfo LinkStatInfo;
  npu::StatInfo StatInfo;
  npu::BandwidthInfo BandwidthInfo;
};

// ---- Parsers: output text in, values and error lines out ----

template <class T>
struct Parsed {
  T value{};
  std::vector<std::string> errors;  // error-level lines, in order
};

// "-bandwidth": lines of four blank-separated words whose third is the value,
// "TX:" or "RX:" telling which; a later line wins.
Parsed<BandwidthInfo> ParseInterfaceTraffic(std::string_view out);
// "-stat": "name:value" lines (exactly one colon, no blanks allowed around
// the value); a later duplicate wins.
Parsed<std::map<std::string, int64_t>> ParseStatInfo(std::string_view out);
// "-link_stat": the sixth white-space field of the first "link up count" line
// when it has exactly six; else 0.
Parsed<int64_t> ParseLinkUpNum(std::string_view out);
// "-speed": "Speed: 100000 Mb/s" (three words) or "Speed:100000 Mb/s"; else 0.
Parsed<int64_t> ParseLinkSpeed(std::string_view out);

// The 19 counters from the "-stat" table; a missing name gives 0.
StatInfo getMainStatInfo(const std::map<std::string, int64_t>& table);

// ---- Running the tool ----

// How the tool runs (a part of the NPU collector's settings).
struct HccnSettings {
  std::string tool = "/usr/local/Ascend/driver/tools/hccn_tool";            // under "rootfs"
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);  // per run
  size_t maxOutput = 1u << 20;  // per stream; more ends the run as a failure
};

// Runs the tool (under the Env's root) with `args`; its standard output, or why there is none (the
// path check, a start failure, the deadline, the cap, a non-zero exit).
core::Task<core::Result<std::string>> hccnToolGetInfo(core::Env env, std::vector<std::string> args, HccnSettings s);

// The readers of chip `phyId`; each logs its own failures.
core::Task<core::Result<BandwidthInfo>> GetNPUInterfaceTraffic(core::Env env, int phyId, HccnSettings s);
core::Task<core::Result<std::map<std::string, int64_t>>> GetNPUStatInfo(core::Env env, int phyId, HccnSettings s);
core::Task<int64_t> GetNPULinkUpNum(core::Env env, int phyId, HccnSettings s);
core::Task<int64_t> GetNPULinkSpeed(core::Env env, int phyId, HccnSettings s);

// The four runs in order.
core::Task<NpuNetInfo> networkPackInfo(core::Env env, int phyId, HccnSettings s);

}  // namespace vigil::npu
