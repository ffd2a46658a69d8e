/*
 * Loads the DCMI library at run time and turns its C answers into the plain records of this
 * namespace. A DcManager method usually checks its IDs, calls a thin wrapper in namespace dcmi,
 * checks the return code and the range of the answer, and converts it; the wrapper calls through a
 * table of bound function pointers. Library and table are process-wide, so every DcManager shares
 * them: DcInit fills them before any query and DcShutDown empties them. Fault events run the other
 * way, from the library through OnFaultEvent and DeliverFault to a stored handler, which must be
 * set before subscribing.
 */
#include "npu/dcmi.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "core/clock.h"
#include "core/dynlib.h"
#include "core/log.h"
#include "npu/libpath.h"

namespace vigil::npu {

namespace {

// Library handle and function table are kept together because the pointers are only valid while
// the library is loaded; Load and Unload change both.
struct Glue {
  core::DynLib lib;
  DcmiFuncs funcs;
};

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other files.
Glue& TheGlue() {
  static Glue g;
  return g;
}

// The fault handler slot. Never destroyed: the library's callback thread
// may still deliver an event while the process exits.
struct HandlerSlot {
  // Guards fn only. It is held for copying or swapping the pointer and not while a handler runs.
  std::mutex mu;
  // Shared ownership lets a delivery in progress keep its handler alive after another thread has
  // replaced it. Null means that no handler is set.
  std::shared_ptr<const FaultEventFunc> fn;
};

// Allocated with new and deliberately not freed, so no destructor runs at exit; the pointer itself
// is initialised once, on first use.
HandlerSlot& Slot() {
  static auto* slot = new HandlerSlot;
  return *slot;
}

// Returns a copy of the pointer made under the lock, so the caller can use the handler after the
// lock is gone.
std::shared_ptr<const FaultEventFunc> StoredHandler() {
  std::lock_guard lock(Slot().mu);
  return Slot().fn;
}

// Every wrapper below goes through here, with kDcmiFuncNotFound as the fallback code. Callers then
// treat an entry point the library lacks like any other nonzero return code. Arguments are passed
// by value, so output parameters have to be pointers.
template <class Fn, class... Args>
int Call(Fn* fn, Args... args) {
  return core::CallOr(kDcmiFuncNotFound, fn, args...);
}

const DcmiFuncs& F() { return TheGlue().funcs; }

// Both ends are included: kMaxCardID itself is a valid card. The same holds for the device and
// logic ID checks.
bool IsValidCardID(int32_t cardID) { return cardID >= 0 && cardID <= kMaxCardID; }
bool IsValidDeviceID(int32_t deviceID) { return deviceID >= 0 && deviceID <= kMaxDeviceID; }
bool IsValidCardIDAndDeviceID(int32_t cardID, int32_t deviceID) {
  return IsValidCardID(cardID) && IsValidDeviceID(deviceID);
}
// Also used for physical IDs, which share the range 0 to kMaxLogicID.
bool IsValidLogicID(int32_t id) { return id >= 0 && id <= kMaxLogicID; }

core::Error InvalidIDs(int32_t cardID, int32_t deviceID) {
  return core::Error(fmt::format("cardID({}) or deviceID({}) is invalid", cardID, deviceID));
}

// The braces fill the record by position, so the order here must follow the declaration of
// BaseResource.
BaseResource ConvertBase(const dcmi_base_resource& b) {
  return {b.token, b.token_max, b.task_timeout, b.vfg_id, b.vip_mode};
}

// Assigned by name because the record is long and a swapped pair of numeric fields would still
// compile. The vdev utilisation and memory fields of the C struct are not carried over;
// DcGetVDevActivityInfo reads those directly.
ComputingResource ConvertComputing(const dcmi_computing_resource& c) {
  ComputingResource r;
  r.Aic = c.aic;
  r.Aiv = c.aiv;
  r.Dsa = c.dsa;
  r.Rtsq = c.rtsq;
  r.Acsq = c.acsq;
  r.Cdqm = c.cdqm;
  r.CCore = c.c_core;
  r.Ffts = c.ffts;
  r.Sdma = c.sdma;
  r.PcieDma = c.pcie_dma;
  r.MemorySize = c.memory_size;
  r.EventID = c.event_id;
  r.NotifyID = c.notify_id;
  r.StreamID = c.stream_id;
  r.ModelID = c.model_id;
  r.TopicScheduleAicpu = c.topic_schedule_aicpu;
  r.HostCtrlCPU = c.host_ctrl_cpu;
  r.HostAicpu = c.host_aicpu;
  r.DeviceAicpu = c.device_aicpu;
  r.TopicCtrlCPUSlot = c.topic_ctrl_cpu_slot;
  return r;
}

// Positional as well: the six values must stay in the order of MediaResource's fields.
MediaResource ConvertMedia(const dcmi_media_resource& m) { return {m.jpegd, m.jpege, m.vpc, m.vdec, m.pngd, m.venc}; }

SocTotalResource convertSocTotalResource(const dcmi_soc_total_resource& t) {
  SocTotalResource r;
  r.VDevNum = t.vdev_num;
  // The copy is capped at kMaxVDevNum whatever the count says, so it cannot run past that many
  // IDs. DcGetDeviceTotalResource has already refused a larger count, which makes VDevNum and the
  // length of VDevID agree for its callers.
  r.VDevID.assign(t.vdev_id, t.vdev_id + std::min<uint32_t>(t.vdev_num, kMaxVDevNum));
  r.VfgNum = t.vfg_num;
  r.VfgBitmap = t.vfg_bitmap;
  r.Base = ConvertBase(t.base);
  r.Computing = ConvertComputing(t.computing);
  r.Media = ConvertMedia(t.media);
  return r;
}

SocFreeResource convertSocFreeResource(const dcmi_soc_free_resource& f) {
  return {f.vfg_num, f.vfg_bitmap, ConvertBase(f.base), ConvertComputing(f.computing), ConvertMedia(f.media)};
}

VDevQueryInfo convertVDevQueryInfo(const dcmi_vdev_query_info& q) {
  VDevQueryInfo r;
  // The size of the fixed array is passed along so that the length of the text does not rest on a
  // terminator alone.
  r.Name = core::BoundedText(q.name, sizeof q.name);
  r.Status = q.status;
  r.IsContainerUsed = q.is_container_used;
  r.Vfid = q.vfid;
  r.VfgID = q.vfg_id;
  r.ContainerID = q.container_id;
  r.Base = ConvertBase(q.base);
  r.Computing = ConvertComputing(q.computing);
  r.Media = ConvertMedia(q.media);
  return r;
}

}  // namespace

// Gives other code read access to the same table that the wrappers use. The reference stays valid
// across Load and Unload, but the pointers behind it change.
const DcmiFuncs& DcmiTable() { return TheGlue().funcs; }

// ---- the call layer ----

namespace dcmi {

namespace {

// One line per entry point, in the order the library is searched.
DcmiFuncs Bind(const core::DynLib& lib) {
  // Each line pairs a pointer with its symbol name as text, and the compiler cannot check that the
  // two belong together. A new entry point needs its field, its line here and a wrapper below.
  DcmiFuncs f;
  lib.Bind(f.dcmi_init_func, "dcmi_init");
  lib.Bind(f.dcmi_get_card_num_list_func, "dcmi_get_card_num_list");
  lib.Bind(f.dcmi_get_device_num_in_card_func, "dcmi_get_device_num_in_card");
  lib.Bind(f.dcmi_get_device_logic_id_func, "dcmi_get_device_logic_id");
  lib.Bind(f.dcmi_create_vdevice_func, "dcmi_create_vdevice");
  lib.Bind(f.dcmi_get_device_info_func, "dcmi_get_device_info");
  lib.Bind(f.dcmi_set_destroy_vdevice_func, "dcmi_set_destroy_vdevice");
  lib.Bind(f.dcmi_get_device_type_func, "dcmi_get_device_type");
  lib.Bind(f.dcmi_get_device_health_func, "dcmi_get_device_health");
  lib.Bind(f.dcmi_get_device_utilization_rate_func, "dcmi_get_device_utilization_rate");
  lib.Bind(f.dcmi_get_device_temperature_func, "dcmi_get_device_temperature");
  lib.Bind(f.dcmi_get_device_voltage_func, "dcmi_get_device_voltage");
  lib.Bind(f.dcmi_get_device_power_info_func, "dcmi_get_device_power_info");
  lib.Bind(f.dcmi_get_device_frequency_func, "dcmi_get_device_frequency");
  lib.Bind(f.dcmi_get_device_memory_info_v3_func, "dcmi_get_device_memory_info_v3");
  lib.Bind(f.dcmi_get_device_hbm_info_func, "dcmi_get_device_hbm_info");
  lib.Bind(f.dcmi_get_device_errorcode_v2_func, "dcmi_get_device_errorcode_v2");
  lib.Bind(f.dcmi_get_device_chip_info_func, "dcmi_get_device_chip_info");
  lib.Bind(f.dcmi_get_device_phyid_from_logicid_func, "dcmi_get_device_phyid_from_logicid");
  lib.Bind(f.dcmi_get_device_logicid_from_phyid_func, "dcmi_get_device_logicid_from_phyid");
  lib.Bind(f.dcmi_get_device_ip_func, "dcmi_get_device_ip");
  lib.Bind(f.dcmi_get_device_network_health_func, "dcmi_get_device_network_health");
  lib.Bind(f.dcmi_get_card_list_func, "dcmi_get_card_list");
  lib.Bind(f.dcmi_get_device_id_in_card_func, "dcmi_get_device_id_in_card");
  lib.Bind(f.dcmi_get_memory_info_func, "dcmi_get_memory_info");
  lib.Bind(f.dcmi_get_device_errorcode_func, "dcmi_get_device_errorcode");
  lib.Bind(f.dcmi_get_card_id_device_id_from_logicid_func, "dcmi_get_card_id_device_id_from_logicid");
  lib.Bind(f.dcmi_mcu_get_power_info_func, "dcmi_mcu_get_power_info");
  lib.Bind(f.dcmi_get_product_type_func, "dcmi_get_product_type");
  lib.Bind(f.dcmi_set_device_reset_func, "dcmi_set_device_reset");
  lib.Bind(f.dcmi_get_device_boot_status_func, "dcmi_get_device_boot_status");
  lib.Bind(f.dcmi_subscribe_fault_event_func, "dcmi_subscribe_fault_event");
  lib.Bind(f.dcmi_get_npu_work_mode_func, "dcmi_get_npu_work_mode");
  lib.Bind(f.dcmi_get_device_die_v2_func, "dcmi_get_device_die_v2");
  lib.Bind(f.dcmi_get_device_resource_info_func, "dcmi_get_device_resource_info");
  lib.Bind(f.dcmi_get_device_pcie_info_v2_func, "dcmi_get_device_pcie_info_v2");
  lib.Bind(f.dcmi_get_device_board_info_func, "dcmi_get_device_board_info");
  return f;
}

}  // namespace

// Opens the library and fills the table; returns 0 or kDcmiLoadFailed. The shared state is touched
// only after a successful open, so a failed attempt leaves the earlier table and handle as they
// were.
int Load(const char* path) {
  if (path == nullptr) {
    log::Error("dcmi: no library path");
    return kDcmiLoadFailed;
  }
  core::Result<core::DynLib> lib = core::DynLib::Open(path, core::DynLib::kLazy | core::DynLib::kGlobal);
  if (lib.err) {
    log::Errorf("dcmi: {}", lib.err.message());
    return kDcmiLoadFailed;
  }
  // The symbols are bound first, because the next line moves the handle out of lib.value.
  TheGlue().funcs = Bind(lib.value);
  TheGlue().lib = std::move(lib.value);
  return 0;
}

// Safe to repeat: with nothing loaded it reports success. If closing fails, the handle and the
// table are kept, and the caller gets kDcmiCloseFailed.
int Unload() {
  Glue& g = TheGlue();
  if (!g.lib.loaded()) return 0;
  if (core::Error e = g.lib.Close(); e) {
    log::Errorf("dcmi: {}", e.message());
    return kDcmiCloseFailed;
  }
  // Drops the function pointers too, since they would otherwise point into a library that has been
  // closed.
  g = Glue{};
  return 0;
}

// The wrappers from here on add no checks: they hand the arguments through and return the
// library's code, where 0 is success. Checking IDs and judging the answers is left to the
// DcManager methods.
int Init() { return Call(F().dcmi_init_func); }
int GetCardList(int* card_num, int* card_list, int list_len) {
  return Call(F().dcmi_get_card_list_func, card_num, card_list, list_len);
}
int GetDeviceNumInCard(int card_id, int* device_num) {
  return Call(F().dcmi_get_device_num_in_card_func, card_id, device_num);
}
int GetDeviceLogicID(int* device_logic_id, int card_id, int device_id) {
  return Call(F().dcmi_get_device_logic_id_func, device_logic_id, card_id, device_id);
}
// The parameter order follows the C function: outputs come first here and in GetDeviceLogicID, but
// last in the two conversions between logic and physical ID below. Swapping two int pointers would
// compile without complaint.
int GetCardIdDeviceIdFromLogicId(int* card_id, int* device_id, unsigned int device_logic_id) {
  return Call(F().dcmi_get_card_id_device_id_from_logicid_func, card_id, device_id, device_logic_id);
}
int GetDevicePhyIdFromLogicId(unsigned int logicid, unsigned int* phyid) {
  return Call(F().dcmi_get_device_phyid_from_logicid_func, logicid, phyid);
}
int GetDeviceLogicIdFromPhyId(unsigned int phyid, unsigned int* logicid) {
  return Call(F().dcmi_get_device_logicid_from_phyid_func, phyid, logicid);
}
int GetDeviceChipInfo(int card_id, int device_id, dcmi_chip_info* chip_info) {
  return Call(F().dcmi_get_device_chip_info_func, card_id, device_id, chip_info);
}
int GetDeviceHealth(int card_id, int device_id, unsigned int* health) {
  return Call(F().dcmi_get_device_health_func, card_id, device_id, health);
}
int GetDeviceNetworkHealth(int card_id, int device_id, int* result) {
  return Call(F().dcmi_get_device_network_health_func, card_id, device_id, result);
}
int GetDeviceUtilizationRate(int card_id, int device_id, int input_type, unsigned int* rate) {
  return Call(F().dcmi_get_device_utilization_rate_func, card_id, device_id, input_type, rate);
}
int GetDeviceTemperature(int card_id, int device_id, int* temperature) {
  return Call(F().dcmi_get_device_temperature_func, card_id, device_id, temperature);
}
int GetDeviceVoltage(int card_id, int device_id, unsigned int* voltage) {
  return Call(F().dcmi_get_device_voltage_func, card_id, device_id, voltage);
}
int GetDevicePowerInfo(int card_id, int device_id, int* power) {
  return Call(F().dcmi_get_device_power_info_func, card_id, device_id, power);
}
int McuGetPowerInfo(int card_id, int* power) { return Call(F().dcmi_mcu_get_power_info_func, card_id, power); }
int GetDeviceFrequency(int card_id, int device_id, int freq_type, unsigned int* frequency) {
  return Call(F().dcmi_get_device_frequency_func, card_id, device_id, freq_type, frequency);
}
int GetDeviceMemoryInfoV3(int card_id, int device_id, dcmi_get_memory_info_stru* info) {
  return Call(F().dcmi_get_device_memory_info_v3_func, card_id, device_id, info);
}
int GetDeviceHbmInfo(int card_id, int device_id, dcmi_hbm_info* info) {
  return Call(F().dcmi_get_device_hbm_info_func, card_id, device_id, info);
}
int GetDeviceErrorCodeV2(int card_id, int device_id, int* error_count, unsigned int* error_code_list,
                         unsigned int list_len) {
  return Call(F().dcmi_get_device_errorcode_v2_func, card_id, device_id, error_count, error_code_list, list_len);
}
int GetDeviceBoardInfo(int card_id, int device_id, dcmi_board_info* info) {
  return Call(F().dcmi_get_device_board_info_func, card_id, device_id, info);
}
int GetProductType(int card_id, int device_id, char* product_type_str, int buf_size) {
  return Call(F().dcmi_get_product_type_func, card_id, device_id, product_type_str, buf_size);
}
int GetNpuWorkMode(int card_id, unsigned char* work_mode) {
  return Call(F().dcmi_get_npu_work_mode_func, card_id, work_mode);
}
int GetDeviceType(int card_id, int device_id, int* unit_type) {
  return Call(F().dcmi_get_device_type_func, card_id, device_id, unit_type);
}
// A generic query: main_cmd and sub_cmd select what is asked, and buf must be the struct belonging
// to that pair. size goes by pointer and has to hold the size of buf on entry.
int GetDeviceInfo(int card_id, int device_id, int main_cmd, unsigned int sub_cmd, void* buf, unsigned int* size) {
  return Call(F().dcmi_get_device_info_func, card_id, device_id, main_cmd, sub_cmd, buf, size);
}
int CreateVDevice(int card_id, int device_id, dcmi_create_vdev_res_stru* res, dcmi_create_vdev_out* out) {
  return Call(F().dcmi_create_vdevice_func, card_id, device_id, res, out);
}
int DestroyVDevice(int card_id, int device_id, unsigned int vdev_id) {
  return Call(F().dcmi_set_destroy_vdevice_func, card_id, device_id, vdev_id);
}
int GetDeviceIP(int card_id, int device_id, int port_type, int port_id, dcmi_ip_addr* ip, dcmi_ip_addr* mask) {
  return Call(F().dcmi_get_device_ip_func, card_id, device_id, port_type, port_id, ip, mask);
}
int GetDeviceDieV2(int card_id, int device_id, int die_type, dcmi_die_id* die_id) {
  return Call(F().dcmi_get_device_die_v2_func, card_id, device_id, die_type, die_id);
}
int GetDeviceResourceInfo(int card_id, int device_id, dcmi_proc_mem_info* proc_info, int* proc_num) {
  return Call(F().dcmi_get_device_resource_info_func, card_id, device_id, proc_info, proc_num);
}
int GetDevicePcieInfoV2(int card_id, int device_id, dcmi_pcie_info_all* pcie_info) {
  return Call(F().dcmi_get_device_pcie_info_v2_func, card_id, device_id, pcie_info);
}
int SetDeviceReset(int card_id, int device_id, int channel) {
  return Call(F().dcmi_set_device_reset_func, card_id, device_id, channel);
}
int GetDeviceBootStatus(int card_id, int device_id, int* boot_status) {
  return Call(F().dcmi_get_device_boot_status_func, card_id, device_id, boot_status);
}
// The handler is a plain C function pointer, so it cannot carry state; that is why OnFaultEvent
// finds the user's handler through the global slot.
int SubscribeFaultEvent(int card_id, int device_id, dcmi_event_filter filter, dcmi_fault_handler handler) {
  return Call(F().dcmi_subscribe_fault_event_func, card_id, device_id, filter, handler);
}

// The function registered with the library, called on its own thread. A null event is ignored.
void OnFaultEvent(dcmi_event* event) {
  if (event == nullptr) return;
  dcmi_dms_fault_event fault;
  // Copies the fault out of the event, so nothing further on refers to memory owned by the
  // library.
  std::memcpy(&fault, &event->event_t.dms_event, sizeof fault);
  DeliverFault(fault);
}

// Runs the stored handler on the calling thread, so a slow handler holds up the library's
// callback. Without a handler the event is logged and dropped, which can happen when the handler
// is cleared after subscribing.
void DeliverFault(dcmi_dms_fault_event fault) {
  // The time is taken on arrival, before the handler is looked up, so waiting for the slot's lock
  // does not shift it.
  const DevFaultInfo info = FaultInfoOf(fault, core::UnixMillis());
  // The local copy keeps the handler alive for the whole call. As the lock is already released,
  // the handler may itself call DcSetFaultEventCallFunc without blocking on the mutex.
  auto handler = StoredHandler();
  if (!handler) {
    log::Error("no fault event call back func");
    return;
  }
  // An exception must not unwind into the library's own (C) frames.
  try {
    (*handler)(info);
  } catch (const std::exception& e) {
    log::Errorf("fault event call back func failed: {}", e.what());
  } catch (...) {
    log::Error("fault event call back func failed");
  }
}

}  // namespace dcmi

// ---- pure pieces ----

DevFaultInfo FaultInfoOf(const dcmi_dms_fault_event& fault, int64_t nowMs) {
  // The time is passed in and no clock is read here, so the result depends on the arguments alone.
  // The casts narrow the library's fields to the signed types of the record.
  DevFaultInfo info;
  info.EventID = static_cast<int64_t>(fault.event_id);
  info.LogicID = static_cast<int32_t>(fault.deviceid);
  info.Severity = static_cast<int8_t>(fault.severity);
  info.Assertion = static_cast<int8_t>(fault.assertion);
  info.AlarmRaisedTime = nowMs;
  return info;
}

// Doubled braces are fmt's escape for a literal brace, so the text comes out as {EventID:...
// AlarmRaisedTime:...}.
std::string FieldText(const DevFaultInfo& f) {
  return fmt::format("{{EventID:{} LogicID:{} Severity:{} Assertion:{} AlarmRaisedTime:{}}}", f.EventID, f.LogicID,
                     static_cast<int>(f.Severity), static_cast<int>(f.Assertion), f.AlarmRaisedTime);
}

// Joins the words with dashes, each padded with zeros to eight upper-case hex digits. Words 0x1A
// and 0xBEEF give 0000001A-0000BEEF, so leading zeros survive and the text keeps a fixed shape.
std::string DieIDText(const dcmi_die_id& die) {
  std::string out;
  for (size_t i = 0; i < std::size(die.soc_die); ++i) {
    if (i) out.push_back('-');
    out += fmt::format("{:08X}", die.soc_die[i]);
  }
  return out;
}

// Formats domain:bus:device.function in upper-case hex. Domain 0, bus 0xC1, device 0 and function
// 0 become 0000:C1:00.0.
std::string PCIeBusText(const dcmi_pcie_info_all& pcie) {
  std::string s =
      fmt::format("{:04X}:{:02X}:{:02X}.{:<4X}", pcie.domain, pcie.bdf_busid, pcie.bdf_deviceid, pcie.bdf_funcid);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The ipType argument decides how the bytes are read, not the type stored in ip. Any value other
// than kDcmiIpAddrV6 is taken as IPv4, which uses the first four bytes.
std::string IPAddressText(const dcmi_ip_addr& ip, int32_t ipType) {
  if (ipType == kDcmiIpAddrV6) {
    // INET6_ADDRSTRLEN holds the longest IPv6 text with its terminator. The buffer starts zeroed,
    // so a failed conversion yields an empty string.
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, ip.u_addr, buf, sizeof buf);
    return buf;
  }
  return fmt::format("{}.{}.{}.{}", ip.u_addr[0], ip.u_addr[1], ip.u_addr[2], ip.u_addr[3]);
}

// ---- DcManager ----

core::Error DcManager::DcInit() {
  // The steps depend on each other: the path is needed to load the library, and the library's init
  // function can only be called once the table is bound. Each failure ends the sequence with its
  // own message.
  auto path = GetDriverLibPath("libdcmi.so", locator_);
  if (path.err) return path.err;
  if (int rc = dcmi::Load(path.value.c_str()); rc != 0) {
    return core::Error(fmt::format("dcmi lib load failed, error code: {}", rc));
  }
  if (int rc = dcmi::Init(); rc != 0) return core::Error(fmt::format("dcmi init failed, error code: {}", rc));
  return {};
}

// Succeeds as well when nothing was loaded, because Unload then returns 0. Afterwards the function
// table is empty until the next DcInit.
core::Error DcManager::DcShutDown() {
  if (int rc = dcmi::Unload(); rc != 0) return core::Error(fmt::format("dcmi shut down failed, error code: {}", rc));
  return {};
}

// Asks for up to kMaxCardNum cards and accepts a count from 1 to that limit; zero cards is an
// error. The error value carries a count of -1.
core::Result<CardList> DcManager::DcGetCardList() {
  CardList failed{-1, {}};
  int num = 0;
  std::array<int, kMaxCardNum> ids{};
  if (int rc = dcmi::GetCardList(&num, ids.data(), kMaxCardNum); rc != 0) {
    return {failed, core::Error(fmt::format("get card list failed, error code: {}", rc))};
  }
  if (num < 1 || num > kMaxCardNum) return {failed, core::Error(fmt::format("get error card quantity: {}", num))};
  CardList out{num, {}};
  // Negative IDs are logged and skipped while the count stays as reported. A count of 3 with IDs
  // 0, -1, 2 returns 3 together with the list {0, 2}, so loop over the list and not up to the
  // count.
  for (int i = 0; i < num; ++i) {
    if (ids[i] < 0) {
      log::Errorf("get invalid card ID: {}", ids[i]);
      continue;
    }
    out.CardIDs.push_back(ids[i]);
  }
  return out;
}

// A card must have at least one device: a count of 0 is refused just like one above
// kMaxDeviceNumInCard. Failures return -1 beside the error.
core::Result<int32_t> DcManager::DcGetDeviceNumInCard(int32_t cardID) {
  if (!IsValidCardID(cardID)) return {-1, core::Error(fmt::format("cardID({}) is invalid", cardID))};
  int num = 0;
  if (int rc = dcmi::GetDeviceNumInCard(cardID, &num); rc != 0) {
    return {-1, core::Error(fmt::format("get device count on the card failed, error code: {}", rc))};
  }
  if (num < 1 || num > kMaxDeviceNumInCard) {
    return {-1, core::Error(fmt::format("get error device quantity: {}", num))};
  }
  return num;
}

// Translates a card and device pair into the logic ID, the inverse of DcGetCardIDDeviceID. The
// answer is range-checked too, so callers can pass it to the other methods that take a logic ID.
core::Result<int32_t> DcManager::DcGetDeviceLogicID(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {-1, InvalidIDs(cardID, deviceID)};
  int logicID = 0;
  if (int rc = dcmi::GetDeviceLogicID(&logicID, cardID, deviceID); rc != 0) {
    return {-1, core::Error(fmt::format("failed to get logicID by cardID({}) and deviceID({}), error code: {}", cardID,
                                        deviceID, rc))};
  }
  if (!IsValidLogicID(logicID)) return {-1, core::Error(fmt::format("get invalid logicID: {}", logicID))};
  return logicID;
}

// The methods that take a logic ID use this to reach the library calls that want a card and a
// device.
core::Result<CardDeviceID> DcManager::DcGetCardIDDeviceID(int32_t logicID) {
  const CardDeviceID failed{-1, -1};
  if (!IsValidLogicID(logicID)) return {failed, core::Error(fmt::format("input invalid logicID: {}", logicID))};
  int cardID = 0, deviceID = 0;
  if (int rc = dcmi::GetCardIdDeviceIdFromLogicId(&cardID, &deviceID, static_cast<unsigned>(logicID)); rc != 0) {
    return {failed, core::Error(fmt::format("failed to get card id and device id by logicID({}), errorcode is: {}",
                                            logicID, rc))};
  }
  // Checks the answer and not the input: even with a return code of 0, an ID outside the valid
  // range is turned into an error with -1 for both IDs.
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) {
    return {failed,
            core::Error(fmt::format("failed to get card id and device id, cardID({}) or deviceID({}) is invalid",
                                    cardID, deviceID))};
  }
  return CardDeviceID{cardID, deviceID};
}

