#pragma once
// The NPU device manager: the facade through which the NPU collector reads
// Ascend chips. It owns the one process-wide DeviceManager, brings the DCMI
// binding up once, recognises the chip family from the first chip that
// answers and switches the call layer to that family's variant, decides
// whether the cards are training cards, and offers the chip queries by
// logical device ID (each translated into the card and device IDs that DCMI
// expects).
//
// Threads: every operation is synchronous and calls the library; run them on
// the DCMI library's own vendor-call thread, never on the scheduler.
// AutoInit runs once, before the collector uses the manager; afterwards the
// manager's fields do not change and it may be read without a lock.
// Ownership: GetDeviceManager's manager lives for the whole process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "npu/dcmi.h"

namespace vigil::npu {

// Device type names.
inline constexpr std::string_view kAscend310 = "Ascend310";
inline constexpr std::string_view kAscend310B = "Ascend310B";
inline constexpr std::string_view kAscend310P = "Ascend310P";
inline constexpr std::string_view kAscend910 = "Ascend910";
inline constexpr std::string_view kAscend910B = "Ascend910B";

// Failure values of the logical-ID queries.
inline constexpr uint32_t kFailedUint32 = 4294967295u;
inline constexpr float kFailedFloat = 4294967296.0f;  // 2^32 as a 32-bit float, printed 4.2949673e9
inline constexpr int32_t kAllDevices = -1;            // SubscribeDeviceFaultEvent: every device

// ---- chip-family variants of the call layer ----

// "Ascend310", "Ascend310B": DcManager unchanged.
class A310Manager : public DcManager {
 public:
  using DcManager::DcManager;
};

// "Ascend310P": power is the card's MCU power, for every device of the card.
class A310PManager : public DcManager {
 public:
  using DcManager::DcManager;
  core::Result<float> DcGetDevicePowerInfo(int32_t cardID, int32_t deviceID) override;
  core::Result<float> DcGetMcuPowerInfo(int32_t cardID) override;
};

// "Ascend910", "Ascend910B": the real HBM query.
class A910Manager : public DcManager {
 public:
  using DcManager::DcManager;
  core::Result<HbmInfo> DcGetHbmInfo(int32_t cardID, int32_t deviceID) override;
};

// ---- the operation set the collector holds ----

class DeviceInterface {
 public:
  virtual ~DeviceInterface() = default;

