#pragma once
// The NPU collector and NPU fault events: brings the device manager up once,
// registers the fault handler and subscribes every device, then once per
// interval reads every chip (card layout cached for an hour) and, on training
// cards, each chip's network through hccn_tool.
//
// Threads: Init and Metrics run on the scheduler (Init in a task of its own,
// Metrics in the "Npu" group's task), one after the other, so the
// collector's state has a single user. Every DCMI call runs on the library's
// own vendor-call thread, grouped per chip, with a deadline: a library that
// hangs costs the "Npu" group its runs and nothing else. The fault handler
// runs on the library's callback thread and hands its event to the
// aggregating queue, waiting while that queue is full.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collect/point.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/scheduler.h"
#include "events/sink.h"
#include "npu/chip.h"
#include "npu/devmanager.h"
#include "npu/hccn.h"
#include "npu/libpath.h"
#include "wire/records.h"

namespace vigil::npu {

// The handler registered with the library; runs on its callback thread and
// sends the fault's event to `sink` (the aggregating queue).
void npuFaultHandler(DevFaultInfo fault, events::EventSink& sink);

// ---- the jobs run on the library's thread (exposed for tests) ----

struct CardLayout {
  bool ok = false;  // the card list was read
  CardTable cards;
  std::vector<std::string> errors;  // error-level lines, in order
};
// The devices of every card: card list, device count, logical and physical IDs.
CardLayout ReadCards(DeviceInterface& m);
// One chip's queries, in the collector's order.
ChipReading ReadChip(DeviceInterface& m, const Card& c, const ChipContext& ctx);

// ---- the collector ----

struct NpuState;

struct NpuSettings {
  std::chrono::steady_clock::duration callDeadline = std::chrono::seconds(60);
  std::chrono::steady_clock::duration firstRetry = std::chrono::seconds(600);
  std::chrono::steady_clock::duration laterRetry = std::chrono::hours(60);
  // The wall clock of the points' counters (scheduler thread only), how
  // hccn_tool runs and where it lies.
  core::Env env = core::SystemEnv();
  // Where fault events go, from the library's thread; it must outlive every
  // fault the library may still deliver.
  events::EventSink* sink = &events::QueueSink();
  // How libdcmi.so is found (the host's loader settings by default).
  LibLocator locator;
  // How hccn_tool runs (training cards' network figures).
  HccnSettings hccn;
};

class NpuCollector {
 public:
  explicit NpuCollector(NpuSettings settings = {});
  // A vendor thread stuck in the library is left behind, detached.
  ~NpuCollector();
  NpuCollector(const NpuCollector&) = delete;
  NpuCollector& operator=(const NpuCollector&) = delete;

  // One initialisation: true once the manager is up, the handler registered
  // and the "NPUEvent" summary task started (a failed subscription is only
  // logged); at once when an earlier one succeeded. Loading the library and
  // reading the devices are separate vendor calls, each with its own deadline.
  core::Task<bool> Init();

  // Init until it succeeds: again after firstRetry, then every laterRetry
  // (a library that starts slowly, or a driver loaded late, is picked up).
  core::Task<void> InitLoop();

  // Whether Init has succeeded; until then the "Npu" group's runs are empty.
  bool up() const;

  // One collection run; nothing while "npu" is off, disabled by the server or
  // not initialised.
  core::Task<std::vector<collect::Point>> Metrics();

  // Up with `m` in place of the library's manager (tests); `m` must outlive
  // its use.
  void UseManager(DeviceInterface* m, ChipContext ctx);

 private:
  // What a collector holds, shared with the network runs it starts.
  std::shared_ptr<NpuState> s_;
};

}  // namespace vigil::npu