core::Result<int32_t> DcManager::DcGetPhysicIDFromLogicID(int32_t logicID) {
  if (!IsValidLogicID(logicID)) return {-1, core::Error(fmt::format("logicID({}) is invalid", logicID))};
  unsigned phyID = 0;
  if (int rc = dcmi::GetDevicePhyIdFromLogicId(static_cast<unsigned>(logicID), &phyID); rc != 0) {
    return {-1, core::Error(fmt::format("get physic id from logicID({}) failed, error code: {}", logicID, rc))};
  }
  // Compared while still unsigned, so a value too large for int32_t is caught before the cast
  // could turn it negative.
  if (phyID > static_cast<unsigned>(kMaxLogicID)) {
    return {-1, core::Error(fmt::format("get wrong physicID({}) from logicID({})", phyID, logicID))};
  }
  return static_cast<int32_t>(phyID);
}

// The mirror image of DcGetPhysicIDFromLogicID, with the same range for both kinds of ID and the
// same order of range check and cast.
core::Result<int32_t> DcManager::DcGetLogicIDFromPhysicID(int32_t physicID) {
  if (!IsValidLogicID(physicID)) return {-1, core::Error(fmt::format("physicID({}) is invalid", physicID))};
  unsigned logicID = 0;
  if (int rc = dcmi::GetDeviceLogicIdFromPhyId(static_cast<unsigned>(physicID), &logicID); rc != 0) {
    return {-1, core::Error(fmt::format("get logicID from physicID({}) failed, error code: {}", physicID, rc))};
  }
  if (logicID > static_cast<unsigned>(kMaxLogicID)) {
    return {-1, core::Error(fmt::format("get wrong logicID({}) from physicID({})", logicID, physicID))};
  }
  return static_cast<int32_t>(logicID);
}

