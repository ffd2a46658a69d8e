/*
 * Turns logical device IDs into the card and device IDs the DCMI call layer expects, and sets that
 * layer up for the chip family found at start-up. AutoInit drives the set-up: it probes for a chip
 * through a plain DcManager, maps the chip name to a device type, replaces DcMgr with the matching
 * variant, then fills in DevType, the training flag and the product types. Later queries go
 * through DcMgr, many of them by way of ByLogicID or TranslateOnly, which differ in how much of a
 * failure they rewrite. DevType steers the template checks, the memory query and the work mode, so
 * those depend on AutoInit having run.
 */
#include "npu/devmanager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include "core/log.h"

namespace vigil::npu {

namespace {

// "%v" of an error value: its text, or "<nil>".
std::string ErrText(const core::Error& e) { return e ? e.message() : "<nil>"; }

// A logical-ID query: translate, call, and on a failure of either step log
// the inner error and return `failure` with `message`.
template <class T, class Call>
core::Result<T> ByLogicID(DcDriverInterface& dc, int32_t logicID, T failure, const std::string& message, Call call) {
  // The translation runs again on each query and is not cached, so one logical-ID query costs two
  // calls into the layer.
  auto ids = dc.DcGetCardIDDeviceID(logicID);
  if (ids.err) {
    log::Error(ids.err);
    // The result carries both a value and an error: a caller that ignores the error sees the
    // sentinel, and the lower layer's detail reaches only the log. Both steps give the same
    // message, so only the log tells which one failed.
    return {failure, core::Error(message)};
  }
  auto r = call(ids.value.CardID, ids.value.DeviceID);
  if (r.err) {
    log::Error(r.err);
    return {failure, core::Error(message)};
  }
  // Only the value is passed on, rebuilt as T, so a success never carries an error from the inner
  // result.
  return T(r.value);
}

// The queries whose own result and error are returned as they are; only a
// failed translation is turned into `message`.
template <class T, class Call>
core::Result<T> TranslateOnly(DcDriverInterface& dc, int32_t logicID, const std::string& message, Call call) {
  auto ids = dc.DcGetCardIDDeviceID(logicID);
  if (ids.err) {
    log::Error(ids.err);
    // Unlike ByLogicID there is no sentinel value here, so callers must look at the error before
    // using the value.
    return core::Error(message);
  }
  // An error from the call itself is neither logged nor reworded here; the caller gets it exactly
  // as the call layer produced it.
  return call(ids.value.CardID, ids.value.DeviceID);
}

// The text is shared by GetDeviceAllErrorCode and the TranslateOnly callers, so a failed
// translation for a die ID, process, PCIe or board query reads the same. Changing it changes the
// message of all of them.
std::string CardIDMessage(int32_t logicID) {
  return fmt::format("failed to get cardID in get device error code by logicID({})", logicID);
}

// The first chip that answers with a non-empty record.
core::Result<ChipInfo> getChipInfoForInit(ManagerSlot& slot, const LibLocator& locator) {
  // This call creates the slot's manager if nobody has yet, so the probe normally runs on the
  // plain DcManager, before a variant is chosen.
  auto mgr = GetDeviceManager(slot, locator);
  if (mgr.err) return core::Error(fmt::format("get chip info failed, err: {}", mgr.err.message()));
  DcDriverInterface& dc = *mgr.value->DcMgr;
  auto cards = dc.DcGetCardList();
  // A failed card list ends the search, whereas a failure on one card or one chip below only moves
  // on to the next, so a single dead card does not stop start-up.
  if (cards.err) {
    log::Error(cards.err);
    return core::Error("get card list failed for init");
  }
  if (cards.value.Count == 0) return core::Error("get chip info failed, no card found");
  for (int32_t cardID : cards.value.CardIDs) {
    auto num = dc.DcGetDeviceNumInCard(cardID);
    // A count of zero can arrive without an error, which is why the log line uses ErrText: it then
    // prints "<nil>" instead of reading a message that is not there.
    if (num.err || num.value <= 0) {
      log::Debugf("get device num by cardID({}) failed, error: {}", cardID, ErrText(num.err));
      continue;
    }
    for (int32_t deviceID = 0; deviceID < num.value; ++deviceID) {
      auto chip = dc.DcGetChipInfo(cardID, deviceID);
      if (chip.err) {
        log::Debugf("get chip info failed by cardID({}), deviceID({}), error: {}", cardID, deviceID,
                    chip.err.message());
        continue;
      }
      // One filled field is enough. A record with a Type but an empty Name is therefore accepted,
      // and AutoInit later rejects it because an empty name maps to no device type.
      if (!chip.value.Type.empty() || !chip.value.Name.empty() || !chip.value.Version.empty()) return chip.value;
      log::Debugf("invalid chip info by cardID({}), deviceID({}), error: {}", cardID, deviceID, ErrText(chip.err));
    }
  }
  return core::Error("cannot get valid chip info");
}

// A null result means the family is not supported. It covers the empty string from
// GetDeviceTypeByChipName, so a new device type needs a branch both there and here.
std::shared_ptr<DcDriverInterface> VariantFor(std::string_view devType, const LibLocator& locator) {
  if (devType == kAscend310 || devType == kAscend310B) return std::make_shared<A310Manager>(locator);
  if (devType == kAscend310P) return std::make_shared<A310PManager>(locator);
  if (devType == kAscend910 || devType == kAscend910B) return std::make_shared<A910Manager>(locator);
  return nullptr;
}

}  // namespace

// ---- chip-family variants ----

core::Result<float> A310PManager::DcGetDevicePowerInfo(int32_t cardID, int32_t) {
  // The device ID is ignored because the reading belongs to the whole card. Two chips on a card
  // drawing 60 W each report 60, so adding up the devices would give 120.
  return FuncDcmiMcuGetPowerInfo(cardID);
}
core::Result<float> A310PManager::DcGetMcuPowerInfo(int32_t cardID) { return FuncDcmiMcuGetPowerInfo(cardID); }
// If this override were dropped, GetDeviceHbmInfo would still succeed but with all zeros, so the
// loss would show up only in the readings.
core::Result<HbmInfo> A910Manager::DcGetHbmInfo(int32_t cardID, int32_t deviceID) {
  return FuncDcmiGetDeviceHbmInfo(cardID, deviceID);
}

// ---- the collector's manager ----

core::Result<DeviceManager*> GetDeviceManager(ManagerSlot& s, const LibLocator& locator) {
  // The lock is held through DcInit, so a concurrent first caller waits for the outcome instead of
  // starting a second one. It guards the slot only, not later use of the returned manager.
  std::lock_guard lock(s.mu);
  if (!s.tried) {
    // Set before the attempt, so a failed DcInit is not repeated and later calls go straight to
    // the error below.
    s.tried = true;
    auto dc = std::make_shared<DcManager>(locator);
    if (auto err = dc->DcInit()) {
      log::Errorf("deviceManager init failed, prepare dcmi failed, err: {}", err.message());
    } else {
      // The manager is created only after DcInit succeeds, so a null manager with tried set is how
      // a failed initialisation is remembered.
      s.manager = std::make_unique<DeviceManager>(std::move(dc));
    }
  }
  if (!s.manager) {
    return core::Error(
        "device Manager is nil, may encounter an exception during initialization. You can check the system log to "
        "confirm");
  }
  // The pointer is borrowed: the slot keeps ownership, and the pointer is valid only as long as
  // the slot holds the manager.
  return s.manager.get();
}

core::Result<DeviceManager*> AutoInit(ManagerSlot& slot, const std::string& dType, const LibLocator& locator) {
  auto chip = getChipInfoForInit(slot, locator);
  if (chip.err) return core::Error(fmt::format("auto init failed, err: {}", chip.err.message()));
  // The probe above has already created the manager, so this only fetches it and the locator has
  // no further effect on it.
  auto mgr = GetDeviceManager(slot, locator);
  if (mgr.err) return mgr.err;
  DeviceManager& m = *mgr.value;
  const std::string devType = GetDeviceTypeByChipName(chip.value.Name);
  auto variant = VariantFor(devType, locator);
  if (!variant) return core::Error(fmt::format("unsupport device type ({})", devType));
  // The variant must be in place before the queries below, which go through DcMgr. Anyone who
  // copied the shared pointer earlier still holds the plain DcManager.
  m.DcMgr = std::move(variant);
  // The comparison is exact, so expecting "Ascend910" on a chip detected as "Ascend910B" fails.
  // DevType is not assigned until after this check, so on a mismatch it keeps its earlier value.
  // An empty dType accepts what was detected.
  if (!dType.empty() && dType != devType) {
    return core::Error(
        fmt::format("the value of dType({}) is inconsistent with the actual chip type({})", dType, devType));
  }
  m.DevType = devType;
  // SetIsTrainingCard reads DevType, so it has to follow the assignment. Its failure is only
  // logged: the manager is still returned, with the flag left as it was.
  if (auto err = m.SetIsTrainingCard()) log::Errorf("auto recognize training card failed, err: {}", err.message());
  // Product types are optional as well; on failure the list keeps its earlier content and start-up
  // goes on.
  auto types = m.GetAllProductType();
  if (types.err) {
    log::Debugf("auto init product types failed, err: {}", types.err.message());
  } else {
    m.ProductTypes = std::move(types.value);
  }
  return &m;
}

// The order of the tests matters. "310P3" also contains "310", so the longer names are tried
// first. The 310 tests match anywhere in the name, while the 910 tests need it at the start:
// "Ascend310P3" gives "Ascend310P", but "Ascend910B3" gives "".
std::string GetDeviceTypeByChipName(std::string_view chipName) {
  if (chipName.find("310P") != std::string_view::npos) return std::string(kAscend310P);
  if (chipName.find("310B") != std::string_view::npos) return std::string(kAscend310B);
  if (chipName.find("310") != std::string_view::npos) return std::string(kAscend310);
  // A digit must follow the "B": "910B3" has '3' at index 4 and gives "Ascend910B", while plain
  // "910B" is too short and falls through to "Ascend910". The size test keeps the index within the
  // view.
  if (chipName.starts_with("910B") && chipName.size() > 4 && chipName[4] >= '0' && chipName[4] <= '9') {
    return std::string(kAscend910B);
  }
  if (chipName.starts_with("910")) return std::string(kAscend910);
  return "";
}

// The same name can be valid for one family and not for another: "vir04" passes on Ascend910 and
// Ascend310P but not on Ascend910B. A type without a list, such as Ascend310 or the empty string
// before AutoInit, rejects every name.
bool IsValidTemplateName(std::string_view devType, std::string_view templateName) {
  static const std::vector<std::string_view> k910 = {"vir16", "vir08", "vir04", "vir02", "vir01"};
  static const std::vector<std::string_view> k310P = {"vir04",    "vir02",         "vir01",         "vir04_3c",
                                                      "vir02_1c", "vir04_4c_dvpp", "vir04_3c_ndvpp"};
  static const std::vector<std::string_view> k910B = {"vir03_1c_8g",  "vir05_1c_8g",    "vir05_1c_16g",
                                                      "vir06_1c_16g", "vir10_3c_16g",   "vir10_3c_16g_nm",
                                                      "vir10_3c_32g", "vir10_4c_16g_m", "vir12_3c_32g"};
  const std::vector<std::string_view>* names = devType == kAscend910    ? &k910
                                               : devType == kAscend310P ? &k310P
                                               : devType == kAscend910B ? &k910B
                                                                        : nullptr;
  return names && std::find(names->begin(), names->end(), templateName) != names->end();
}

// ---- DeviceManager ----

DeviceManager::DeviceManager(std::shared_ptr<DcDriverInterface> dcMgr) : DcMgr(std::move(dcMgr)) {}

// The plain forwarders from here to SubscribeDeviceFaultEvent's helpers add no logging and no
// wording of their own. They dereference DcMgr without a check, so the manager must be built over
// a non-null call layer.
core::Error DeviceManager::Init() { return DcMgr->DcInit(); }
core::Error DeviceManager::ShutDown() { return DcMgr->DcShutDown(); }
core::Result<int32_t> DeviceManager::GetDeviceCount() { return DcMgr->DcGetDeviceCount(); }
core::Result<CardList> DeviceManager::GetCardList() { return DcMgr->DcGetCardList(); }
core::Result<int32_t> DeviceManager::GetDeviceNumInCard(int32_t cardID) { return DcMgr->DcGetDeviceNumInCard(cardID); }
core::Result<LogicIDList> DeviceManager::GetDeviceList() { return DcMgr->DcGetLogicIDList(); }
core::Result<int32_t> DeviceManager::GetDeviceLogicID(int32_t cardID, int32_t deviceID) {
  return DcMgr->DcGetDeviceLogicID(cardID, deviceID);
}
core::Result<float> DeviceManager::GetMcuPowerInfo(int32_t cardID) { return DcMgr->DcGetMcuPowerInfo(cardID); }
core::Result<CardDeviceID> DeviceManager::GetCardIDDeviceID(int32_t logicID) {
  return DcMgr->DcGetCardIDDeviceID(logicID);
}
core::Result<std::string> DeviceManager::GetProductType(int32_t cardID, int32_t deviceID) {
  return DcMgr->DcGetProductType(cardID, deviceID);
}
core::Error DeviceManager::SetDeviceReset(int32_t cardID, int32_t deviceID) {
  return DcMgr->DcSetDeviceReset(cardID, deviceID);
}
// The boot status and virtual device calls hand over the logical ID itself; the call layer takes
// it without a translation here.
core::Result<int32_t> DeviceManager::GetDeviceBootStatus(int32_t logicID) {
  return DcMgr->DcGetDeviceBootStatus(logicID);
}
core::Error DeviceManager::DestroyVirtualDevice(int32_t logicID, uint32_t vdevID) {
  return DcMgr->DcDestroyVDevice(logicID, vdevID);
}
// Both this and GetProductTypeArray return copies, so callers may keep or change them without
// touching the manager.
std::string DeviceManager::GetDevType() const { return DevType; }
std::vector<std::string> DeviceManager::GetProductTypeArray() const { return ProductTypes; }
bool DeviceManager::IsTrainingCard() const { return isTrainingCard; }

core::Result<uint32_t> DeviceManager::GetDeviceHealth(int32_t logicID) {
  return ByLogicID<uint32_t>(*DcMgr, logicID, kFailedUint32,
                             fmt::format("failed to get health code by logicID({})", logicID),
                             [&](int32_t c, int32_t d) { return DcMgr->DcGetDeviceHealth(c, d); });
}

core::Result<uint32_t> DeviceManager::GetDeviceNetWorkHealth(int32_t logicID) {
  return ByLogicID<uint32_t>(*DcMgr, logicID, kFailedUint32,
                             fmt::format("failed to get network health code by logicID({})", logicID),
                             [&](int32_t c, int32_t d) { return DcMgr->DcGetDeviceNetWorkHealth(c, d); });
}

// The lambda captures type by reference, which holds because ByLogicID runs it before returning
// and does not store it.
core::Result<uint32_t> DeviceManager::GetDeviceUtilizationRate(int32_t logicID, DeviceType type) {
  return ByLogicID<uint32_t>(*DcMgr, logicID, kFailedUint32,
                             fmt::format("failed to get utilization by logicID({})", logicID),
                             [&](int32_t c, int32_t d) { return DcMgr->DcGetDeviceUtilizationRate(c, d, type); });
}

// Since -1 may also be a real temperature, the error and not the value decides whether the query
// failed.
core::Result<int32_t> DeviceManager::GetDeviceTemperature(int32_t logicID) {
  return ByLogicID<int32_t>(*DcMgr, logicID, -1, fmt::format("failed to get temperature by logicID({})", logicID),
                            [&](int32_t c, int32_t d) { return DcMgr->DcGetDeviceTemperature(c, d); });
}

core::Result<float> DeviceManager::GetDeviceVoltage(int32_t logicID) {
  return ByLogicID<float>(*DcMgr, logicID, kFailedFloat, fmt::format("failed to get voltage by logicID({})", logicID),
                          [&](int32_t c, int32_t d) { return DcMgr->DcGetDeviceVoltage(c, d); });
}

core::Result<float> DeviceManager::GetDevicePowerInfo(int32_t logicID) {
  return ByLogicID<float>(*DcMgr, logicID, kFailedFloat, fmt::format("failed to get power by logicID({})", logicID),
                          [&](int32_t c, int32_t d) { return DcMgr->DcGetDevicePowerInfo(c, d); });
}

// The failure value is 0 here rather than kFailedUint32, so code that tests for the large sentinel
// would miss a failed frequency query.
core::Result<uint32_t> DeviceManager::GetDeviceFrequency(int32_t logicID, DeviceType type) {
  return ByLogicID<uint32_t>(*DcMgr, logicID, 0u, fmt::format("failed to get frequency by logicID({})", logicID),
                             [&](int32_t c, int32_t d) { return DcMgr->DcGetDeviceFrequency(c, d, type); });
}

core::Result<MemoryInfo> DeviceManager::GetDeviceMemoryInfo(int32_t logicID) {
  // The 910B reports its memory as HBM; the v3 query is not made there.
  return ByLogicID<MemoryInfo>(*DcMgr, logicID, MemoryInfo{},
                               fmt::format("failed to get memory info by logicID({})", logicID),
                               [&](int32_t c, int32_t d) -> core::Result<MemoryInfo> {
                                 // The translation has already succeeded by now, so an ID that
                                 // cannot be translated still fails on the 910B and does not yield
                                 // the zero record.
                                 if (DevType == kAscend910B) return MemoryInfo{};
                                 return DcMgr->DcGetMemoryInfo(c, d);
                               });
}

core::Result<HbmInfo> DeviceManager::GetDeviceHbmInfo(int32_t logicID) {
  return ByLogicID<HbmInfo>(*DcMgr, logicID, HbmInfo{}, fmt::format("failed to get hbm info by logicID({})", logicID),
                            [&](int32_t c, int32_t d) { return DcMgr->DcGetHbmInfo(c, d); });
}

core::Result<ErrorCodeInfo> DeviceManager::GetDeviceErrorCode(int32_t logicID) {
  return ByLogicID<ErrorCodeInfo>(*DcMgr, logicID, ErrorCodeInfo{-1, -1},
                                  fmt::format("failed to get device error code by logicID({})", logicID),
                                  [&](int32_t c, int32_t d) { return DcMgr->DcGetDeviceErrorCode(c, d); });
}

core::Result<ChipInfo> DeviceManager::GetChipInfo(int32_t logicID) {
  return ByLogicID<ChipInfo>(*DcMgr, logicID, ChipInfo{},
                             fmt::format("failed to get chip info code by logicID({})", logicID),
                             [&](int32_t c, int32_t d) { return DcMgr->DcGetChipInfo(c, d); });
}

// Written out instead of using ByLogicID because the two steps report different messages: a failed
// translation uses CardIDMessage, a failed query its own text.
core::Result<AllErrorCodes> DeviceManager::GetDeviceAllErrorCode(int32_t logicID) {
  const AllErrorCodes failed{-1, {}};
  auto ids = DcMgr->DcGetCardIDDeviceID(logicID);
  if (ids.err) {
    log::Error(ids.err);
    return {failed, core::Error(CardIDMessage(logicID))};
  }
  auto codes = DcMgr->DcGetDeviceAllErrorCode(ids.value.CardID, ids.value.DeviceID);
  if (codes.err) {
    log::Error(codes.err);
    return {failed, core::Error(fmt::format("failed to get device error code by logicID({})", logicID))};
  }
  return codes;
}

core::Result<std::string> DeviceManager::GetDieID(int32_t logicID, DcmiDieType type) {
  return TranslateOnly<std::string>(*DcMgr, logicID, CardIDMessage(logicID),
                                    [&](int32_t c, int32_t d) { return DcMgr->DcGetDieID(c, d, type); });
}

core::Result<DevProcessInfo> DeviceManager::GetDevProcessInfo(int32_t logicID) {
  return TranslateOnly<DevProcessInfo>(*DcMgr, logicID, CardIDMessage(logicID),
                                       [&](int32_t c, int32_t d) { return DcMgr->DcGetDevProcessInfo(c, d); });
}

core::Result<std::string> DeviceManager::GetPCIeBusInfo(int32_t logicID) {
  return TranslateOnly<std::string>(*DcMgr, logicID, CardIDMessage(logicID),
                                    [&](int32_t c, int32_t d) { return DcMgr->DcGetPCIeBusInfo(c, d); });
}

core::Result<BoardInfo> DeviceManager::GetBoardInfo(int32_t logicID) {
  return TranslateOnly<BoardInfo>(*DcMgr, logicID, CardIDMessage(logicID),
                                  [&](int32_t c, int32_t d) { return DcMgr->DcGetDeviceBoardInfo(c, d); });
}

// A failed translation is not logged here; its text is put into the returned message instead. An
// error of the address query itself passes through unchanged.
core::Result<std::string> DeviceManager::GetDeviceIPAddress(int32_t logicID, int32_t ipType) {
  auto ids = DcMgr->DcGetCardIDDeviceID(logicID);
  if (ids.err) {
    return core::Error(fmt::format("failed to get cardID and deviceID by logicID({}), {}", logicID, ids.err.message()));
  }
  return DcMgr->DcGetDeviceIPAddress(ids.value.CardID, ids.value.DeviceID, ipType);
}

core::Result<int32_t> DeviceManager::GetPhysicIDFromLogicID(int32_t logicID) {
  auto r = DcMgr->DcGetPhysicIDFromLogicID(logicID);
  if (r.err) {
    log::Error(r.err);
    return {-1, core::Error(fmt::format("failed to get physicID by logicID({})", logicID))};
  }
  return r;
}

core::Result<int32_t> DeviceManager::GetLogicIDFromPhysicID(int32_t physicID) {
  auto r = DcMgr->DcGetLogicIDFromPhysicID(physicID);
  if (r.err) {
    log::Error(r.err);
    return {-1, core::Error(fmt::format("failed to get logicID by physicID({})", physicID))};
  }
  return r;
}

// The name is checked before the library is reached, so a bad template creates nothing. The check
// uses DevType, which means that every request is refused until AutoInit has set it.
core::Result<CreateVDevOut> DeviceManager::CreateVirtualDevice(int32_t logicID, const CreateVDevRes& res) {
  if (!IsValidTemplateName(DevType, res.TemplateName)) {
    return core::Error(fmt::format("input invalid template name: {}", res.TemplateName));
  }
  return DcMgr->DcCreateVDevice(logicID, res);
}

core::Result<VirtualDevInfo> DeviceManager::GetVirtualDeviceInfo(int32_t logicID) {
  auto info = DcMgr->DcGetVDeviceInfo(logicID);
  if (info.err) {
    log::Debug(info.err);
    // The number printed is that of a default-constructed VirtualDevInfo, not one read from the
    // failed answer.
    return core::Error(fmt::format("get virtual device info failed, error is: {} and vdev num is: {}",
                                   info.err.message(), VirtualDevInfo{}.TotalResource.VDevNum));
  }
  // One device with an unknown template name fails the whole query, and the valid ones are not
  // returned. An empty list passes.
  for (const VDevQueryStru& vdev : info.value.VDevInfo) {
    if (!IsValidTemplateName(DevType, vdev.QueryInfo.Name)) {
      return core::Error(
          fmt::format("vdevice id {}, it's template name is invalid: {}", vdev.VDevID, vdev.QueryInfo.Name));
    }
  }
  return info;
}

core::Error DeviceManager::SubscribeDeviceFaultEvent(int32_t logicID) {
  // Both IDs start as kAllDevices, so a request for all devices passes (-1, -1) on. Any other
  // logical ID overwrites both or returns early, so a half-filled pair is never sent.
  int32_t cardID = kAllDevices, deviceID = kAllDevices;
  if (logicID != kAllDevices) {
    auto ids = DcMgr->DcGetCardIDDeviceID(logicID);
    if (ids.err) {
      log::Error(ids.err);
      return core::Error(fmt::format("failed to get cardID in subscribe device error code by logicID({})", logicID));
    }
    cardID = ids.value.CardID;
    deviceID = ids.value.DeviceID;
  }
  if (auto err = DcMgr->DcSubscribeDeviceFaultEvent(cardID, deviceID)) {
    log::Error(err);
    return core::Error(fmt::format("failed to subscribe device error code by logicID({})", logicID));
  }
  return {};
}

core::Error DeviceManager::SetFaultEventCallFunc(FaultEventFunc handler) {
  // An empty std::function would throw when called, so it is refused before it reaches the call
  // layer, where the failure would surface only at the first event.
  if (!handler) return core::Error("business func can't be nil");
  DcMgr->DcSetFaultEventCallFunc(std::move(handler));
  return {};
}

core::Error DeviceManager::SetIsTrainingCard() {
  // The prefix covers Ascend310, Ascend310B and Ascend310P alike, and settles the answer without a
  // library call.
  if (DevType.starts_with(kAscend310)) {
    isTrainingCard = false;
    return {};
  }
  auto cards = DcMgr->DcGetCardList();
  if (cards.err || cards.value.Count == 0) {
    log::Errorf("failed to get card list when set 'IsTrainingCard' err: {}", ErrText(cards.err));
    // With zero cards and no error this returns an empty error, which callers read as success; the
    // flag keeps its previous value.
    return cards.err;
  }
  // The default 0 differs from 40, so when no board answers, a 910B counts as a training card.
  uint32_t boardID = 0;
  bool found = false;
  for (int32_t cardID : cards.value.CardIDs) {
    auto num = DcMgr->DcGetDeviceNumInCard(cardID);
    if (num.err) {
      log::Warnf("get device num by cardID({}) failed when set 'IsTrainingCard', error: {}", cardID, num.err.message());
      continue;
    }
    if (num.value <= 0) {
      log::Warnf("not found device on card {} when set 'IsTrainingCard',", cardID);
      continue;
    }
    // The first board that can be read decides for all cards. The found flag ends this loop, and
    // the check after it ends the outer one; a board that fails only passes the turn to the next
    // device.
    for (int32_t deviceID = 0; deviceID < num.value && !found; ++deviceID) {
      auto board = DcMgr->DcGetDeviceBoardInfo(cardID, deviceID);
      if (board.err) {
        log::Warnf("get board info by card {} deviceID {} failed, err: {}", cardID, deviceID, board.err.message());
        continue;
      }
      boardID = board.value.BoardId;
      found = true;
    }
    if (found) break;
  }
  // Board 40 is the 910B inference card; every other board (or none) trains.
  isTrainingCard = !(DevType == kAscend910B && boardID == 40);
  return {};
}

core::Result<std::vector<std::string>> DeviceManager::GetAllProductType() {
  auto cards = DcMgr->DcGetCardList();
  if (cards.err || cards.value.Count == 0) {
    log::Errorf("failed to get card list, err: {}", ErrText(cards.err));
    return cards.err;
  }
  // The set drops duplicates: three cards answering A, B and A give two entries.
  std::set<std::string> types;
  for (int32_t cardID : cards.value.CardIDs) {
    auto num = DcMgr->DcGetDeviceNumInCard(cardID);
    if (num.err) {
      log::Debugf("get device num by cardID({}) failed, error: {}", cardID, num.err.message());
      continue;
    }
    if (num.value <= 0) {
      log::Debugf("not found device on card {}", cardID);
      continue;
    }
    for (int32_t deviceID = 0; deviceID < num.value; ++deviceID) {
      auto type = DcMgr->DcGetProductType(cardID, deviceID);
      if (type.err) {
        log::Debugf("get product type by card {} deviceID {} failed, err: {}", cardID, deviceID, type.err.message());
        continue;
      }
      types.insert(type.value);
      // One answer per card is enough, so the rest of its devices are not asked. A device that
      // fails is skipped and the next one tried; a card where all fail adds nothing.
      break;
    }
  }
  return std::vector<std::string>(types.begin(), types.end());
}

// On the 910B the mode is fixed and no call is made. Elsewhere the first card in the list speaks
// for all, and failures come back as an empty string since there is no error to return.
std::string DeviceManager::GetNpuWorkMode() {
  if (DevType == kAscend910B) {
    log::Warn("only AMP mode is available on 910B");
    return "AMP";
  }
  auto cards = DcMgr->DcGetCardList();
  if (cards.err) {
    log::Error(cards.err);
    return "";
  }
  if (cards.value.CardIDs.empty()) return "";
  auto mode = DcMgr->DcGetNpuWorkMode(cards.value.CardIDs.front());
  if (mode.err) {
    log::Error(mode.err);
    return "";
  }
  // Only 0 means AMP; any other value the library gives is reported as SMP.
  return mode.value == 0 ? "AMP" : "SMP";
}

}  // namespace vigil::npu
