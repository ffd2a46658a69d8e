/*
 * Finds disks whose requests stay in flight while none completes, and reports each stall once.
 * WatchInflight drives it with two tickers: one refreshes the device list, the other reads the
 * files into the watch table and then asks it for events. The order matters, since IOEvent
 * compares the two latest samples and counts one check per call. A device that cannot be read
 * leaves the table and returns with an empty record at a later discovery.
 */
#include "collect/io_inflight.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "core/channel.h"
#include "core/text.h"
#include "core/ticker.h"
#include "events/sink.h"
#include "events/sys_event.h"

namespace vigil::collect {
namespace {

constexpr std::chrono::seconds kCheckPeriod{5};
constexpr std::chrono::seconds kDiscoveryPeriod{300};
constexpr int64_t kStalledChecks = 3;
constexpr char kEventName[] = "IOInflightError";

// Counts one check of one direction; true when it is the stall's third.
bool Stalled(uint64_t in_flight, uint64_t completed, uint64_t previously_completed, int64_t& stalls) {
  // Equality, not >=, makes a stall report once: the count goes 1, 2, 3 (event), 4, 5 and stays
  // silent until a check without stall resets it.
  if (in_flight != 0 && completed == previously_completed) return ++stalls == kStalledChecks;
  stalls = 0;
  return false;
}

// The event is taken by value so that this coroutine's frame owns it while Send is suspended.
core::Task<void> SendToCounterChan(wire::SysEvent ev) {
  co_await events::QueueSink().Send(events::QueueId::kCounter, std::move(ev));
}

}  // namespace

core::Result<BlockStat> ParseBlockStat(std::string_view text) {
  std::string_view f[5];
  for (auto& w : f) w = core::NextWord(text);
  BlockStat s;
  // Words past the end of the text come back empty, so testing the fifth one covers all shorter
  // inputs.
  if (f[4].empty()) return core::Error("stat: fewer than 5 fields");
  if (!core::ParseUint64(f[0], s.ReadIOs))
    return core::Error("stat: reads completed \"" + std::string(f[0]) + "\" is no number");
  if (!core::ParseUint64(f[4], s.WriteIOs)) {
    return core::Error("stat: writes completed \"" + std::string(f[4]) + "\" is no number");
  }
  return s;
}

core::Result<InflightSample> parseSysBlockDeviceInflight(std::string_view text) {
  std::string_view rest = core::TrimSpace(text);
  std::string_view reads = core::NextWord(rest);
  std::string_view writes = core::NextWord(rest);
  InflightSample s;
  // A third word is refused, so "1 2 3" fails. With "5" alone `writes` is empty, which is no
  // number either.
  if (!core::NextWord(rest).empty() || !core::ParseUint64(reads, s.Reads) || !core::ParseUint64(writes, s.Writes)) {
    return core::Error("inflight: \"" + std::string(core::TrimSpace(text)) + "\" is not two counts");
  }
  return s;
}

wire::SysEvent InflightEvent(const std::string& op, const std::string& dev) {
  wire::SysEvent e;
  e.EventName = kEventName;
  e.Content = std::string(kEventName) + ",op:" + op + ",dev:" + dev;
  e.Tags.push_back("op=" + op);
  e.Tags.push_back("dev=" + dev);
  return e;
}

void InflightWatch::Update(const std::vector<std::string>& devices) {
  std::map<std::string, Record> next;
  for (const auto& dev : devices) {
    auto it = records_.find(dev);
    if (it != records_.end()) {
      // Moving the map node keeps the samples and stall counts. If a name is listed twice, the
      // second pass finds no old record and try_emplace leaves the moved one alone.
      next.insert(records_.extract(it));
    } else {
      next.try_emplace(dev);
    }
  }
  records_ = std::move(next);
}

void InflightWatch::Add(const std::string& dev, InflightSample inflight, BlockStat stat) {
  auto it = records_.find(dev);
  // A device that is not watched is ignored; only Update creates records.
  if (it == records_.end()) return;
  Record& r = it->second;
  // After the first Add the previous sample is still empty, which makes IOEvent skip the record
  // until the second.
  r.prev_inflight = std::exchange(r.inflight, inflight);
  r.prev_stat = std::exchange(r.stat, stat);
}

void InflightWatch::DelMap(const std::string& dev) { records_.erase(dev); }

std::vector<std::string> InflightWatch::Keys() const {
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& [dev, r] : records_) out.push_back(dev);
  return out;
}