// Needs at least one nonempty text: a chip with only a name is accepted, while three empty fields
// count as a failed query even though the library returned 0.
core::Result<ChipInfo> DcManager::DcGetChipInfo(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_chip_info chip{};
  if (int rc = dcmi::GetDeviceChipInfo(cardID, deviceID, &chip); rc != 0) {
    return core::Error(fmt::format("get device ChipInfo information failed, cardID({}), deviceID({}), error code: {}",
                                   cardID, deviceID, rc));
  }
  ChipInfo info{core::BoundedText(chip.chip_type, sizeof chip.chip_type),
                core::BoundedText(chip.chip_name, sizeof chip.chip_name),
                core::BoundedText(chip.chip_ver, sizeof chip.chip_ver)};
  if (info.Type.empty() && info.Name.empty() && info.Version.empty()) {
    return core::Error(fmt::format(
        "get device ChipInfo information failed, chip info is empty, cardID({}), deviceID({})", cardID, deviceID));
  }
  return info;
}

core::Result<int32_t> DcManager::DcGetDeviceHealth(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {-1, InvalidIDs(cardID, deviceID)};
  unsigned health = 0;
  if (int rc = dcmi::GetDeviceHealth(cardID, deviceID, &health); rc != 0) {
    return {-1, core::Error(fmt::format("get device (cardID: {}, deviceID: {}) health state failed, error code: {}",
                                        cardID, deviceID, rc))};
  }
  // The limit is the largest int32_t, and that value itself is refused as well. What passes
  // therefore fits the signed result, where -1 is kept for failure.
  if (health >= 2147483647u) {
    return {-1, core::Error(fmt::format("get wrong health state , device (cardID: {}, deviceID: {}) health: {}", cardID,
                                        deviceID, health))};
  }
  return static_cast<int32_t>(health);
}