  // The template name must be valid for the device type ("input invalid template name: %s").
  virtual core::Result<CreateVDevOut> CreateVirtualDevice(int32_t logicID, const CreateVDevRes& res) = 0;
  virtual core::Error DestroyVirtualDevice(int32_t logicID, uint32_t vdevID) = 0;
  // The distinct product types, one per card, in no fixed order.
  virtual core::Result<std::vector<std::string>> GetAllProductType() = 0;
  virtual core::Result<BoardInfo> GetBoardInfo(int32_t logicID) = 0;
  virtual core::Result<CardDeviceID> GetCardIDDeviceID(int32_t logicID) = 0;
  virtual core::Result<CardList> GetCardList() = 0;
  virtual core::Result<ChipInfo> GetChipInfo(int32_t logicID) = 0;
  virtual core::Result<DevProcessInfo> GetDevProcessInfo(int32_t logicID) = 0;
  virtual std::string GetDevType() const = 0;
  virtual core::Result<AllErrorCodes> GetDeviceAllErrorCode(int32_t logicID) = 0;
  virtual core::Result<int32_t> GetDeviceBootStatus(int32_t logicID) = 0;
  virtual core::Result<int32_t> GetDeviceCount() = 0;
  // (-1, -1) on failure.
  virtual core::Result<ErrorCodeInfo> GetDeviceErrorCode(int32_t logicID) = 0;
  // 0 on failure.
  virtual core::Result<uint32_t> GetDeviceFrequency(int32_t logicID, DeviceType type) = 0;
  // All zero without error unless the 910 family is in use.
  virtual core::Result<HbmInfo> GetDeviceHbmInfo(int32_t logicID) = 0;
  // kFailedUint32 on failure.
  virtual core::Result<uint32_t> GetDeviceHealth(int32_t logicID) = 0;
  virtual core::Result<std::string> GetDeviceIPAddress(int32_t logicID, int32_t ipType) = 0;
  virtual core::Result<LogicIDList> GetDeviceList() = 0;
  virtual core::Result<int32_t> GetDeviceLogicID(int32_t cardID, int32_t deviceID) = 0;
  // All zero without a library call on "Ascend910B".
  virtual core::Result<MemoryInfo> GetDeviceMemoryInfo(int32_t logicID) = 0;
  // kFailedUint32 on failure.
  virtual core::Result<uint32_t> GetDeviceNetWorkHealth(int32_t logicID) = 0;
  virtual core::Result<int32_t> GetDeviceNumInCard(int32_t cardID) = 0;
  // Watts; kFailedFloat on failure.
  virtual core::Result<float> GetDevicePowerInfo(int32_t logicID) = 0;
  // -1 on failure.
  virtual core::Result<int32_t> GetDeviceTemperature(int32_t logicID) = 0;
  // Percent; kFailedUint32 on failure.
  virtual core::Result<uint32_t> GetDeviceUtilizationRate(int32_t logicID, DeviceType type) = 0;
  // Volts; kFailedFloat on failure.
  virtual core::Result<float> GetDeviceVoltage(int32_t logicID) = 0;
  virtual core::Result<std::string> GetDieID(int32_t logicID, DcmiDieType type) = 0;
  // -1 on failure.
  virtual core::Result<int32_t> GetLogicIDFromPhysicID(int32_t physicID) = 0;
  // Watts; 0 without a library call unless the 310P family is in use.
  virtual core::Result<float> GetMcuPowerInfo(int32_t cardID) = 0;
  // "AMP", "SMP", or "" when it cannot be told (failures are logged).
  virtual std::string GetNpuWorkMode() = 0;
  virtual core::Result<std::string> GetPCIeBusInfo(int32_t logicID) = 0;
  // -1 on failure.
  virtual core::Result<int32_t> GetPhysicIDFromLogicID(int32_t logicID) = 0;
  virtual core::Result<std::string> GetProductType(int32_t cardID, int32_t deviceID) = 0;
  virtual std::vector<std::string> GetProductTypeArray() const = 0;
  // Every virtual device's template name must be valid for the device type;
  // all zero on failure.
  virtual core::Result<VirtualDevInfo> GetVirtualDeviceInfo(int32_t logicID) = 0;
  virtual core::Error Init() = 0;
  virtual bool IsTrainingCard() const = 0;
  virtual core::Error SetDeviceReset(int32_t cardID, int32_t deviceID) = 0;
  // An empty handler fails with "business func can't be nil".
  virtual core::Error SetFaultEventCallFunc(FaultEventFunc handler) = 0;
  virtual core::Error SetIsTrainingCard() = 0;
  virtual core::Error ShutDown() = 0;
  // kAllDevices subscribes every device without a translation.
  virtual core::Error SubscribeDeviceFaultEvent(int32_t logicID) = 0;
};

class DeviceManager final : public DeviceInterface {
 public:
  // A manager over `dcMgr` (GetDeviceManager makes the process's own over a
  // plain DcManager; tests may pass another call layer).
  explicit DeviceManager(std::shared_ptr<DcDriverInterface> dcMgr);

  // The call layer in use: the plain DcManager, after AutoInit the chip
  // family's variant. The collector registers its fault handler here.
  std::shared_ptr<DcDriverInterface> DcMgr;
  std::string DevType;                    // empty until AutoInit succeeds
  std::vector<std::string> ProductTypes;  // distinct, in no fixed order
  bool isTrainingCard = false;

