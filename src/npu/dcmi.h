#pragma once
// Our own binding of Huawei's DCMI library (libdcmi.so): the library's record
// layouts, the table of its entry points (bound by core/dynlib.h), the calls
// under our own names (npu::dcmi) and the call layer `DcManager`, one
// synchronous operation per DCMI query.
//
// The library is found and vetted by npu/libpath.h, opened once and never
// closed by the agent. An entry point the library lacks leaves a null slot;
// its wrapper is never called through it and yields kDcmiFuncNotFound.
// Texts the library writes into fixed fields are read with bounds: a field
// without its NUL yields the field's bytes and nothing beyond.
//
// Threads: every operation runs on the DCMI library's own vendor-call thread
// (core::VendorExecutor), one at a time, never on the scheduler. The library
// calls dcmi::OnFaultEvent on a thread of its own; the fault handler slot it reads
// is thread-safe and the handler runs on that library thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "npu/libpath.h"

namespace vigil::npu {

// ---- glue return codes (besides the library's own: 0 success, else failure) ----
inline constexpr int kDcmiLoadFailed = -99999;    // null path, or dlopen failed
inline constexpr int kDcmiFuncNotFound = -99998;  // the library lacks the entry point
inline constexpr int kDcmiCloseFailed = -99997;   // dlclose failed

// ---- identifier ranges ----
inline constexpr int32_t kMaxCardID = 2147483646;
inline constexpr int32_t kMaxDeviceID = 3;
inline constexpr int32_t kMaxLogicID = 255;  // also physical IDs
inline constexpr int32_t kMaxCardNum = 64;
inline constexpr int32_t kMaxDeviceNumInCard = 4;
inline constexpr int32_t kMaxDeviceNum = 256;  // over all cards
inline constexpr uint32_t kMinVDevID = 100;
inline constexpr uint32_t kMaxVDevID = 1123;
inline constexpr int32_t kMaxErrorCodeCount = 128;
inline constexpr int32_t kMaxProcNum = 32;
inline constexpr uint32_t kMaxVDevNum = 32;

// ---- library enumeration values the agent passes or tests ----
inline constexpr int kDcmiFreqAicoreCurrent = 7;  // dcmi_freq_type DCMI_FREQ_AICORE_CURRENT_
inline constexpr int kDcmiMainCmdVDevMng = 52;    // dcmi_main_cmd DCMI_MAIN_CMD_VDEV_MNG
inline constexpr unsigned kVDevSubCmdVDevResource = 0;
inline constexpr unsigned kVDevSubCmdTotalResource = 1;
inline constexpr unsigned kVDevSubCmdFreeResource = 2;
inline constexpr unsigned kVDevSubCmdVDevActivity = 5;
inline constexpr int kDcmiUnitNpu = 0;   // dcmi_unit_type NPU_TYPE
inline constexpr int kDcmiRocePort = 1;  // dcmi_port_type DCMI_ROCE_PORT
inline constexpr int kDcmiIpAddrV4 = 0;  // dcmi_ip_addr_type
inline constexpr int kDcmiIpAddrV6 = 1;
inline constexpr int kDcmiInbandChannel = 1;      // dcmi_reset_channel INBAND_CHANNEL
inline constexpr int kDcmiBootStatusFinish = 3;   // dcmi_boot_status DCMI_BOOT_STATUS_FINISH
inline constexpr uint32_t kDcmiRdfxDetectOk = 0;  // dcmi_rdfx_detect_result: the two healthy results
inline constexpr uint32_t kDcmiRdfxDetectInit = 6;
inline constexpr uint32_t kDcmiDmsFaultEvent = 0;  // dcmi_event_type

// ---- the library's records (x86-64, natural alignment) ----
// Only the fields the agent reads or writes carry meaning; every record is
// zero-filled before a call.

struct dcmi_chip_info {
  unsigned char chip_type[32];
  unsigned char chip_name[32];
  unsigned char chip_ver[32];
  unsigned int aicore_cnt;
};
static_assert(sizeof(dcmi_chip_info) == 100 && offsetof(dcmi_chip_info, chip_type) == 0 &&
              offsetof(dcmi_chip_info, chip_name) == 32 && offsetof(dcmi_chip_info, chip_ver) == 64 &&
              offsetof(dcmi_chip_info, aicore_cnt) == 96);

struct dcmi_get_memory_info_stru {
  unsigned long long memory_size;
  unsigned long long memory_available;
  unsigned int freq;
  unsigned long long hugepagesize;
  unsigned long long hugepages_total;
  unsigned long long hugepages_free;
  unsigned int utiliza;
  unsigned char reserve[60];
};
static_assert(sizeof(dcmi_get_memory_info_stru) == 112 && offsetof(dcmi_get_memory_info_stru, memory_size) == 0 &&
              offsetof(dcmi_get_memory_info_stru, memory_available) == 8 &&
              offsetof(dcmi_get_memory_info_stru, freq) == 16 &&
              offsetof(dcmi_get_memory_info_stru, hugepagesize) == 24 &&
              offsetof(dcmi_get_memory_info_stru, hugepages_total) == 32 &&
              offsetof(dcmi_get_memory_info_stru, hugepages_free) == 40 &&
              offsetof(dcmi_get_memory_info_stru, utiliza) == 48 && offsetof(dcmi_get_memory_info_stru, reserve) == 52);

struct dcmi_hbm_info {
  unsigned long long memory_size;
  unsigned int freq;
  unsigned long long memory_usage;
  int temp;
  unsigned int bandwith_util_rate;
};
static_assert(sizeof(dcmi_hbm_info) == 32 && offsetof(dcmi_hbm_info, memory_size) == 0 &&
              offsetof(dcmi_hbm_info, freq) == 8 && offsetof(dcmi_hbm_info, memory_usage) == 16 &&
              offsetof(dcmi_hbm_info, temp) == 24 && offsetof(dcmi_hbm_info, bandwith_util_rate) == 28);

struct dcmi_board_info {
  unsigned int board_id;
  unsigned int pcb_id;
  unsigned int bom_id;
  unsigned int slot_id;
};
static_assert(sizeof(dcmi_board_info) == 16 && offsetof(dcmi_board_info, board_id) == 0 &&
              offsetof(dcmi_board_info, pcb_id) == 4 && offsetof(dcmi_board_info, bom_id) == 8 &&
              offsetof(dcmi_board_info, slot_id) == 12);

struct dcmi_pcie_info_all {
  unsigned int venderid;
  unsigned int subvenderid;
  unsigned int deviceid;
  unsigned int subdeviceid;
  int domain;
  unsigned int bdf_busid;
  unsigned int bdf_deviceid;
  unsigned int bdf_funcid;
  unsigned char reserve[32];
};
static_assert(sizeof(dcmi_pcie_info_all) == 64 && offsetof(dcmi_pcie_info_all, venderid) == 0 &&
              offsetof(dcmi_pcie_info_all, subvenderid) == 4 && offsetof(dcmi_pcie_info_all, deviceid) == 8 &&
              offsetof(dcmi_pcie_info_all, subdeviceid) == 12 && offsetof(dcmi_pcie_info_all, domain) == 16 &&
              offsetof(dcmi_pcie_info_all, bdf_busid) == 20 && offsetof(dcmi_pcie_info_all, bdf_deviceid) == 24 &&
              offsetof(dcmi_pcie_info_all, bdf_funcid) == 28 && offsetof(dcmi_pcie_info_all, reserve) == 32);

struct dcmi_die_id {
  unsigned int soc_die[5];
};
static_assert(sizeof(dcmi_die_id) == 20 && offsetof(dcmi_die_id, soc_die) == 0);

struct dcmi_ip_addr {
  unsigned char u_addr[16];  // IPv4 in the first 4 bytes, IPv6 in all 16
  unsigned int ip_type;      // kDcmiIpAddrV4 / kDcmiIpAddrV6
};
static_assert(sizeof(dcmi_ip_addr) == 20 && offsetof(dcmi_ip_addr, u_addr) == 0 &&
              offsetof(dcmi_ip_addr, ip_type) == 16);

struct dcmi_proc_mem_info {
  int proc_id;
  unsigned long long proc_mem_usage;
};
static_assert(sizeof(dcmi_proc_mem_info) == 16 && offsetof(dcmi_proc_mem_info, proc_id) == 0 &&
              offsetof(dcmi_proc_mem_info, proc_mem_usage) == 8);

struct dcmi_event_filter {
  unsigned long long filter_flag;
  unsigned int event_id;
  unsigned char severity;
  unsigned char node_type;
  unsigned char resv[32];
};
static_assert(sizeof(dcmi_event_filter) == 48 && offsetof(dcmi_event_filter, filter_flag) == 0 &&
              offsetof(dcmi_event_filter, event_id) == 8 && offsetof(dcmi_event_filter, severity) == 12 &&
              offsetof(dcmi_event_filter, node_type) == 13 && offsetof(dcmi_event_filter, resv) == 14);

struct dcmi_dms_fault_event {
  unsigned int event_id;
  unsigned short deviceid;
  unsigned char node_type;
  unsigned char node_id;
  unsigned char sub_node_type;
  unsigned char sub_node_id;
  unsigned char severity;
  unsigned char assertion;
  int event_serial_num;
  int notify_serial_num;
  unsigned long long alarm_raised_time;
  char event_name[256];
  char additional_info[32];
  unsigned char resv[32];
};
static_assert(sizeof(dcmi_dms_fault_event) == 352 && offsetof(dcmi_dms_fault_event, event_id) == 0 &&
              offsetof(dcmi_dms_fault_event, deviceid) == 4 && offsetof(dcmi_dms_fault_event, node_type) == 6 &&
              offsetof(dcmi_dms_fault_event, node_id) == 7 && offsetof(dcmi_dms_fault_event, sub_node_type) == 8 &&
              offsetof(dcmi_dms_fault_event, sub_node_id) == 9 && offsetof(dcmi_dms_fault_event, severity) == 10 &&
              offsetof(dcmi_dms_fault_event, assertion) == 11 &&
              offsetof(dcmi_dms_fault_event, event_serial_num) == 12 &&
              offsetof(dcmi_dms_fault_event, notify_serial_num) == 16 &&
              offsetof(dcmi_dms_fault_event, alarm_raised_time) == 24 &&
              offsetof(dcmi_dms_fault_event, event_name) == 32 &&
              offsetof(dcmi_dms_fault_event, additional_info) == 288 && offsetof(dcmi_dms_fault_event, resv) == 320);

struct dcmi_event {
  unsigned int type;  // dcmi_event_type
  union {
    dcmi_dms_fault_event dms_event;
  } event_t;
};
static_assert(sizeof(dcmi_event) == 360 && offsetof(dcmi_event, type) == 0 && offsetof(dcmi_event, event_t) == 8);

struct dcmi_create_vdev_res_stru {
  unsigned int vdev_id;
  unsigned int vfg_id;
  char template_name[32];
  unsigned char reserved[64];
};
static_assert(sizeof(dcmi_create_vdev_res_stru) == 104 && offsetof(dcmi_create_vdev_res_stru, vdev_id) == 0 &&
              offsetof(dcmi_create_vdev_res_stru, vfg_id) == 4 &&
              offsetof(dcmi_create_vdev_res_stru, template_name) == 8 &&
              offsetof(dcmi_create_vdev_res_stru, reserved) == 40);

struct dcmi_create_vdev_out {
  unsigned int vdev_id;
  unsigned int pcie_bus;
  unsigned int pcie_device;
  unsigned int pcie_func;
  unsigned int vfg_id;
  unsigned char reserved[32];
};
static_assert(sizeof(dcmi_create_vdev_out) == 52 && offsetof(dcmi_create_vdev_out, vdev_id) == 0 &&
              offsetof(dcmi_create_vdev_out, pcie_bus) == 4 && offsetof(dcmi_create_vdev_out, pcie_device) == 8 &&
              offsetof(dcmi_create_vdev_out, pcie_func) == 12 && offsetof(dcmi_create_vdev_out, vfg_id) == 16 &&
              offsetof(dcmi_create_vdev_out, reserved) == 20);

struct dcmi_base_resource {
  unsigned long long token;
  unsigned long long token_max;
  unsigned long long task_timeout;
  unsigned int vfg_id;
  unsigned char vip_mode;
  unsigned char reserved[31];
};
static_assert(sizeof(dcmi_base_resource) == 64 && offsetof(dcmi_base_resource, token) == 0 &&
              offsetof(dcmi_base_resource, token_max) == 8 && offsetof(dcmi_base_resource, task_timeout) == 16 &&
              offsetof(dcmi_base_resource, vfg_id) == 24 && offsetof(dcmi_base_resource, vip_mode) == 28 &&
              offsetof(dcmi_base_resource, reserved) == 29);

struct dcmi_computing_resource {
  float aic;
  float aiv;
  unsigned short dsa;
  unsigned short rtsq;
  unsigned short acsq;
  unsigned short cdqm;
  unsigned short c_core;
  unsigned short ffts;
  unsigned short sdma;
  unsigned short pcie_dma;
  unsigned long long memory_size;
  unsigned int event_id;
  unsigned int notify_id;
  unsigned int stream_id;
  unsigned int model_id;
  unsigned short topic_schedule_aicpu;
  unsigned short host_ctrl_cpu;
  unsigned short host_aicpu;
  unsigned short device_aicpu;
  unsigned short topic_ctrl_cpu_slot;
  unsigned int vdev_aicore_utilization;
  unsigned long long vdev_memory_total;
  unsigned long long vdev_memory_free;
  unsigned char reserved[12];
};
static_assert(sizeof(dcmi_computing_resource) == 96 && offsetof(dcmi_computing_resource, aic) == 0 &&
              offsetof(dcmi_computing_resource, aiv) == 4 && offsetof(dcmi_computing_resource, dsa) == 8 &&
              offsetof(dcmi_computing_resource, rtsq) == 10 && offsetof(dcmi_computing_resource, acsq) == 12 &&
              offsetof(dcmi_computing_resource, cdqm) == 14 && offsetof(dcmi_computing_resource, c_core) == 16 &&
              offsetof(dcmi_computing_resource, ffts) == 18 && offsetof(dcmi_computing_resource, sdma) == 20 &&
              offsetof(dcmi_computing_resource, pcie_dma) == 22 &&
              offsetof(dcmi_computing_resource, memory_size) == 24 &&
              offsetof(dcmi_computing_resource, event_id) == 32 && offsetof(dcmi_computing_resource, notify_id) == 36 &&
              offsetof(dcmi_computing_resource, stream_id) == 40 && offsetof(dcmi_computing_resource, model_id) == 44 &&
              offsetof(dcmi_computing_resource, topic_schedule_aicpu) == 48 &&
              offsetof(dcmi_computing_resource, host_ctrl_cpu) == 50 &&
              offsetof(dcmi_computing_resource, host_aicpu) == 52 &&
              offsetof(dcmi_computing_resource, device_aicpu) == 54 &&
              offsetof(dcmi_computing_resource, topic_ctrl_cpu_slot) == 56 &&
              offsetof(dcmi_computing_resource, vdev_aicore_utilization) == 60 &&
              offsetof(dcmi_computing_resource, vdev_memory_total) == 64 &&
              offsetof(dcmi_computing_resource, vdev_memory_free) == 72 &&
              offsetof(dcmi_computing_resource, reserved) == 80);

struct dcmi_media_resource {
  float jpegd;
  float jpege;
  float vpc;
  float vdec;
  float pngd;
  float venc;
  unsigned char reserved[32];
};
static_assert(sizeof(dcmi_media_resource) == 56 && offsetof(dcmi_media_resource, jpegd) == 0 &&
              offsetof(dcmi_media_resource, jpege) == 4 && offsetof(dcmi_media_resource, vpc) == 8 &&
              offsetof(dcmi_media_resource, vdec) == 12 && offsetof(dcmi_media_resource, pngd) == 16 &&
              offsetof(dcmi_media_resource, venc) == 20 && offsetof(dcmi_media_resource, reserved) == 24);

struct dcmi_soc_total_resource {
  unsigned int vdev_num;
  unsigned int vdev_id[32];
  unsigned int vfg_num;
  unsigned int vfg_bitmap;
  dcmi_base_resource base;
  dcmi_computing_resource computing;
  dcmi_media_resource media;
};
static_assert(sizeof(dcmi_soc_total_resource) == 360 && offsetof(dcmi_soc_total_resource, vdev_num) == 0 &&
              offsetof(dcmi_soc_total_resource, vdev_id) == 4 && offsetof(dcmi_soc_total_resource, vfg_num) == 132 &&
              offsetof(dcmi_soc_total_resource, vfg_bitmap) == 136 && offsetof(dcmi_soc_total_resource, base) == 144 &&
              offsetof(dcmi_soc_total_resource, computing) == 208 && offsetof(dcmi_soc_total_resource, media) == 304);

struct dcmi_soc_free_resource {
  unsigned int vfg_num;
  unsigned int vfg_bitmap;
  dcmi_base_resource base;
  dcmi_computing_resource computing;
  dcmi_media_resource media;
};
static_assert(sizeof(dcmi_soc_free_resource) == 224 && offsetof(dcmi_soc_free_resource, vfg_num) == 0 &&
              offsetof(dcmi_soc_free_resource, vfg_bitmap) == 4 && offsetof(dcmi_soc_free_resource, base) == 8 &&
              offsetof(dcmi_soc_free_resource, computing) == 72 && offsetof(dcmi_soc_free_resource, media) == 168);

struct dcmi_vdev_query_info {
  char name[16];
  unsigned int status;
  unsigned int is_container_used;
  unsigned int vfid;
  unsigned int vfg_id;
  unsigned long long container_id;
  dcmi_base_resource base;
  dcmi_computing_resource computing;
  dcmi_media_resource media;
};
static_assert(sizeof(dcmi_vdev_query_info) == 256 && offsetof(dcmi_vdev_query_info, name) == 0 &&
              offsetof(dcmi_vdev_query_info, status) == 16 && offsetof(dcmi_vdev_query_info, is_container_used) == 20 &&
              offsetof(dcmi_vdev_query_info, vfid) == 24 && offsetof(dcmi_vdev_query_info, vfg_id) == 28 &&
              offsetof(dcmi_vdev_query_info, container_id) == 32 && offsetof(dcmi_vdev_query_info, base) == 40 &&
              offsetof(dcmi_vdev_query_info, computing) == 104 && offsetof(dcmi_vdev_query_info, media) == 200);

struct dcmi_vdev_query_stru {
  unsigned int vdev_id;
  dcmi_vdev_query_info query_info;
};
static_assert(sizeof(dcmi_vdev_query_stru) == 264 && offsetof(dcmi_vdev_query_stru, vdev_id) == 0 &&
              offsetof(dcmi_vdev_query_stru, query_info) == 8);

// ---- the entry-point table ----

using dcmi_fault_handler = void (*)(dcmi_event*);

// One slot per entry point, resolved in this order; a slot stays null when the
// library lacks the name. The four untyped slots are looked up but never called.
struct DcmiFuncs {
  int (*dcmi_init_func)() = nullptr;
  void (*dcmi_get_card_num_list_func)() = nullptr;
  int (*dcmi_get_device_num_in_card_func)(int, int*) = nullptr;
  int (*dcmi_get_device_logic_id_func)(int*, int, int) = nullptr;
  int (*dcmi_create_vdevice_func)(int, int, dcmi_create_vdev_res_stru*, dcmi_create_vdev_out*) = nullptr;
  int (*dcmi_get_device_info_func)(int, int, int, unsigned int, void*, unsigned int*) = nullptr;
  int (*dcmi_set_destroy_vdevice_func)(int, int, unsigned int) = nullptr;
  int (*dcmi_get_device_type_func)(int, int, int*) = nullptr;
  int (*dcmi_get_device_health_func)(int, int, unsigned int*) = nullptr;
  int (*dcmi_get_device_utilization_rate_func)(int, int, int, unsigned int*) = nullptr;
  int (*dcmi_get_device_temperature_func)(int, int, int*) = nullptr;
  int (*dcmi_get_device_voltage_func)(int, int, unsigned int*) = nullptr;
  int (*dcmi_get_device_power_info_func)(int, int, int*) = nullptr;
  int (*dcmi_get_device_frequency_func)(int, int, int, unsigned int*) = nullptr;
  int (*dcmi_get_device_memory_info_v3_func)(int, int, dcmi_get_memory_info_stru*) = nullptr;
  int (*dcmi_get_device_hbm_info_func)(int, int, dcmi_hbm_info*) = nullptr;
  int (*dcmi_get_device_errorcode_v2_func)(int, int, int*, unsigned int*, unsigned int) = nullptr;
  int (*dcmi_get_device_chip_info_func)(int, int, dcmi_chip_info*) = nullptr;
  int (*dcmi_get_device_phyid_from_logicid_func)(unsigned int, unsigned int*) = nullptr;
  int (*dcmi_get_device_logicid_from_phyid_func)(unsigned int, unsigned int*) = nullptr;
  int (*dcmi_get_device_ip_func)(int, int, int, int, dcmi_ip_addr*, dcmi_ip_addr*) = nullptr;
  int (*dcmi_get_device_network_health_func)(int, int, int*) = nullptr;
  int (*dcmi_get_card_list_func)(int*, int*, int) = nullptr;
  void (*dcmi_get_device_id_in_card_func)() = nullptr;
  void (*dcmi_get_memory_info_func)() = nullptr;
  void (*dcmi_get_device_errorcode_func)() = nullptr;
  int (*dcmi_get_card_id_device_id_from_logicid_func)(int*, int*, unsigned int) = nullptr;
  int (*dcmi_mcu_get_power_info_func)(int, int*) = nullptr;
  int (*dcmi_get_product_type_func)(int, int, char*, int) = nullptr;
  int (*dcmi_set_device_reset_func)(int, int, int) = nullptr;
  int (*dcmi_get_device_boot_status_func)(int, int, int*) = nullptr;
  int (*dcmi_subscribe_fault_event_func)(int, int, dcmi_event_filter, dcmi_fault_handler) = nullptr;
  int (*dcmi_get_npu_work_mode_func)(int, unsigned char*) = nullptr;
  int (*dcmi_get_device_die_v2_func)(int, int, int, dcmi_die_id*) = nullptr;
  int (*dcmi_get_device_resource_info_func)(int, int, dcmi_proc_mem_info*, int*) = nullptr;
  int (*dcmi_get_device_pcie_info_v2_func)(int, int, dcmi_pcie_info_all*) = nullptr;
  int (*dcmi_get_device_board_info_func)(int, int, dcmi_board_info*) = nullptr;
};

// The table as last filled by dcmi::Load (all null before). Written only by
// dcmi::Load / dcmi::Unload, which the agent runs before any other call.
const DcmiFuncs& DcmiTable();

// ---- the call layer under our own names ----

namespace dcmi {

// Opens the library (lazily bound, its symbols global: the vendor's own
// libraries it opens resolve against it) and fills the table. 0, or
// kDcmiLoadFailed after logging the loader's reason.
int Load(const char* path);
// Closes the library when one is open and empties the table: 0 or kDcmiCloseFailed.
int Unload();

// One call per entry point used: the library's result, or kDcmiFuncNotFound
// when the library lacks it.
int Init();
int GetCardList(int* card_num, int* card_list, int list_len);
int GetDeviceNumInCard(int card_id, int* device_num);
int GetDeviceLogicID(int* device_logic_id, int card_id, int device_id);
int GetCardIdDeviceIdFromLogicId(int* card_id, int* device_id, unsigned int device_logic_id);
int GetDevicePhyIdFromLogicId(unsigned int logicid, unsigned int* phyid);
int GetDeviceLogicIdFromPhyId(unsigned int phyid, unsigned int* logicid);
int GetDeviceChipInfo(int card_id, int device_id, dcmi_chip_info* chip_info);
int GetDeviceHealth(int card_id, int device_id, unsigned int* health);
int GetDeviceNetworkHealth(int card_id, int device_id, int* result);
int GetDeviceUtilizationRate(int card_id, int device_id, int input_type, unsigned int* rate);
int GetDeviceTemperature(int card_id, int device_id, int* temperature);
int GetDeviceVoltage(int card_id, int device_id, unsigned int* voltage);
int GetDevicePowerInfo(int card_id, int device_id, int* power);
int McuGetPowerInfo(int card_id, int* power);
int GetDeviceFrequency(int card_id, int device_id, int freq_type, unsigned int* frequency);
int GetDeviceMemoryInfoV3(int card_id, int device_id, dcmi_get_memory_info_stru* info);
int GetDeviceHbmInfo(int card_id, int device_id, dcmi_hbm_info* info);
int GetDeviceErrorCodeV2(int card_id, int device_id, int* error_count, unsigned int* error_code_list,
                         unsigned int list_len);
int GetDeviceBoardInfo(int card_id, int device_id, dcmi_board_info* info);
int GetProductType(int card_id, int device_id, char* product_type_str, int buf_size);
int GetNpuWorkMode(int card_id, unsigned char* work_mode);
int GetDeviceType(int card_id, int device_id, int* unit_type);
int GetDeviceInfo(int card_id, int device_id, int main_cmd, unsigned int sub_cmd, void* buf, unsigned int* size);
int CreateVDevice(int card_id, int device_id, dcmi_create_vdev_res_stru* res, dcmi_create_vdev_out* out);
int DestroyVDevice(int card_id, int device_id, unsigned int vdev_id);
int GetDeviceIP(int card_id, int device_id, int port_type, int port_id, dcmi_ip_addr* ip, dcmi_ip_addr* mask);
int GetDeviceDieV2(int card_id, int device_id, int die_type, dcmi_die_id* die_id);
int GetDeviceResourceInfo(int card_id, int device_id, dcmi_proc_mem_info* proc_info, int* proc_num);
int GetDevicePcieInfoV2(int card_id, int device_id, dcmi_pcie_info_all* pcie_info);
int SetDeviceReset(int card_id, int device_id, int channel);
int GetDeviceBootStatus(int card_id, int device_id, int* boot_status);
int SubscribeFaultEvent(int card_id, int device_id, dcmi_event_filter filter, dcmi_fault_handler handler);

// The callback handed to SubscribeFaultEvent; runs on the library's
// thread. Copies the fault record and passes it on; a null event is ignored.
void OnFaultEvent(dcmi_event* event);
// Builds the DevFaultInfo (the time is now, in Unix ms) and calls the stored
// handler, or logs "no fault event call back func" when there is none.
void DeliverFault(dcmi_dms_fault_event fault);

}  // namespace dcmi

// ---- the agent's records ----

struct ChipInfo {
  std::string Type, Name, Version;
  bool operator==(const ChipInfo&) const = default;
};

struct MemoryInfo {
  uint64_t MemorySize = 0;
  uint64_t MemoryAvailable = 0;
  uint32_t Frequency = 0;
  uint32_t Utilization = 0;
  bool operator==(const MemoryInfo&) const = default;
};

struct HbmInfo {
  uint64_t MemorySize = 0;
  uint32_t Frequency = 0;
  uint64_t Usage = 0;
  int32_t Temp = 0;
  uint32_t BandWidthUtilRate = 0;
  bool operator==(const HbmInfo&) const = default;
};

struct BoardInfo {
  uint32_t BoardId = 0, PcbId = 0, BomId = 0, SlotId = 0;
  bool operator==(const BoardInfo&) const = default;
};

struct DevFaultInfo {
  int64_t EventID = 0;
  int32_t LogicID = 0;
  int8_t Severity = 0;
  int8_t Assertion = 0;
  int64_t AlarmRaisedTime = 0;  // Unix milliseconds
  bool operator==(const DevFaultInfo&) const = default;
};
// The record with its field names, as "%+v" prints it:
// "{EventID:2162163713 LogicID:3 Severity:2 Assertion:1 AlarmRaisedTime:1700000000000}".
std::string FieldText(const DevFaultInfo& f);

struct DevProcInfo {
  int32_t Pid = 0;
  double MemUsage = 0;  // MiB
  bool operator==(const DevProcInfo&) const = default;
};

struct DevProcessInfo {
  std::vector<DevProcInfo> DevProcArray;
  int32_t ProcNum = 0;
  bool operator==(const DevProcessInfo&) const = default;
};

struct BaseResource {
  uint64_t Token = 0, TokenMax = 0, TaskTimeout = 0;
  uint32_t VfgID = 0;
  uint8_t VipMode = 0;
  bool operator==(const BaseResource&) const = default;
};

struct ComputingResource {
  float Aic = 0, Aiv = 0;
  uint16_t Dsa = 0, Rtsq = 0, Acsq = 0, Cdqm = 0, CCore = 0, Ffts = 0, Sdma = 0, PcieDma = 0;
  uint64_t MemorySize = 0;
  uint32_t EventID = 0, NotifyID = 0, StreamID = 0, ModelID = 0;
  uint16_t TopicScheduleAicpu = 0, HostCtrlCPU = 0, HostAicpu = 0, DeviceAicpu = 0, TopicCtrlCPUSlot = 0;
  bool operator==(const ComputingResource&) const = default;
};

struct MediaResource {
  float Jpegd = 0, Jpege = 0, Vpc = 0, Vdec = 0, Pngd = 0, Venc = 0;
  bool operator==(const MediaResource&) const = default;
};

struct SocTotalResource {
  uint32_t VDevNum = 0;
  std::vector<uint32_t> VDevID;
  uint32_t VfgNum = 0, VfgBitmap = 0;
  BaseResource Base;
  ComputingResource Computing;
  MediaResource Media;
  bool operator==(const SocTotalResource&) const = default;
};

struct SocFreeResource {
  uint32_t VfgNum = 0, VfgBitmap = 0;
  BaseResource Base;
  ComputingResource Computing;
  MediaResource Media;
  bool operator==(const SocFreeResource&) const = default;
};

struct VDevQueryInfo {
  std::string Name;  // the template name
  uint32_t Status = 0, IsContainerUsed = 0, Vfid = 0, VfgID = 0;
  uint64_t ContainerID = 0;
  BaseResource Base;
  ComputingResource Computing;
  MediaResource Media;
  bool operator==(const VDevQueryInfo&) const = default;
};

struct VDevQueryStru {
  uint32_t VDevID = 0;
  VDevQueryInfo QueryInfo;
  bool operator==(const VDevQueryStru&) const = default;
};

struct VDevActivityInfo {
  uint32_t VDevID = 0;
  uint32_t VDevAiCoreRate = 0;
  uint64_t VDevTotalMem = 0;
  uint64_t VDevUsedMem = 0;
  double VDevAiCore = 0;
  bool IsVirtualDev = false;
  bool operator==(const VDevActivityInfo&) const = default;
};

struct VirtualDevInfo {
  SocTotalResource TotalResource;
  SocFreeResource FreeResource;
  std::vector<VDevQueryStru> VDevInfo;
  std::vector<npu::VDevActivityInfo> VDevActivityInfo;  // one per entry of VDevInfo, in the same order
  bool operator==(const VirtualDevInfo&) const = default;
};

struct CreateVDevRes {
  uint32_t VDevID = 0;
  uint32_t VfgID = 0;
  std::string TemplateName;
};

struct CreateVDevOut {
  uint32_t VDevID = 0, PcieBus = 0, PcieDevice = 0, PcieFunc = 0, VfgID = 0;
  bool operator==(const CreateVDevOut&) const = default;
};

// Passed through to the frequency (dcmi_freq_type) and utilisation (input_type) queries.
using DeviceType = int32_t;

// The agent's dcmi_die_type.
enum DcmiDieType : int32_t { NDIE = 0, VDIE = 1 };

// Results of more than one value.
struct CardList {
  int32_t Count = 0;             // as the library reported it
  std::vector<int32_t> CardIDs;  // the first Count entries, negative ones dropped
  bool operator==(const CardList&) const = default;
};

struct CardDeviceID {
  int32_t CardID = -1;
  int32_t DeviceID = -1;
  bool operator==(const CardDeviceID&) const = default;
};

struct ErrorCodeInfo {
  int32_t Count = -1;
  int64_t Code = -1;  // the first code; 0 when there is none
  bool operator==(const ErrorCodeInfo&) const = default;
};

struct AllErrorCodes {
  int32_t Count = -1;
  std::vector<int64_t> Codes;  // the non-zero entries, in order
  bool operator==(const AllErrorCodes&) const = default;
};

struct LogicIDList {
  int32_t Total = 0;
  std::vector<int32_t> LogicIDs;
  bool operator==(const LogicIDList&) const = default;
};

// The registered fault handler; runs on the library's callback thread.
using FaultEventFunc = std::function<void(DevFaultInfo)>;

// ---- the call layer ----

// Every operation returns its result with an error; on error the result is
// the fixed failure value (-1 for signed integers, 4294967295 for the network
// health code, -1.0 for power and voltage, 0 for frequency and the other
// unsigned results, empty otherwise).
class DcDriverInterface {
 public:
  virtual ~DcDriverInterface() = default;