// Failure is marked by the largest uint32_t, since the unsigned result has no room for -1. Valid
// codes are 0 to 127.
core::Result<uint32_t> DcManager::DcGetDeviceNetWorkHealth(int32_t cardID, int32_t deviceID) {
  constexpr uint32_t failed = 4294967295u;
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {failed, InvalidIDs(cardID, deviceID)};
  int result = 0;
  if (int rc = dcmi::GetDeviceNetworkHealth(cardID, deviceID, &result); rc != 0) {
    return {failed,
            core::Error(fmt::format("get device network healthCode failed, cardID({}), deviceID({}), error code: {}",
                                    cardID, deviceID, rc))};
  }
  // The cast turns a negative answer into a very large number, so the single comparison below also
  // refuses it: -1 becomes 4294967295.
  const auto code = static_cast<uint32_t>(result);
  if (code >= 128) {
    return {failed, core::Error(fmt::format(
                        "get wrong device network healthCode, cardID({}), deviceID({}), error healthCode: {}", cardID,
                        deviceID, code))};
  }
  return code;
}

// type selects which unit's usage is asked for. The rate is a percentage: 100 passes, 101 is an
// error.
core::Result<int32_t> DcManager::DcGetDeviceUtilizationRate(int32_t cardID, int32_t deviceID, DeviceType type) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {-1, InvalidIDs(cardID, deviceID)};
  unsigned rate = 0;
  if (int rc = dcmi::GetDeviceUtilizationRate(cardID, deviceID, type, &rate); rc != 0) {
    return {-1,
            core::Error(fmt::format("get device (cardID: {}, deviceID: {}) utilization rate: {} failed, error code: {}",
                                    cardID, deviceID, rate, rc))};
  }
  if (rate > 100) {
    return {-1, core::Error(fmt::format("get wrong device (cardID: {}, deviceID: {}) utilization rate: {}", cardID,
                                        deviceID, rate))};
  }
  return static_cast<int32_t>(rate);
}

