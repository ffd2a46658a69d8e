/*
 * Turns a fault raised by the Ascend library into the "NPUEvent" the agent sends, with a constant
 * table of known fault IDs for its text. A fault enters at npuFaultEvent, which drops cleared
 * faults, formats the ID as a key and asks FindErr for the row; a row found becomes the event's
 * content through ErrInfo::ToString, and an ID without a row still gives an event with the bare
 * ID. The first lookup builds a hash index over the table. Its keys and pointers refer into the
 * constant table, so rows handed out stay valid for the process's life.
 */
#include "npu/npu_err.h"

#include <fmt/format.h>

#include <array>

namespace vigil::npu {

namespace {

// The Ascend fault IDs the agent describes, in the order of the vendor's
// fault list. Description and detail are filled where the vendor's texts are
// at hand; the other rows keep type, level and name only.
constexpr std::array<ErrInfo, kErrRows> kRows{{
    {"0x8C084E00", "故障事件", "adda心跳检测异常",
     "进程对应模块功能不可用，影响对应的功能，包括采集device os的profiling数据等", "次要",
     "node type=adda, sensor type=Heartbeat Sensor, event state=Heartbeat Lost."},
    {"0x8C0E4E00", "故障事件", "slogd心跳检测异常", "", "次要", ""},
    {"0x8C0A4E00", "故障事件", "dmp_daemon心跳检测异常", "", "次要", ""},
    {"0x8C104E00", "故障事件", "log-daemon心跳检测异常", "", "次要", ""},
    {"0x8C0C4E00", "故障事件", "sklogd心跳检测异常", "", "次要", ""},
    {"0x8C204E00", "故障事件", "tsdaemon心跳检测异常", "", "重要", ""},
    {"0x8C124E00", "故障事件", "hdcd心跳检测异常", "", "次要", ""},
    {"0x8C044E00", "故障事件", "Iammgr心跳检测异常", "", "重要", ""},
    {"0x8C064E00", "故障事件", "ProcLauncher心跳检测异常", "", "次要", ""},
    {"0x8C03A000", "故障事件", "ProcMgr心跳检测异常", "", "重要", ""},
    {"0x8C1FA006", "故障事件", "tsdaemon释放hccp业务进程关键资源失败", "", "重要", ""},
    {"0x8C17A005", "故障事件", "tsdaemon释放aicpu_scheduler业务进程普通资源失败", "", "次要", ""},
    {"0x8C1DA005", "故障事件", "tsdaemon释放aicpu_cust_sd业务进程普通资源失败", "", "次要", ""},
    {"0x8C19A005", "故障事件", "tsdaemon释放queue_scheduler业务进程普通资源失败", "", "次要", ""},
    {"0x8C2FA001", "故障事件", "系统内存超限", "", "重要", ""},
    {"0x40F84E00", "故障事件", "跨板心跳检测异常", "", "紧急", ""},
    {"0x80FA4E00", "故障事件", "TS心跳检测异常", "TS子系统不可用，AI任务无法正常调度", "重要",
     "node type=TSCPU(A55/R52), sensor type=Heartbeat Sensor, event state=Heartbeat Lost."},
    {"0x80E24E00", "故障事件", "LPM子系统心跳检测异常", "", "重要", ""},
    {"0x80E20207", "故障事件", "SOC非致命高温异常告警(不包括DDR/HBM 颗粒)", "", "重要", ""},
    {"0x80E3A201", "故障事件", "LPM 检测到调压功能异常", "", "重要", ""},
    {"0x80E3A203", "故障事件", "LPM 检测到芯片电流检测功能异常", "", "重要", ""},
    {"0x80E39200", "故障事件", "LPM 检测到Tsensor模块异常", "", "重要", ""},
    {"0x80E21007", "通知事件", "主电源过流告警", "", "次要", ""},
    {"0x80D38009", "故障事件", "JPEGD总线访问错误", "", "次要", ""},
    {"0x80D58000", "故障事件", "JPEGE硬件编码异常", "", "次要", ""},
    {"0x80D58009", "故障事件", "JPEGE总线访问错误", "", "次要", ""},
    {"0x80D98008", "故障事件", "VDEC多bit ECC错误", "", "次要", ""},
    {"0x80DD8000", "故障事件", "VPC图像处理硬件异常", "", "次要", ""},
    {"0x80DD8003", "故障事件", "VPC图像处理配置异常", "", "次要", ""},
    {"0x80DD8008", "故障事件", "VPC多bit ECC错误", "", "次要", ""},
    {"0x80DD8007", "故障事件", "VPC单bit ECC错误不可纠错", "", "提示", ""},
    {"0x81478006", "通知事件", "DVPP Dispatch单bit ECC错误", "", "提示", ""},
    {"0x81478008", "故障事件", "DVPP Dispatch多bit ECC错误", "", "重要", ""},
    {"0x81478002", "故障事件", "DVPP Dispatch输入错误", "", "重要", ""},
    {"0x81478004", "故障事件", "DVPP Dispatch配置错误", "", "提示", ""},
    {"0x80C98008", "故障事件", "AIC多bit ECC错误", "当前AI任务失败，如果该AIC没有恢复正常，则后续AI任务也失败", "次要",
     "node type=AIC, sensor type=RAS State, event state=multiple bit ecc error"},
    {"0x80C98002", "故障事件", "AIC检测到外部输入错误", "", "次要", ""},
    {"0x80C98009", "故障事件", "AIC总线访问错误", "", "次要", ""},
    {"0x813B8006", "通知事件", "AIC Dispatch单bit ECC错误", "", "提示", ""},
    {"0x813B8008", "故障事件", "AIC Dispatch多bit ECC错误", "", "重要", ""},
    {"0x813B8002", "故障事件", "AIC Dispatch输入错误", "", "重要", ""},
    {"0x813B8004", "故障事件", "AIC Dispatch配置错误", "", "提示", ""},
    {"0x81318006", "通知事件", "DSA 内部memory单bit ECC", "", "提示", ""},
    {"0x81318008", "故障事件", "DSA 内部memory两bit ECC", "", "次要", ""},
    {"0x81938006", "通知事件", "DSA Dispatch单bit ECC错误", "", "提示", ""},
    {"0x81938008", "故障事件", "DSA Dispatch多bit ECC错误", "", "重要", ""},
    {"0x81938002", "故障事件", "DSA Dispatch输入错误", "", "重要", ""},
    {"0x81938004", "故障事件", "DSA Dispatch配置错误", "", "提示", ""},
    {"0x80C78008", "故障事件", "TS多bit ECC错误", "", "重要", ""},
    {"0x812E4E00", "故障事件", "TSFW心跳检测异常", "", "重要", ""},
    {"0x80F78006", "通知事件", "HWTS单bit ECC错误", "", "提示", ""},
    {"0x80F78009", "故障事件", "HWTS总线访问错误", "", "次要", ""},
    {"0x80F78008", "故障事件", "HWTS多bit ECC错误", "", "重要", ""},
    {"0x80F78003", "故障事件", "HWTS内部软件配置错误", "", "重要", ""},
    {"0x81338006", "通知事件", "TS Dispatch单bit ECC错误", "", "提示", ""},
    {"0x81338008", "故障事件", "TS Dispatch多bit ECC错误", "", "重要", ""},
    {"0x81338002", "故障事件", "TS Dispatch输入错误", "", "重要", ""},
    {"0x81338004", "故障事件", "TS Dispatch配置错误", "", "提示", ""},
    {"0x80CF8008", "故障事件", "SDMAM多bit ECC错误", "", "次要", ""},
    {"0x80CF8009", "故障事件", "SDMA模块bus error", "", "次要", ""},
    {"0x80FB8008", "故障事件", "TSCPU多bit ECC错误", "", "重要", ""},
    {"0x80E58E03", "故障事件", "HSM密钥管理模块错误", "", "重要", ""},
    {"0x80E58E02", "故障事件", "HSM密码算法模块错误", "", "重要", ""},
    {"0x80E78000", "故障事件", "TEEDrv硬件模块错误", "", "重要", ""},
    {"0x80E78008", "故障事件", "TEEDrv侧硬件多bit ECC错误", "", "重要", ""},
    {"0x80E01805", "通知事件", "HBM单bit ECC错误", "", "提示", ""},
    {"0x80E18400", "通知事件", "HBM内存颗粒访问多bit ECC错误 ", "", "次要", ""},
    {"0x80E01801", "故障事件", "HBM故障地址待在线隔离", "访问HBM返回错误数据，可能导致NPU启动失败或者业务失败", "紧急",
     "node type=HBM, sensor type=Memory, event state=Uncorrectable ECC / other uncorrectable memory error."},
    {"0x80E01809", "通知事件", "HBM内存颗粒巡检多bit ECC错误", "", "次要", ""},
    {"0x80E18401", "故障事件", "单个Device的HBM多bit ECC隔离地址记录超过16个", "", "次要", ""},
    {"0x80E18402", "故障事件", "设备的HBM总的多bit ECC隔离地址记录达到64个", "", "紧急", ""},
    {"0x80E00209", "通知事件", "HBM高温告警", "", "次要", ""},
    {"0x80E0020B", "故障事件", "HBM致命高温告警", "致命高温会有概率永久性损坏HBM颗粒", "紧急",
     "node type=HBM, sensor type=Temperature, event state=Crossed Upper non-recoverable going high"},
    {"0x80F38006", "通知事件", "HBMA单bit ECC错误", "", "提示", ""},
    {"0x80F38008", "故障事件", "HBMA多bit ECC错误", "", "重要", ""},
    {"0x80F38003", "故障事件", "HBMA内部软件配置错误", "", "提示", ""},
    {"0x80F2180D", "故障事件", "HBMA/MATA镜像错误", "", "重要", ""},
    {"0x80E18006", "通知事件", "HBMC单bit ECC错误", "", "提示", ""},
    {"0x80E18005", "故障事件", "HBMC Parity错误", "", "次要", ""},
    {"0x80E18008", "故障事件", "HBMC多bit ECC错误", "", "重要", ""},
    {"0x80E1800A", "故障事件", "HBMC同上下游交互超时异常", "", "重要", ""},
    {"0x80E18000", "故障事件", "HBMC模块故障", "", "次要", ""},
    {"0x80CD8006", "通知事件", "L2BUFF单bit ECC错误", "", "提示", ""},
    {"0x80CD8008", "故障事件", "L2BUFF多bit ECC错误", "", "重要", ""},
    {"0x80CD8003", "故障事件", "L2BUFF内部软件配置错误", "", "次要", ""},
    {"0x80A38006", "通知事件", "L3D单bit ECC错误", "", "提示", ""},
    {"0x80A38008", "故障事件", "L3D多bit ECC错误", "", "重要", ""},
    {"0x80A38003", "故障事件", "L3D内部软件配置错误", "", "提示", ""},
    {"0x80A58006", "通知事件", "L3T单bit ECC错误", "", "提示", ""},
    {"0x80A58008", "故障事件", "L3T多bit ECC错误", "", "重要", ""},
    {"0x80A58003", "故障事件", "L3T内部软件配置错误", "", "提示", ""},
    {"0x80A18006", "通知事件", "TaishanCore单bit ECC错误", "", "提示", ""},
    {"0x80A18005", "故障事件", "TaishanCore Parity错误", "", "次要", ""},
    {"0x80A18008", "故障事件", "TaishanCore多bit ECC错误", "", "重要", ""},
    {"0x819B8006", "通知事件", "HCCS单bit ECC错误", "", "提示", ""},
    {"0x819B8003", "故障事件", "HCCS配置错误", "", "提示", ""},
    {"0x80B98000", "故障事件", "PCIE模块异常", "", "重要", ""},
    {"0x80B98008", "故障事件", "PCIE多bit ECC错误", "", "重要", ""},
    {"0x81978006", "通知事件", "PCIE Dispatch单bit ECC错误", "", "提示", ""},
    {"0x81978008", "故障事件", "PCIE Dispatch多bit ECC错误", "", "重要", ""},
    {"0x81978002", "故障事件", "PCIE Dispatch input error", "", "重要", ""},
    {"0x81978004", "故障事件", "PCIE Dispatch配置错误", "", "提示", ""},
    {"0x80BD8008", "故障事件", "NIC多bit ECC错误", "", "重要", ""},
    {"0x80BD8000", "故障事件", "NIC模块异常", "", "重要", ""},
    {"0x80BB8008", "故障事件", "ROCE多bit ECC错误", "", "重要", ""},
    {"0x80BB8009", "故障事件", "ROCE总线访问异常", "", "重要", ""},
    {"0x81958006", "通知事件", "NIC Dispatch单bit ECC错误", "", "提示", ""},
    {"0x81958008", "故障事件", "NIC Dispatch多bit ECC错误", "", "重要", ""},
    {"0x81958002", "故障事件", "NIC Dispatch输入错误", "", "重要", ""},
    {"0x81958004", "故障事件", "NIC Dispatch配置错误", "", "提示", ""},
    {"0x815F8006", "通知事件", "PERI Dispatch单bit ECC错误", "", "提示", ""},
    {"0x815F8008", "故障事件", "PERI Dispatch多bit ECC错误", "", "重要", ""},
    {"0x815F8002", "故障事件", "PERI Dispatch input error", "", "重要", ""},
    {"0x815F8004", "故障事件", "PERI Dispatch配置错误", "", "提示", ""},
    {"0x81078603", "故障事件", "网口Link状态变化，Up->Down", "超过ROCE超时时长，网口功能不可用", "次要",
     "node type=PORT, sensor type=Safety, event state=port link status change(up to down)"},
}};

}  // namespace

// Every label is printed even when its field is empty, so the text has the same six parts for each
// row. The row 0x80E18400 has neither description nor detail and ends in "ErrDesc: , ErrLevel: 次要,
// ErrStr: ". Field text goes in as it stands, which includes the space at the end of that row's
// name.
std::string ErrInfo::ToString() const {
  return fmt::format("ErrID: {}, ErrType: {}, ErrName: {}, ErrDesc: {}, ErrLevel: {}, ErrStr: {}", ErrID, ErrType,
                     ErrName, ErrDesc, ErrLevel, ErrStr);
}

// The span views the constant array itself, so a row's address is the same one the index holds and
// the two can be compared by pointer. The array's length is fixed by kErrRows: a row added without
// raising it does not compile, while a row removed without lowering it leaves an entry of empty
// strings at the end.
std::span<const ErrInfo> ErrRows() { return kRows; }

const std::unordered_map<std::string_view, const ErrInfo*>& npuErrMap() {
  // Built on first use; a function-local static is initialised once even
  // when the library's callback thread gets here first.
  static const auto* table = [] {
    // The map is allocated once and never deleted, so no destructor runs for it at process exit. A
    // lookup from the library's callback thread that comes while other statics are being destroyed
    // still finds a whole map.
    auto* m = new std::unordered_map<std::string_view, const ErrInfo*>();
    // The loop variable has to be a reference: the address stored is that of the array element,
    // and with a copy it would dangle after each round. The key is a view of the row's string
    // literal, so nothing is copied. If an ID stood in the table twice, emplace would keep the
    // first row and the map would be smaller than the table.
    for (const ErrInfo& row : kRows) m->emplace(row.ErrID, &row);
    return m;
  }();
  return *table;
}

// The match is exact, letter case and length included: "0x80E01801" finds its row, "0x80e01801"
// does not. Keys must therefore be spelled the way npuFaultEvent spells them.
const ErrInfo* FindErr(std::string_view key) {
  const auto& m = npuErrMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

// The event starts out complete for an unknown ID and is improved when a row is found, so a fault
// newer than the table is still reported. No state is touched apart from the index.
std::optional<wire::SysEvent> npuFaultEvent(const DevFaultInfo& f) {
  // Only the value 0 counts as cleared; a fault with any other Assertion value goes on to become
  // an event.
  if (f.Assertion == 0) return std::nullopt;
  // The key must come out as the table writes it. 2162169857 becomes "0x80E01801", with upper-case
  // digits from the X format. Nothing is padded, so 4660 becomes "0x1234" and not "0x00001234";
  // the rows still match because each of their IDs begins with a non-zero digit and needs all
  // eight places.
  const std::string key = fmt::format("0x{:X}", f.EventID);
  wire::SysEvent e;
  e.EventName = "NPUEvent";
  // This is the content for an ID without a row; the lookup further down replaces it when there is
  // one.
  e.Content = "ErrID: " + key;
  // The tags are added in a fixed order, EventID, LogicID, Severity, which the tests compare as a
  // list. They carry the raw numbers of the fault, so they are the same whether or not the ID has
  // a row.
  e.Tags.push_back("EventID=" + key);
  e.Tags.push_back(fmt::format("LogicID={}", f.LogicID));
  // The cast makes the tag a signed decimal number, so a negative severity keeps its sign, as in
  // "Severity=-56".
  e.Tags.push_back(fmt::format("Severity={}", static_cast<int>(f.Severity)));
  // This must stay behind the default content, or the default would overwrite the row's text. The
  // key is looked up exactly as it appears in the EventID tag.
  if (const ErrInfo* row = FindErr(key)) e.Content = row->ToString();
  return e;
}

}  // namespace vigil::npu