  virtual core::Result<CreateVDevOut> DcCreateVDevice(int32_t logicID, const CreateVDevRes& res) = 0;
  virtual core::Result<CreateVDevOut> DcCreateVirtualDevice(int32_t cardID, int32_t deviceID,
                                                            const CreateVDevRes& res) = 0;
  virtual core::Error DcDestroyVDevice(int32_t logicID, uint32_t vdevID) = 0;
  virtual core::Result<CardDeviceID> DcGetCardIDDeviceID(int32_t logicID) = 0;
  virtual core::Result<CardList> DcGetCardList() = 0;
  virtual core::Result<ChipInfo> DcGetChipInfo(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<DevProcessInfo> DcGetDevProcessInfo(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<AllErrorCodes> DcGetDeviceAllErrorCode(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<BoardInfo> DcGetDeviceBoardInfo(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<int32_t> DcGetDeviceBootStatus(int32_t logicID) = 0;
  virtual core::Result<int32_t> DcGetDeviceCount() = 0;
  virtual core::Result<ErrorCodeInfo> DcGetDeviceErrorCode(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<SocFreeResource> DcGetDeviceFreeResource(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<uint32_t> DcGetDeviceFrequency(int32_t cardID, int32_t deviceID, DeviceType type) = 0;
  virtual core::Result<int32_t> DcGetDeviceHealth(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<std::string> DcGetDeviceIPAddress(int32_t cardID, int32_t deviceID, int32_t ipType) = 0;
  virtual core::Result<int32_t> DcGetDeviceLogicID(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<uint32_t> DcGetDeviceNetWorkHealth(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<int32_t> DcGetDeviceNumInCard(int32_t cardID) = 0;
  virtual core::Result<float> DcGetDevicePowerInfo(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<int32_t> DcGetDeviceTemperature(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<SocTotalResource> DcGetDeviceTotalResource(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<int32_t> DcGetDeviceUtilizationRate(int32_t cardID, int32_t deviceID, DeviceType type) = 0;
  virtual core::Result<VDevQueryStru> DcGetDeviceVDevResource(int32_t cardID, int32_t deviceID, uint32_t vdevID) = 0;
  virtual core::Result<float> DcGetDeviceVoltage(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<std::string> DcGetDieID(int32_t cardID, int32_t deviceID, DcmiDieType type) = 0;
  virtual core::Result<HbmInfo> DcGetHbmInfo(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<int32_t> DcGetLogicIDFromPhysicID(int32_t physicID) = 0;
  virtual core::Result<LogicIDList> DcGetLogicIDList() = 0;
  virtual core::Result<float> DcGetMcuPowerInfo(int32_t cardID) = 0;
  virtual core::Result<MemoryInfo> DcGetMemoryInfo(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<int32_t> DcGetNpuWorkMode(int32_t cardID) = 0;
  virtual core::Result<std::string> DcGetPCIeBusInfo(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<int32_t> DcGetPhysicIDFromLogicID(int32_t logicID) = 0;
  virtual core::Result<std::string> DcGetProductType(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<VDevActivityInfo> DcGetVDevActivityInfo(int32_t cardID, int32_t deviceID, uint32_t vdevID) = 0;
  virtual core::Result<VirtualDevInfo> DcGetVDeviceInfo(int32_t logicID) = 0;
  virtual core::Error DcInit() = 0;
  virtual core::Error DcSetDestroyVirtualDevice(int32_t cardID, int32_t deviceID, uint32_t vdevID) = 0;
  virtual core::Error DcSetDeviceReset(int32_t cardID, int32_t deviceID) = 0;
  // Stores the one process-wide fault handler, replacing any earlier one.
  virtual void DcSetFaultEventCallFunc(FaultEventFunc handler) = 0;
  virtual core::Error DcShutDown() = 0;
  // No range check: -1, -1 means every device.
  virtual core::Error DcSubscribeDeviceFaultEvent(int32_t cardID, int32_t deviceID) = 0;
  virtual core::Result<VirtualDevInfo> DcVGetDeviceInfo(int32_t cardID, int32_t deviceID) = 0;
};

// The plain call layer. Its only state is how DcInit finds the library: the
// library handle, the table and the fault handler are process-wide, as the
// library itself is.
class DcManager : public DcDriverInterface {
 public:
  explicit DcManager(LibLocator locator = {}) : locator_(std::move(locator)) {}
  core::Result<CreateVDevOut> DcCreateVDevice(int32_t logicID, const CreateVDevRes& res) override;
  core::Result<CreateVDevOut> DcCreateVirtualDevice(int32_t cardID, int32_t deviceID,
                                                    const CreateVDevRes& res) override;
  core::Error DcDestroyVDevice(int32_t logicID, uint32_t vdevID) override;
  core::Result<CardDeviceID> DcGetCardIDDeviceID(int32_t logicID) override;
  core::Result<CardList> DcGetCardList() override;
  core::Result<ChipInfo> DcGetChipInfo(int32_t cardID, int32_t deviceID) override;
  core::Result<DevProcessInfo> DcGetDevProcessInfo(int32_t cardID, int32_t deviceID) override;
  core::Result<AllErrorCodes> DcGetDeviceAllErrorCode(int32_t cardID, int32_t deviceID) override;
  core::Result<BoardInfo> DcGetDeviceBoardInfo(int32_t cardID, int32_t deviceID) override;
  core::Result<int32_t> DcGetDeviceBootStatus(int32_t logicID) override;
  core::Result<int32_t> DcGetDeviceCount() override;
  core::Result<ErrorCodeInfo> DcGetDeviceErrorCode(int32_t cardID, int32_t deviceID) override;
  core::Result<SocFreeResource> DcGetDeviceFreeResource(int32_t cardID, int32_t deviceID) override;
  core::Result<uint32_t> DcGetDeviceFrequency(int32_t cardID, int32_t deviceID, DeviceType type) override;
  core::Result<int32_t> DcGetDeviceHealth(int32_t cardID, int32_t deviceID) override;
  core::Result<std::string> DcGetDeviceIPAddress(int32_t cardID, int32_t deviceID, int32_t ipType) override;
  core::Result<int32_t> DcGetDeviceLogicID(int32_t cardID, int32_t deviceID) override;
  core::Result<uint32_t> DcGetDeviceNetWorkHealth(int32_t cardID, int32_t deviceID) override;
  core::Result<int32_t> DcGetDeviceNumInCard(int32_t cardID) override;
  core::Result<float> DcGetDevicePowerInfo(int32_t cardID, int32_t deviceID) override;
  core::Result<int32_t> DcGetDeviceTemperature(int32_t cardID, int32_t deviceID) override;
  core::Result<SocTotalResource> DcGetDeviceTotalResource(int32_t cardID, int32_t deviceID) override;
  core::Result<int32_t> DcGetDeviceUtilizationRate(int32_t cardID, int32_t deviceID, DeviceType type) override;
  core::Result<VDevQueryStru> DcGetDeviceVDevResource(int32_t cardID, int32_t deviceID, uint32_t vdevID) override;
  core::Result<float> DcGetDeviceVoltage(int32_t cardID, int32_t deviceID) override;
  core::Result<std::string> DcGetDieID(int32_t cardID, int32_t deviceID, DcmiDieType type) override;
  // No HBM here: an all-zero record, no library call (the 910 family replaces it).
  core::Result<HbmInfo> DcGetHbmInfo(int32_t cardID, int32_t deviceID) override;
  core::Result<int32_t> DcGetLogicIDFromPhysicID(int32_t physicID) override;
  core::Result<LogicIDList> DcGetLogicIDList() override;
  // No MCU power here: 0, no library call (the 310P family replaces it).
  core::Result<float> DcGetMcuPowerInfo(int32_t cardID) override;
  core::Result<MemoryInfo> DcGetMemoryInfo(int32_t cardID, int32_t deviceID) override;
  core::Result<int32_t> DcGetNpuWorkMode(int32_t cardID) override;
  core::Result<std::string> DcGetPCIeBusInfo(int32_t cardID, int32_t deviceID) override;
  core::Result<int32_t> DcGetPhysicIDFromLogicID(int32_t logicID) override;
  core::Result<std::string> DcGetProductType(int32_t cardID, int32_t deviceID) override;
  core::Result<VDevActivityInfo> DcGetVDevActivityInfo(int32_t cardID, int32_t deviceID, uint32_t vdevID) override;
  core::Result<VirtualDevInfo> DcGetVDeviceInfo(int32_t logicID) override;
  // Locates and vets libdcmi.so (npu/libpath.h), opens it and runs dcmi_init.
  core::Error DcInit() override;
  core::Error DcSetDestroyVirtualDevice(int32_t cardID, int32_t deviceID, uint32_t vdevID) override;
  core::Error DcSetDeviceReset(int32_t cardID, int32_t deviceID) override;
  void DcSetFaultEventCallFunc(FaultEventFunc handler) override;
  core::Error DcShutDown() override;
  core::Error DcSubscribeDeviceFaultEvent(int32_t cardID, int32_t deviceID) override;
  core::Result<VirtualDevInfo> DcVGetDeviceInfo(int32_t cardID, int32_t deviceID) override;

 private:
  LibLocator locator_;
};

// The real HBM query (the 910 family's DcGetHbmInfo).
core::Result<HbmInfo> FuncDcmiGetDeviceHbmInfo(int32_t cardID, int32_t deviceID);
// The card's MCU power in watts (the 310P family's power); no identifier check.
core::Result<float> FuncDcmiMcuGetPowerInfo(int32_t cardID);

// ---- pure pieces, exposed for their tests ----

// The fault record as the agent sees it, stamped with `nowMs`.
DevFaultInfo FaultInfoOf(const dcmi_dms_fault_event& fault, int64_t nowMs);
// Die words as "0000000A-...-0000000E".
std::string DieIDText(const dcmi_die_id& die);
// "%04X:%02X:%02X.%-4X" of domain, bus, device, function, trailing blanks removed.
std::string PCIeBusText(const dcmi_pcie_info_all& pcie);
// The address for ipType (kDcmiIpAddrV6: all 16 bytes; otherwise the first 4).
std::string IPAddressText(const dcmi_ip_addr& ip, int32_t ipType);

}  // namespace vigil::npu