core::Result<int32_t> DcManager::DcGetDeviceTemperature(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {-1, InvalidIDs(cardID, deviceID)};
  int temperature = 0;
  if (int rc = dcmi::GetDeviceTemperature(cardID, deviceID, &temperature); rc != 0) {
    return {-1, core::Error(fmt::format("get device (cardID: {}, deviceID: {}) temperature failed, error code is : {}",
                                        cardID, deviceID, rc))};
  }
  // Negative temperatures are legal down to and including -275, so the -1 returned on failure is
  // not distinguishable by value; callers have to look at the error.
  if (temperature < -275) {
    return {-1,
            core::Error(fmt::format("get wrong device temperature, devcie (cardID: {}, deviceID: {}), temperature: {}",
                                    cardID, deviceID, temperature))};
  }
  return temperature;
}

core::Result<float> DcManager::DcGetDeviceVoltage(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {-1.0f, InvalidIDs(cardID, deviceID)};
  unsigned voltage = 0;
  if (int rc = dcmi::GetDeviceVoltage(cardID, deviceID, &voltage); rc != 0) {
    return {-1.0f, core::Error(fmt::format(
                       "failed to obtain the voltage based on card_id({}) and device_id({}), error code: {}", cardID,
                       deviceID, rc))};
  }
  if (voltage >= 2147483647u) {
    return {-1.0f, core::Error(fmt::format(
                       "voltage value out of range(max is int32), card_id({}) and device_id({}), voltage: {}", cardID,
                       deviceID, voltage))};
  }
  // The library reports hundredths of a volt: a raw 86 becomes 0.86.
  return static_cast<float>(voltage) * 0.01f;
}

core::Result<float> DcManager::DcGetDevicePowerInfo(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {-1.0f, InvalidIDs(cardID, deviceID)};
  int power = 0;
  if (int rc = dcmi::GetDevicePowerInfo(cardID, deviceID, &power); rc != 0) {
    return {-1.0f,
            core::Error(fmt::format("failed to obtain the power based on card_id({}) and device_id({}), error code: {}",
                                    cardID, deviceID, rc))};
  }
  // The raw value is in tenths of a watt, so 1234 becomes 123.4. The conversion comes before the
  // sign check because the error message prints the converted value.
  const float watts = static_cast<float>(power) * 0.1f;
  if (power < 0) {
    return {-1.0f, core::Error(fmt::format("get wrong device power, card_id({}) and device_id({}), power: {:f}", cardID,
                                           deviceID, watts))};
  }
  return watts;
}

// Returns 0 on failure, which is also a possible frequency, so the error has to be checked and not
// the value.
core::Result<uint32_t> DcManager::DcGetDeviceFrequency(int32_t cardID, int32_t deviceID, DeviceType type) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {0u, InvalidIDs(cardID, deviceID)};
  unsigned frequency = 0;
  if (int rc = dcmi::GetDeviceFrequency(cardID, deviceID, type, &frequency); rc != 0) {
    return {0u, core::Error(
                    fmt::format("failed to obtain the frequency based on card_id({}) and device_id({}), error code: {}",
                                cardID, deviceID, rc))};
  }
  if (frequency >= 2147483647u) {
    return {0u, core::Error(
                    fmt::format("frequency value out of range [0, int32), card_id({}) and device_id({}), frequency: {}",
                                cardID, deviceID, frequency))};
  }
  return frequency;
}

core::Result<MemoryInfo> DcManager::DcGetMemoryInfo(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_get_memory_info_stru mem{};
  if (int rc = dcmi::GetDeviceMemoryInfoV3(cardID, deviceID, &mem); rc != 0) {
    return core::Error(fmt::format(
        "failed to obtain the memory info by v3 interface based on card_id({}) and device_id({}), error code: {}",
        cardID, deviceID, rc));
  }
  // Used memory is worked out as total minus available, so an answer with more available than
  // total would give a nonsensical use and is refused. Equal values are fine and mean that nothing
  // is in use.
  if (mem.memory_size < mem.memory_available) {
    return core::Error(fmt::format(
        "failed to obtain the memory info by v3 interface based on card_id({}) and device_id({}), total memory is "
        "less than available memory",
        cardID, deviceID));
  }
  return MemoryInfo{mem.memory_size, mem.memory_available, mem.freq, mem.utiliza};
}

// Answers a default record without asking the library, so this method cannot fail; the real query
// is FuncDcmiGetDeviceHbmInfo below.
core::Result<HbmInfo> DcManager::DcGetHbmInfo(int32_t, int32_t) { return HbmInfo{}; }

// A free function, so it can be used without a DcManager, but it still needs the library loaded by
// DcInit. Unlike the device temperature, a negative HBM temperature is refused as an error.
core::Result<HbmInfo> FuncDcmiGetDeviceHbmInfo(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_hbm_info hbm{};
  if (int rc = dcmi::GetDeviceHbmInfo(cardID, deviceID, &hbm); rc != 0) {
    return core::Error(fmt::format(
        "failed to obtain the hbm info based on card_id({}) and device_id({}), error code: {}", cardID, deviceID, rc));
  }
  if (hbm.temp < 0) {
    return core::Error(fmt::format("get wrong device HBM temporary, card_id({}) and device_id({}), HBM.temp: {}",
                                   cardID, deviceID, hbm.temp));
  }
  return HbmInfo{hbm.memory_size, hbm.freq, hbm.memory_usage, hbm.temp, hbm.bandwith_util_rate};
}

// Answers 0 without asking the library; FuncDcmiMcuGetPowerInfo does the query.
core::Result<float> DcManager::DcGetMcuPowerInfo(int32_t) { return 0.0f; }