  core::Result<CreateVDevOut> CreateVirtualDevice(int32_t logicID, const CreateVDevRes& res) override;
  core::Error DestroyVirtualDevice(int32_t logicID, uint32_t vdevID) override;
  core::Result<std::vector<std::string>> GetAllProductType() override;
  core::Result<BoardInfo> GetBoardInfo(int32_t logicID) override;
  core::Result<CardDeviceID> GetCardIDDeviceID(int32_t logicID) override;
  core::Result<CardList> GetCardList() override;
  core::Result<ChipInfo> GetChipInfo(int32_t logicID) override;
  core::Result<DevProcessInfo> GetDevProcessInfo(int32_t logicID) override;
  std::string GetDevType() const override;
  core::Result<AllErrorCodes> GetDeviceAllErrorCode(int32_t logicID) override;
  core::Result<int32_t> GetDeviceBootStatus(int32_t logicID) override;
  core::Result<int32_t> GetDeviceCount() override;
  core::Result<ErrorCodeInfo> GetDeviceErrorCode(int32_t logicID) override;
  core::Result<uint32_t> GetDeviceFrequency(int32_t logicID, DeviceType type) override;
  core::Result<HbmInfo> GetDeviceHbmInfo(int32_t logicID) override;
  core::Result<uint32_t> GetDeviceHealth(int32_t logicID) override;
  core::Result<std::string> GetDeviceIPAddress(int32_t logicID, int32_t ipType) override;
  core::Result<LogicIDList> GetDeviceList() override;
  core::Result<int32_t> GetDeviceLogicID(int32_t cardID, int32_t deviceID) override;
  core::Result<MemoryInfo> GetDeviceMemoryInfo(int32_t logicID) override;
  core::Result<uint32_t> GetDeviceNetWorkHealth(int32_t logicID) override;
  core::Result<int32_t> GetDeviceNumInCard(int32_t cardID) override;
  core::Result<float> GetDevicePowerInfo(int32_t logicID) override;
  core::Result<int32_t> GetDeviceTemperature(int32_t logicID) override;
  core::Result<uint32_t> GetDeviceUtilizationRate(int32_t logicID, DeviceType type) override;
  core::Result<float> GetDeviceVoltage(int32_t logicID) override;
  core::Result<std::string> GetDieID(int32_t logicID, DcmiDieType type) override;
  core::Result<int32_t> GetLogicIDFromPhysicID(int32_t physicID) override;
  core::Result<float> GetMcuPowerInfo(int32_t cardID) override;
  std::string GetNpuWorkMode() override;
  core::Result<std::string> GetPCIeBusInfo(int32_t logicID) override;
  core::Result<int32_t> GetPhysicIDFromLogicID(int32_t logicID) override;
  core::Result<std::string> GetProductType(int32_t cardID, int32_t deviceID) override;
  std::vector<std::string> GetProductTypeArray() const override;
  core::Result<VirtualDevInfo> GetVirtualDeviceInfo(int32_t logicID) override;
  core::Error Init() override;
  bool IsTrainingCard() const override;
  core::Error SetDeviceReset(int32_t cardID, int32_t deviceID) override;
  core::Error SetFaultEventCallFunc(FaultEventFunc handler) override;
  core::Error SetIsTrainingCard() override;
  core::Error ShutDown() override;
  core::Error SubscribeDeviceFaultEvent(int32_t logicID) override;
};

// Where the manager of one NPU collector is kept (the agent has one).
struct ManagerSlot {
  std::mutex mu;
  bool tried = false;
  std::unique_ptr<DeviceManager> manager;
};

// The slot's manager: created by the first call (which runs DcInit on a
// plain DcManager finding the library with `locator`; concurrent first calls
// wait for it; later calls' locators change nothing). A failed first
// initialisation is final: every call then fails with the nil-manager error.
core::Result<DeviceManager*> GetDeviceManager(ManagerSlot& slot, const LibLocator& locator = {});

// Creates and configures the slot's manager: chip family, variant, training
// flag, product types. `dType`, when not empty, is the device type the
// caller expects. Run once.
core::Result<DeviceManager*> AutoInit(ManagerSlot& slot, const std::string& dType, const LibLocator& locator = {});

// "Ascend310P", "Ascend310B", "Ascend310", "Ascend910B", "Ascend910" or "".
std::string GetDeviceTypeByChipName(std::string_view chipName);

bool IsValidTemplateName(std::string_view devType, std::string_view templateName);

}  // namespace vigil::npu