std::vector<wire::SysEvent> InflightWatch::IOEvent() {
  std::vector<wire::SysEvent> out;
  for (auto& [dev, r] : records_) {
    if (!r.stat || !r.prev_stat || !r.inflight || !r.prev_inflight) continue;
    // Stalled also updates the count, so both directions must be evaluated at every check,
    // whatever the other one returns.
    if (Stalled(r.inflight->Reads, r.stat->ReadIOs, r.prev_stat->ReadIOs, r.read_stalls)) {
      out.push_back(InflightEvent("read", dev));
    }
    if (Stalled(r.inflight->Writes, r.stat->WriteIOs, r.prev_stat->WriteIOs, r.write_stalls)) {
      out.push_back(InflightEvent("write", dev));
    }
  }
  return out;
}

// The parts are joined without a separator: "/host" and "/sys/block" give "/host/sys/block".
std::string BlockRoot(const core::HostPaths& paths) { return config::G.SysPrefix + paths.Sys("block"); }

InflightDetector::InflightDetector(std::string block_root) : root_(std::move(block_root)) {}

void InflightDetector::PrepareBlocks() {
  std::vector<std::string> devices;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("vd")) devices.push_back(std::move(name));
  }
  // An error in the middle of the listing discards the names found so far as well, so no partial
  // list is used.
  if (ec) devices.clear();
  watch_.Update(devices);
  DropFilesOfUnwatched();
}

void InflightDetector::PrepareBlockData() {
  // Keys returns a copy, which lets GetBlockData erase records during the loop.
  for (const std::string& dev : watch_.Keys()) GetBlockData(dev);
  DropFilesOfUnwatched();
}

void InflightDetector::GetBlockData(const std::string& dev) {
  // An existing entry is reused, so the read mode is set only when the entry is new.
  auto [it, added] = files_.try_emplace(dev);
  Files& f = it->second;
  if (added) {
    f.stat.SetSingleRead(true);
    f.inflight.SetSingleRead(true);
  }
  f.stat.SetPath(root_ + "/" + dev + "/stat");
  f.inflight.SetPath(root_ + "/" + dev + "/inflight");
  core::Result<BlockStat> stat;
  core::Result<InflightSample> inflight;
  if (auto text = f.stat.Read(); text.err) {
    stat = text.err;
  } else {
    stat = ParseBlockStat(text.value);
  }
  // The inflight file is read only after a good stat, since one failure is enough to drop the
  // device.
  if (!stat.err) {
    if (auto text = f.inflight.Read(); text.err) {
      inflight = text.err;
    } else {
      inflight = parseSysBlockDeviceInflight(text.value);
    }
  }
  if (stat.err || inflight.err) {
    // Dropping the record also guarantees that each one left has received a fresh sample when
    // IOEvent runs; a stale one would be compared twice.
    watch_.DelMap(dev);
    return;
  }
  watch_.Add(dev, inflight.value, stat.value);
}

void InflightDetector::DropFilesOfUnwatched() {
  std::vector<std::string> keys = watch_.Keys();  // sorted, as files_ is
  std::erase_if(files_, [&keys](const auto& kv) { return !std::binary_search(keys.begin(), keys.end(), kv.first); });
}

core::Task<void> WatchInflight(InflightDetector& detector, InflightEventSink sink) {
  // Done before the first tick so that the first check already has devices to read.
  detector.PrepareBlocks();
  core::Ticker discovery(kDiscoveryPeriod);
  core::Ticker check(kCheckPeriod);
  for (;;) {
    auto [rescan, checked] = co_await core::Select(discovery.channel(), check.channel());
    // When both tickers are due in one pass, the rescan goes first and a new disk is sampled in
    // the same check.
    if (rescan) detector.PrepareBlocks();
    if (!checked) continue;
    detector.PrepareBlockData();
    std::vector<wire::SysEvent> found = detector.IOEvent();
    // The events are in a local vector, so a sink that waits does not hold up an iteration over
    // the watch table.
    for (wire::SysEvent& ev : found) co_await sink(std::move(ev));
  }
}

core::Task<void> RunIORInflightEvent(core::Env env) {
  if (config::G.ProductPrefx != config::kLumPrefix) co_return;
  const std::string name = kEventName;
  core::Spawn("summary " + name, events::PushCounterLog(name, 60, 0));
  // WatchInflight keeps a reference to the detector, which lives in this coroutine's frame for as
  // long as the loop runs.
  InflightDetector detector(BlockRoot(env.paths()));
  InflightEventSink sink = SendToCounterChan;
  co_await WatchInflight(detector, sink);
}

}  // namespace vigil::collect