// Power belongs to the whole card here, so there is no device ID. It has the scale of the device
// power: a raw 755 becomes 75.5, and negative values are errors.
core::Result<float> FuncDcmiMcuGetPowerInfo(int32_t cardID) {
  int power = 0;
  if (int rc = dcmi::McuGetPowerInfo(cardID, &power); rc != 0) {
    return {-1.0f, core::Error(fmt::format("mcu_get_power_info failed, error code is:{}", rc))};
  }
  const float watts = static_cast<float>(power) * 0.1f;
  if (power < 0) {
    return {-1.0f, core::Error(fmt::format("get wrong mcu_get_power_info, cardID: {}, power: {:f}", cardID, watts))};
  }
  return watts;
}

// Gives the number of error codes and only the first code. DcGetDeviceAllErrorCode makes the same
// library call but returns the list.
core::Result<ErrorCodeInfo> DcManager::DcGetDeviceErrorCode(int32_t cardID, int32_t deviceID) {
  const ErrorCodeInfo failed{-1, -1};
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {failed, InvalidIDs(cardID, deviceID)};
  int count = 0;
  // Zeroed first, so a device without errors gives a count of 0 and a code of 0. The -1 for both
  // appears only on failure.
  std::array<unsigned, kMaxErrorCodeCount> codes{};
  if (int rc = dcmi::GetDeviceErrorCodeV2(cardID, deviceID, &count, codes.data(), kMaxErrorCodeCount); rc != 0) {
    return {failed,
            core::Error(fmt::format("failed to obtain the device errorcode based on card_id({}) and device_id({}), "
                                    "error code: {}, error count: {}",
                                    cardID, deviceID, rc, count))};
  }
  if (count < 0 || count > kMaxErrorCodeCount) {
    return {failed,
            core::Error(fmt::format("get wrong errorcode count, card_id({}) and device_id({}), errorcode count: {}",
                                    cardID, deviceID, count))};
  }
  // Widening from unsigned keeps codes with the top bit set positive: 0x80E01801 stays 2162169857.
  return ErrorCodeInfo{count, static_cast<int64_t>(codes[0])};
}

core::Result<AllErrorCodes> DcManager::DcGetDeviceAllErrorCode(int32_t cardID, int32_t deviceID) {
  const AllErrorCodes failed{-1, {}};
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {failed, InvalidIDs(cardID, deviceID)};
  int count = 0;
  std::array<unsigned, kMaxErrorCodeCount> codes{};
  if (int rc = dcmi::GetDeviceErrorCodeV2(cardID, deviceID, &count, codes.data(), kMaxErrorCodeCount); rc != 0) {
    return {failed,
            core::Error(fmt::format("failed to obtain the device errorcode based on cardID({}) and deviceID({}), "
                                    "error code: {}, error count: {}",
                                    cardID, deviceID, rc, count))};
  }
  if (count < 0 || count > kMaxErrorCodeCount) {
    return {failed,
            core::Error(fmt::format("get wrong errorcode count, cardID({}) and deviceID({}), errorcode count: {}",
                                    cardID, deviceID, count))};
  }
  AllErrorCodes out{count, {}};
  // Walks the whole buffer, not just the first count entries, and keeps what is not zero. This
  // relies on the buffer starting out zeroed, and it means the list's length comes from the
  // entries and not from the count.
  for (unsigned code : codes) {
    if (code != 0) out.Codes.push_back(code);
  }
  return out;
}

core::Result<BoardInfo> DcManager::DcGetDeviceBoardInfo(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_board_info board{};
  if (int rc = dcmi::GetDeviceBoardInfo(cardID, deviceID, &board); rc != 0) {
    return core::Error(
        fmt::format("get board info failed, cardID({}) and deviceID({}) , error code: {}", cardID, deviceID, rc));
  }
  return BoardInfo{board.board_id, board.pcb_id, board.bom_id, board.slot_id};
}

core::Result<std::string> DcManager::DcGetProductType(int32_t cardID, int32_t deviceID) {
  // The buffer is zeroed and its size is given both to the library and to the conversion, so each
  // side knows the same limit.
  std::array<char, 64> buf{};
  if (int rc = dcmi::GetProductType(cardID, deviceID, buf.data(), static_cast<int>(buf.size())); rc != 0) {
    return core::Error(fmt::format("get product type failed, errCode: {}", rc));
  }
  return core::BoundedText(buf.data(), buf.size());
}

core::Result<int32_t> DcManager::DcGetNpuWorkMode(int32_t cardID) {
  // The library writes a single unsigned byte, so a successful result lies between 0 and 255 and
  // cannot be mistaken for the -1 of a failure.
  unsigned char mode = 0;
  if (int rc = dcmi::GetNpuWorkMode(cardID, &mode); rc != 0) {
    return {-1, core::Error(fmt::format("get npu work mode failed, errCode: {}", rc))};
  }
  return static_cast<int32_t>(mode);
}

// Lists the logic IDs card by card, in the card list's order and by rising device ID. It is all or
// nothing: one failing card or device makes the whole call fail, and the IDs gathered so far are
// dropped.
core::Result<LogicIDList> DcManager::DcGetLogicIDList() {
  const LogicIDList failed{-1, {}};
  auto cards = DcGetCardList();
  if (cards.err) return {failed, core::Error(fmt::format("get card list failed, error: {}", cards.err.message()))};
  LogicIDList out;
  for (int32_t cardID : cards.value.CardIDs) {
    auto num = DcGetDeviceNumInCard(cardID);
    if (num.err) {
      return {failed,
              core::Error(fmt::format("get device num by cardID: {} failed, error: {}", cardID, num.err.message()))};
    }
    // The limit is tested right after a card's devices are added and before any of them is asked
    // for its logic ID.
    out.Total += num.value;
    if (out.Total > kMaxDeviceNum) {
      return {failed, core::Error(fmt::format("get device num: {} greater than {}", out.Total, kMaxDeviceNum))};
    }
    // Device IDs are taken to run from 0 to the count minus 1. Two cards with one and two devices
    // therefore give three lookups and a total of 3.
    for (int32_t deviceID = 0; deviceID < num.value; ++deviceID) {
      auto logicID = DcGetDeviceLogicID(cardID, deviceID);
      if (logicID.err) {
        return {failed, core::Error(fmt::format("get device (cardID: {}, deviceID: {}) logic id failed, error: {}",
                                                cardID, deviceID, logicID.err.message()))};
      }
      out.LogicIDs.push_back(logicID.value);
    }
  }
  return out;
}

// Costs as much as listing all logic IDs, and it fails if any single device cannot be translated.
core::Result<int32_t> DcManager::DcGetDeviceCount() {
  auto list = DcGetLogicIDList();
  if (list.err) return {-1, core::Error(fmt::format("get device count failed, error: {}", list.err.message()))};
  return list.value.Total;
}

// Boot status is asked by card and device, so the logic ID is translated first. The error of that
// translation is replaced by a shorter message and its code is not passed on.
core::Result<int32_t> DcManager::DcGetDeviceBootStatus(int32_t logicID) {
  if (!IsValidLogicID(logicID)) return {-1, core::Error(fmt::format("input invalid logicID: {}", logicID))};
  auto ids = DcGetCardIDDeviceID(logicID);
  if (ids.err) return {-1, core::Error(fmt::format("failed to get cardID and deviceID by logicID({})", logicID))};
  const auto [cardID, deviceID] = ids.value;
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return {-1, InvalidIDs(cardID, deviceID)};
  // Starts from the finished status, not 0, so that is what is returned if the call succeeds
  // without writing to it.
  int status = kDcmiBootStatusFinish;
  if (int rc = dcmi::GetDeviceBootStatus(cardID, deviceID, &status); rc != 0) {
    return {-1, core::Error(fmt::format("device boot status errCode: {}", rc))};
  }
  return status;
}

// Triggers a hot reset of the device over the in-band channel. An empty error means that the
// library accepted the call; the state of the device afterwards is not checked here.
core::Error DcManager::DcSetDeviceReset(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  if (int rc = dcmi::SetDeviceReset(cardID, deviceID, kDcmiInbandChannel); rc != 0) {
    return core::Error(fmt::format("cardID({}) and deviceID({}) hot reset errCode: {}", cardID, deviceID, rc));
  }
  return {};
}

core::Result<std::string> DcManager::DcGetDeviceIPAddress(int32_t cardID, int32_t deviceID, int32_t ipType) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_ip_addr ip{}, mask{};
  // Only IPv6 has to be requested explicitly; otherwise the type stays 0 from the initialisation.
  // The same ipType later chooses the text format, so request and formatting agree.
  if (ipType == kDcmiIpAddrV6) ip.ip_type = kDcmiIpAddrV6;
  // Asks for port 0 of the RoCE type. The call also wants a place for the mask, which is not used
  // further.
  if (int rc = dcmi::GetDeviceIP(cardID, deviceID, kDcmiRocePort, 0, &ip, &mask); rc != 0) {
    return core::Error(
        fmt::format("get device IP address failed, cardID({}), deviceID({}), error code: {}", cardID, deviceID, rc));
  }
  return IPAddressText(ip, ipType);
}

core::Result<std::string> DcManager::DcGetDieID(int32_t cardID, int32_t deviceID, DcmiDieType type) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  // Tested before the library is called, since an enum parameter can still hold other values
  // through a cast.
  if (type != NDIE && type != VDIE) {
    return core::Error(
        fmt::format("dcmi die type can only be one of {} or {}", static_cast<int>(NDIE), static_cast<int>(VDIE)));
  }
  dcmi_die_id die{};
  if (int rc = dcmi::GetDeviceDieV2(cardID, deviceID, type, &die); rc != 0) {
    return core::Error(
        fmt::format("get chip die ID faied, cardID({}) and deviceID({}), error code: {}", cardID, deviceID, rc));
  }
  // The log line shows the words in decimal while the returned text is hex, so the two look
  // different for the same die.
  log::Debugf("cardID({}), deviceID({}) get die type({}) value {{[{} {} {} {} {}]}}", cardID, deviceID,
              static_cast<int>(type), die.soc_die[0], die.soc_die[1], die.soc_die[2], die.soc_die[3], die.soc_die[4]);
  return DieIDText(die);
}

core::Result<DevProcessInfo> DcManager::DcGetDevProcessInfo(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  std::array<dcmi_proc_mem_info, kMaxProcNum> procs{};
  int num = 0;
  if (int rc = dcmi::GetDeviceResourceInfo(cardID, deviceID, procs.data(), &num); rc != 0) {
    return core::Error(fmt::format("get device resource info failed, cardID({}) and deviceID({}) , error code: {}",
                                   cardID, deviceID, rc));
  }
  // The loop below trusts num as an index limit, so a count beyond the array must be refused
  // first. Zero is valid and gives an empty list.
  if (num < 0 || num > kMaxProcNum) {
    return core::Error(
        fmt::format("get invalid proccess num ({}), cardID({}) and deviceID({})", num, cardID, deviceID));
  }
  DevProcessInfo out;
  out.ProcNum = num;
  for (int i = 0; i < num; ++i) {
    // Converts bytes to MiB in floating point, so fractions survive: 3145728 bytes become 3.0 and
    // 1572864 become 1.5.
    out.DevProcArray.push_back({procs[i].proc_id, static_cast<double>(procs[i].proc_mem_usage) / 1048576.0});
  }
  return out;
}

core::Result<std::string> DcManager::DcGetPCIeBusInfo(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_pcie_info_all pcie{};
  if (int rc = dcmi::GetDevicePcieInfoV2(cardID, deviceID, &pcie); rc != 0) {
    return core::Error(
        fmt::format("get pcie bus info failed, cardID({}) and deviceID({}) , error code: {}", cardID, deviceID, rc));
  }
  std::string text = PCIeBusText(pcie);
  log::Debugf("pcie bus info is: '{}'", text);
  return text;
}

// Reads the chip's total resources, including the IDs of its virtual devices, which
// DcVGetDeviceInfo then queries one by one.
core::Result<SocTotalResource> DcManager::DcGetDeviceTotalResource(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_soc_total_resource total{};
  // The size is passed by pointer and has to match the struct for this subcommand. The other
  // resource queries follow the same pattern with their own struct and subcommand, and the pair
  // must be changed together.
  unsigned size = sizeof total;
  if (int rc = dcmi::GetDeviceInfo(cardID, deviceID, kDcmiMainCmdVDevMng, kVDevSubCmdTotalResource, &total, &size);
      rc != 0) {
    return core::Error(fmt::format("get device info failed, error is: {}", rc));
  }
  // Refused before the conversion, so a bad count is reported as an error and not quietly
  // shortened by the cap in convertSocTotalResource.
  if (total.vdev_num > kMaxVDevNum) return core::Error(fmt::format("get error virtual quantity: {}", total.vdev_num));
  return convertSocTotalResource(total);
}

// Same query pattern as the total, with the subcommand for free resources. No ID list is involved,
// so there is no count to check.
core::Result<SocFreeResource> DcManager::DcGetDeviceFreeResource(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_soc_free_resource free{};
  unsigned size = sizeof free;
  if (int rc = dcmi::GetDeviceInfo(cardID, deviceID, kDcmiMainCmdVDevMng, kVDevSubCmdFreeResource, &free, &size);
      rc != 0) {
    return core::Error(fmt::format("get device info failed, error is: {}", rc));
  }
  return convertSocFreeResource(free);
}

core::Result<VDevQueryStru> DcManager::DcGetDeviceVDevResource(int32_t cardID, int32_t deviceID, uint32_t vdevID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_vdev_query_stru query{};
  // The struct serves both as question and answer: the ID must be filled in before the call, and
  // the library writes the rest into the same buffer.
  query.vdev_id = vdevID;
  unsigned size = sizeof query;
  if (int rc = dcmi::GetDeviceInfo(cardID, deviceID, kDcmiMainCmdVDevMng, kVDevSubCmdVDevResource, &query, &size);
      rc != 0) {
    return core::Error(fmt::format("get device info failed, error is: {}", rc));
  }
  return VDevQueryStru{query.vdev_id, convertVDevQueryInfo(query.query_info)};
}

// Reports the activity of one virtual device. Unlike DcGetDeviceVDevResource it also checks that
// the ID lies between kMinVDevID and kMaxVDevID, both included. With a total of 100 and 30 free
// the used memory is 70; with 130 free it is 0, because the unsigned difference would wrap around.
core::Result<VDevActivityInfo> DcManager::DcGetVDevActivityInfo(int32_t cardID, int32_t deviceID, uint32_t vdevID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  if (vdevID < kMinVDevID || vdevID > kMaxVDevID) return core::Error(fmt::format("vDevID({}) invalid", vdevID));
  dcmi_vdev_query_stru query{};
  query.vdev_id = vdevID;
  unsigned size = sizeof query;
  if (int rc = dcmi::GetDeviceInfo(cardID, deviceID, kDcmiMainCmdVDevMng, kVDevSubCmdVDevActivity, &query, &size);
      rc != 0) {
    return core::Error(fmt::format("retCode: {}", rc));
  }
  const dcmi_computing_resource& c = query.query_info.computing;
  VDevActivityInfo out;
  // Takes the ID that was asked for and not the one in the answer. VDevAiCore is left at its
  // default, since the caller DcVGetDeviceInfo fills it from the resource query.
  out.VDevID = vdevID;
  out.VDevAiCoreRate = c.vdev_aicore_utilization;
  out.VDevTotalMem = c.vdev_memory_total;
  // More free than total is a wrong answer, not a huge use.
  out.VDevUsedMem = c.vdev_memory_total > c.vdev_memory_free ? c.vdev_memory_total - c.vdev_memory_free : 0;
  out.IsVirtualDev = true;
  return out;
}

// Collects everything about a chip's virtual devices: type check, totals, free resources, then two
// queries per device. Any failure up to the resource query ends the call, but a failed activity
// query does not. A chip without virtual devices succeeds with both lists empty.
core::Result<VirtualDevInfo> DcManager::DcVGetDeviceInfo(int32_t cardID, int32_t deviceID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  int unitType = 0;
  if (int rc = dcmi::GetDeviceType(cardID, deviceID, &unitType); rc != 0) {
    return core::Error(fmt::format("get device type failed, error is: {}", rc));
  }
  // Only units of the NPU type are handled; for others the resource queries are not attempted.
  if (unitType != kDcmiUnitNpu) return core::Error(fmt::format("not support unit type: {}", unitType));
  auto total = DcGetDeviceTotalResource(cardID, deviceID);
  if (total.err) return core::Error(fmt::format("get device total resource failed, error is: {}", total.err.message()));
  auto free = DcGetDeviceFreeResource(cardID, deviceID);
  if (free.err) return core::Error(fmt::format("get device free resource failed, error is: {}", free.err.message()));
  VirtualDevInfo out;
  out.TotalResource = std::move(total.value);
  out.FreeResource = free.value;
  // Loops over the IDs from the totals. Each round adds one entry to VDevInfo and one to
  // VDevActivityInfo, so index i means the same virtual device in both.
  for (uint32_t vdevID : out.TotalResource.VDevID) {
    auto vdev = DcGetDeviceVDevResource(cardID, deviceID, vdevID);
    if (vdev.err) {
      return core::Error(fmt::format("get device virtual resource failed, error is: {}", vdev.err.message()));
    }
    // Read before the record is moved into the list on the next line, because it must not be used
    // afterwards.
    const float aic = vdev.value.QueryInfo.Computing.Aic;
    out.VDevInfo.push_back(std::move(vdev.value));
    auto activity = DcGetVDevActivityInfo(cardID, deviceID, vdevID);
    if (activity.err) {
      log::Warnf("get cur vDev's activity info failed, err: {}", activity.err.message());
      // A default entry takes the place of the failed one, which keeps the two lists the same
      // length.
      activity.value = VDevActivityInfo{};
    }
    // Set after the error handling, so the core share is present even when the activity itself
    // could not be read.
    activity.value.VDevAiCore = aic;
    out.VDevActivityInfo.push_back(activity.value);
  }
  return out;
}

// The entry by logic ID: translates it and leaves the work to DcVGetDeviceInfo. Each layer puts
// its own text in front of the error, so the message reads from the outer step to the library's
// code.
core::Result<VirtualDevInfo> DcManager::DcGetVDeviceInfo(int32_t logicID) {
  if (!IsValidLogicID(logicID)) return core::Error(fmt::format("input invalid logicID: {}", logicID));
  auto ids = DcGetCardIDDeviceID(logicID);
  if (ids.err) return core::Error(fmt::format("get card id and device id failed, error is: {}", ids.err.message()));
  auto info = DcVGetDeviceInfo(ids.value.CardID, ids.value.DeviceID);
  if (info.err) return core::Error(fmt::format("get virtual device info failed, error is: {}", info.err.message()));
  return info;
}

// Creates a virtual device from a template name and the requested IDs, and returns the IDs and
// PCIe position that the library assigned. This changes the chip's state;
// DcSetDestroyVirtualDevice undoes it.
core::Result<CreateVDevOut> DcManager::DcCreateVirtualDevice(int32_t cardID, int32_t deviceID,
                                                             const CreateVDevRes& res) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  dcmi_create_vdev_res_stru in{};
  // The name is copied into a fixed array inside the request, so its length has to be checked
  // before the memcpy below.
  if (res.TemplateName.size() > sizeof in.template_name) {
    return core::Error("the length of template name exceeds the upper limit");
  }
  in.vdev_id = res.VDevID;
  in.vfg_id = res.VfgID;
  // Copies the characters only. The rest of the array is already zero from the initialisation of
  // in, so a shorter name is followed by zeros.
  std::memcpy(in.template_name, res.TemplateName.data(), res.TemplateName.size());
  dcmi_create_vdev_out out{};
  if (int rc = dcmi::CreateVDevice(cardID, deviceID, &in, &out); rc != 0) {
    return core::Error(fmt::format("create vdevice failed, error is: {}", rc));
  }
  return CreateVDevOut{out.vdev_id, out.pcie_bus, out.pcie_device, out.pcie_func, out.vfg_id};
}

// Variant of DcCreateVirtualDevice for callers that only know the logic ID. If the translation
// fails, nothing has been created.
core::Result<CreateVDevOut> DcManager::DcCreateVDevice(int32_t logicID, const CreateVDevRes& res) {
  if (!IsValidLogicID(logicID)) return core::Error(fmt::format("input invalid logicID: {}", logicID));
  auto ids = DcGetCardIDDeviceID(logicID);
  if (ids.err) return core::Error(fmt::format("get card id and device id failed, error is: {}", ids.err.message()));
  auto out = DcCreateVirtualDevice(ids.value.CardID, ids.value.DeviceID, res);
  if (out.err) return core::Error(fmt::format("create virtual device failed, error is: {}", out.err.message()));
  return out;
}

// The virtual device ID is handed on as it is, and the library decides whether it exists.
core::Error DcManager::DcSetDestroyVirtualDevice(int32_t cardID, int32_t deviceID, uint32_t vdevID) {
  if (!IsValidCardIDAndDeviceID(cardID, deviceID)) return InvalidIDs(cardID, deviceID);
  if (int rc = dcmi::DestroyVDevice(cardID, deviceID, vdevID); rc != 0) {
    return core::Error(fmt::format("destroy virtual device failed, error code: {}", rc));
  }
  return {};
}

// Variant by logic ID of DcSetDestroyVirtualDevice, the counterpart of DcCreateVDevice.
core::Error DcManager::DcDestroyVDevice(int32_t logicID, uint32_t vdevID) {
  if (!IsValidLogicID(logicID)) return core::Error(fmt::format("input invalid logicID: {}", logicID));
  auto ids = DcGetCardIDDeviceID(logicID);
  if (ids.err) return core::Error(fmt::format("get card id and device id failed, error is: {}", ids.err.message()));
  // The error object itself is the condition: it is true when there is an error, so a successful
  // call falls through to the empty result.
  if (auto err = DcSetDestroyVirtualDevice(ids.value.CardID, ids.value.DeviceID, vdevID)) {
    return core::Error(fmt::format("destroy virtual device failed, error is: {}", err.message()));
  }
  return {};
}

// Replaces the handler for all devices, since there is just one slot. An empty function clears it:
// later subscriptions are then refused, and events still arriving are logged and dropped. A
// delivery already running finishes with the old handler.
void DcManager::DcSetFaultEventCallFunc(FaultEventFunc handler) {
  // Built before the lock is taken, so the allocation and the move do not keep a delivering thread
  // waiting.
  auto fn = handler ? std::make_shared<const FaultEventFunc>(std::move(handler)) : nullptr;
  std::lock_guard lock(Slot().mu);
  Slot().fn = std::move(fn);
}

core::Error DcManager::DcSubscribeDeviceFaultEvent(int32_t cardID, int32_t deviceID) {
  // Insists on a handler up front, because events could arrive as soon as the subscription is
  // made. So call DcSetFaultEventCallFunc first.
  if (!StoredHandler()) return core::Error("callFunc is invalid, can't start subscribe");
  const dcmi_event_filter filter{};  // all zero: no filtering
  // Every subscription registers the same C function; the handler tells the devices apart by the
  // LogicID in the fault record.
  if (int rc = dcmi::SubscribeFaultEvent(cardID, deviceID, filter, dcmi::OnFaultEvent); rc != 0) {
    return core::Error(
        fmt::format("subscribe fault event failed, cardID({}) and deviceID({}), error code: {}", cardID, deviceID, rc));
  }
  return {};
}

}  // namespace vigil::npu
