// A stand-in for Huawei's libdcmi.so that the NPU tests load with dlopen.
//
// Cards and chips come from the JSON file named by VIGIL_FAKE_DCMI_STATE,
// re-read whenever the file changes, so a test can add chips, inject return
// codes and raise fault events while the agent runs. Built twice: full, and
// FAKE_DCMI_LACKING (a library without dcmi_get_device_hbm_info and
// dcmi_mcu_get_power_info). See README.md next to this file for the keys and
// the test hooks.
//
// The record layouts are declared here on their own (the agent's headers are
// not included): the asserts pin the same ABI from this side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fake_support.h"


namespace {

using nlohmann::json;

// These are the codes the fake returns by itself. A test can make a call return another int
// through an "errors" object in the state file, so a caller may see values outside this list.
constexpr int kSuccess = 0;
constexpr int kInvalidParameter = -8001;
constexpr int kNotFound = -8003;
constexpr int kNotInitialised = -8005;
// Stands for a C++ exception caught at the entry point, such as a failed allocation, since nothing
// may unwind into a C caller.
constexpr int kUnknown = -8255;

// The one main_cmd that dcmi_get_device_info accepts; another value gets kInvalidParameter.
constexpr int kVDevMng = 52;

// The three text fields are fixed at 32 bytes and need not hold a NUL: put_field can fill them to
// the last byte when a test asks for it.
struct ChipInfo {
  unsigned char chip_type[32], chip_name[32], chip_ver[32];
  unsigned int aicore_cnt;
};
// The caller passes its own struct to be filled here, so field order, widths and padding must stay
// as they are. The hugepage fields and the reserve have no key in the state file and read as zero.
struct MemoryInfo {
  unsigned long long memory_size, memory_available;
  unsigned int freq;
  unsigned long long hugepagesize, hugepages_total, hugepages_free;
  unsigned int utiliza;
  unsigned char reserve[60];
};
struct HbmInfo {
  unsigned long long memory_size;
  unsigned int freq;
  unsigned long long memory_usage;
  int temp;
  unsigned int bandwith_util_rate;
};
struct BoardInfo {
  unsigned int board_id, pcb_id, bom_id, slot_id;
};
struct PcieInfo {
  unsigned int venderid, subvenderid, deviceid, subdeviceid;
  int domain;
  unsigned int bdf_busid, bdf_deviceid, bdf_funcid;
  unsigned char reserve[32];
};
struct DieId {
  unsigned int soc_die[5];
};
// Both input and output: ip_type is read from the caller's struct to choose the address family,
// then u_addr is written.
struct IpAddr {
  unsigned char u_addr[16];
  unsigned int ip_type;
};
struct ProcMemInfo {
  int proc_id;
  unsigned long long proc_mem_usage;
};
struct EventFilter {
  unsigned long long filter_flag;
  unsigned int event_id;
  unsigned char severity, node_type;
  unsigned char resv[32];
};
struct FaultEvent {
  unsigned int event_id;
  unsigned short deviceid;
  unsigned char node_type, node_id, sub_node_type, sub_node_id, severity, assertion;
  int event_serial_num, notify_serial_num;
  unsigned long long alarm_raised_time;
  char event_name[256];
  char additional_info[32];
  unsigned char resv[32];
};
// What the handler receives. The fault record starts at byte 8, not 4, because its 64-bit member
// gives it 8-byte alignment.
struct Event {
  unsigned int type;
  FaultEvent fault;
};
struct CreateRes {
  unsigned int vdev_id, vfg_id;
  char template_name[32];
  unsigned char reserved[64];
};
struct CreateOut {
  unsigned int vdev_id, pcie_bus, pcie_device, pcie_func, vfg_id;
  unsigned char reserved[32];
};
struct BaseRes {
  unsigned long long token, token_max, task_timeout;
  unsigned int vfg_id;
  unsigned char vip_mode;
  unsigned char reserved[31];
};
struct ComputingRes {
  float aic, aiv;
  unsigned short dsa, rtsq, acsq, cdqm, c_core, ffts, sdma, pcie_dma;
  unsigned long long memory_size;
  unsigned int event_id, notify_id, stream_id, model_id;
  unsigned short topic_schedule_aicpu, host_ctrl_cpu, host_aicpu, device_aicpu, topic_ctrl_cpu_slot;
  unsigned int vdev_aicore_utilization;
  unsigned long long vdev_memory_total, vdev_memory_free;
  unsigned char reserved[12];
};
struct MediaRes {
  float jpegd, jpege, vpc, vdec, pngd, venc;
  unsigned char reserved[32];
};
// vdev_id holds at most 32 IDs, but vdev_num is set apart from it and may be larger, so a reader
// has to bound its loop by the array.
struct SocTotal {
  unsigned int vdev_num;
  unsigned int vdev_id[32];
  unsigned int vfg_num, vfg_bitmap;
  BaseRes base;
  ComputingRes computing;
  MediaRes media;
};
struct SocFree {
  unsigned int vfg_num, vfg_bitmap;
  BaseRes base;
  ComputingRes computing;
  MediaRes media;
};
struct VDevQueryInfo {
  char name[16];
  unsigned int status, is_container_used, vfid, vfg_id;
  unsigned long long container_id;
  BaseRes base;
  ComputingRes computing;
  MediaRes media;
};
// vdev_id is the caller's question and query_info the answer, which is why fill_query saves the ID
// before it clears the record.
struct VDevQuery {
  unsigned int vdev_id;
  VDevQueryInfo query_info;
};

// The asserts stop the build when a field is moved, resized or repacked, instead of letting the
// caller read wrong bytes at run time. Here three 32-byte texts take bytes 0 to 95 and the count
// follows at 96, 100 bytes in all.
static_assert(sizeof(ChipInfo) == 100 && offsetof(ChipInfo, chip_name) == 32 && offsetof(ChipInfo, chip_ver) == 64 &&
              offsetof(ChipInfo, aicore_cnt) == 96);
// freq ends at byte 20, and four bytes of padding bring the next 64-bit field to 24. The tail is
// 48 + 4 + 60 = 112.
static_assert(sizeof(MemoryInfo) == 112 && offsetof(MemoryInfo, memory_available) == 8 &&
              offsetof(MemoryInfo, freq) == 16 && offsetof(MemoryInfo, hugepagesize) == 24 &&
              offsetof(MemoryInfo, utiliza) == 48 && offsetof(MemoryInfo, reserve) == 52);
static_assert(sizeof(HbmInfo) == 32 && offsetof(HbmInfo, freq) == 8 && offsetof(HbmInfo, memory_usage) == 16 &&
              offsetof(HbmInfo, temp) == 24 && offsetof(HbmInfo, bandwith_util_rate) == 28);
static_assert(sizeof(BoardInfo) == 16 && offsetof(BoardInfo, slot_id) == 12);
static_assert(sizeof(PcieInfo) == 64 && offsetof(PcieInfo, domain) == 16 && offsetof(PcieInfo, bdf_busid) == 20 &&
              offsetof(PcieInfo, bdf_deviceid) == 24 && offsetof(PcieInfo, bdf_funcid) == 28 &&
              offsetof(PcieInfo, reserve) == 32);
static_assert(sizeof(DieId) == 20);
static_assert(sizeof(IpAddr) == 20 && offsetof(IpAddr, ip_type) == 16);
static_assert(sizeof(ProcMemInfo) == 16 && offsetof(ProcMemInfo, proc_mem_usage) == 8);
// The fields end at 14 + 32 = 46; alignment to 8 rounds the size up to 48. The filter is passed by
// value, so its size matters to the calling convention too.
static_assert(sizeof(EventFilter) == 48 && offsetof(EventFilter, event_id) == 8 &&
              offsetof(EventFilter, severity) == 12 && offsetof(EventFilter, node_type) == 13 &&
              offsetof(EventFilter, resv) == 14);
// notify_serial_num ends at byte 20, so the 64-bit time moves to 24. From there 32 + 256 = 288,
// 288 + 32 = 320 and 320 + 32 = 352.
static_assert(sizeof(FaultEvent) == 352 && offsetof(FaultEvent, deviceid) == 4 &&
              offsetof(FaultEvent, node_type) == 6 && offsetof(FaultEvent, severity) == 10 &&
              offsetof(FaultEvent, assertion) == 11 && offsetof(FaultEvent, event_serial_num) == 12 &&
              offsetof(FaultEvent, notify_serial_num) == 16 && offsetof(FaultEvent, alarm_raised_time) == 24 &&
              offsetof(FaultEvent, event_name) == 32 && offsetof(FaultEvent, additional_info) == 288 &&
              offsetof(FaultEvent, resv) == 320);
static_assert(sizeof(Event) == 360 && offsetof(Event, fault) == 8);
static_assert(sizeof(CreateRes) == 104 && offsetof(CreateRes, template_name) == 8 &&
              offsetof(CreateRes, reserved) == 40);
static_assert(sizeof(CreateOut) == 52 && offsetof(CreateOut, vfg_id) == 16 && offsetof(CreateOut, reserved) == 20);
static_assert(sizeof(BaseRes) == 64 && offsetof(BaseRes, vfg_id) == 24 && offsetof(BaseRes, vip_mode) == 28 &&
              offsetof(BaseRes, reserved) == 29);
// Five shorts from byte 48 end at 58, and two bytes of padding put the next int at 60. The
// reserved bytes end at 92, rounded up to 96.
static_assert(sizeof(ComputingRes) == 96 && offsetof(ComputingRes, dsa) == 8 &&
              offsetof(ComputingRes, pcie_dma) == 22 && offsetof(ComputingRes, memory_size) == 24 &&
              offsetof(ComputingRes, event_id) == 32 && offsetof(ComputingRes, model_id) == 44 &&
              offsetof(ComputingRes, topic_schedule_aicpu) == 48 && offsetof(ComputingRes, topic_ctrl_cpu_slot) == 56 &&
              offsetof(ComputingRes, vdev_aicore_utilization) == 60 &&
              offsetof(ComputingRes, vdev_memory_total) == 64 && offsetof(ComputingRes, vdev_memory_free) == 72 &&
              offsetof(ComputingRes, reserved) == 80);
static_assert(sizeof(MediaRes) == 56 && offsetof(MediaRes, venc) == 20 && offsetof(MediaRes, reserved) == 24);
// The 32 IDs fill bytes 4 to 131. vfg_bitmap ends at 140, four bytes of padding follow, and then
// base, computing and media give 144 + 64 + 96 + 56 = 360.
static_assert(sizeof(SocTotal) == 360 && offsetof(SocTotal, vdev_id) == 4 && offsetof(SocTotal, vfg_num) == 132 &&
              offsetof(SocTotal, vfg_bitmap) == 136 && offsetof(SocTotal, base) == 144 &&
              offsetof(SocTotal, computing) == 208 && offsetof(SocTotal, media) == 304);
static_assert(sizeof(SocFree) == 224 && offsetof(SocFree, base) == 8 && offsetof(SocFree, computing) == 72 &&
              offsetof(SocFree, media) == 168);
static_assert(sizeof(VDevQueryInfo) == 256 && offsetof(VDevQueryInfo, status) == 16 &&
              offsetof(VDevQueryInfo, container_id) == 32 && offsetof(VDevQueryInfo, base) == 40 &&
              offsetof(VDevQueryInfo, computing) == 104 && offsetof(VDevQueryInfo, media) == 200);
static_assert(sizeof(VDevQuery) == 264 && offsetof(VDevQuery, query_info) == 8);

using Handler = void (*)(Event*);

// ---- the state file ---------------------------------------------------------

template <class T>
T num(const json& j, const char* key, T fallback = T{}) {
  // A scope that is not an object gives the fallback instead of a throw, so lookups can be chained
  // through missing or mistyped members.
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  // Strings, booleans and null count as absent. Numbers are converted, not range-checked: 300 read
  // as unsigned char becomes 44.
  if (it == j.end() || !it->is_number()) return fallback;
  return it->template get<T>();
}

// Like num, but for strings: a missing key, a wrong type or a scope that is not an object gives an
// empty string.
std::string text(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into the given JSON, or to one shared null value when the key is missing. It
// stays valid only as long as the parent does, so a result taken from the state must not be kept
// across a refresh or an unlock.
const json& member(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Points into Fake::state and owns nothing. The next reload replaces that state, so a ChipRef is
// good only while the lock is held and no refresh has run. chip stays null for card calls, and
// both pointers stay null for library calls.
struct ChipRef {
  const json* card = nullptr;
  const json* chip = nullptr;
  int card_id = 0;
  int device_id = 0;
};

// The state of the loaded library, shared by the entry points, the event thread and the test
// hooks. run() takes the lock for the entry points; functions ending in _locked, and the const
// lookups that return pointers into state, expect the caller to hold it.
struct Fake {
  std::mutex mu;  // guards everything below
  vigil_fake::StateFile file;
  json state = json::object();
  // Goes up with each dcmi_init that reaches its body and is not lowered again, so one success
  // opens the other entry points for the life of the library.
  int init_count = 0;
  vigil_fake::CallLog log;
  // Keyed by entry point and overwritten by the next recorded call. std::less<> lets the hook
  // search with a string_view without building a string.
  std::map<std::string, std::vector<long long>, std::less<>> last_args;

  // Fault events.
  Handler handler = nullptr;
  // Index of the next entry in the "events" list as well as the count handed out. It outlives a
  // change of handler or of the file, so adding entries at the end of the list yields just the new
  // ones.
  size_t delivered = 0;
  bool stop = false;
  std::condition_variable wake;
  std::thread events;

  ~Fake() { StopEvents(); }

  // Stops the event thread, waits for it, and leaves the object ready for a later subscription to
  // start a new one. The caller must not hold mu.
  void StopEvents() {
    {
      // The lock must be released before the join below: the loop needs it to see stop and return,
      // so joining with it held would deadlock. Setting stop under the lock also means the loop
      // cannot miss it between its test and its wait.
      std::lock_guard lock(mu);
      stop = true;
      handler = nullptr;
    }
    wake.notify_all();
    // Not joinable means no thread was started. The ID test is there because a thread that joins
    // itself gets a std::system_error.
    if (events.joinable() && events.get_id() != std::this_thread::get_id()) events.join();
    std::lock_guard lock(mu);
    // Without this reset, the thread started by the next subscription would leave its loop at
    // once.
    stop = false;
  }

  // One stat() per call: a rewritten or replaced file takes effect at once.
  void refresh_locked() {
    // Must run before references are taken from state, because a changed file replaces the whole
    // tree and leaves older references dangling.
    const char* path = nullptr;
    if (!file.changed_locked("VIGIL_FAKE_DCMI_STATE", &path)) return;
    json j;
    if (path) {
      std::ifstream in(path, std::ios::binary);
      // The third argument turns parse exceptions off: bad JSON comes back as a discarded value,
      // which fails the is_object test below. A half-written file therefore shows no cards until
      // it changes again.
      j = json::parse(in, nullptr, false);
    }
    // Anything unreadable or malformed means a host without cards.
    state = j.is_object() ? j : json::object();
  }

  // The cards in list order; a card's ID is its "card_id", else its index.
  const json& cards() const { return member(state, "cards"); }

  // The first card with this ID wins. With cards [{}, {"card_id": 7}] the IDs are 0 and 7, and
  // card(1) returns null although the list has an index 1.
  const json* card(int card_id) const {
    const json& cs = cards();
    if (!cs.is_array()) return nullptr;
    for (size_t i = 0; i < cs.size(); ++i) {
      if (num<long long>(cs[i], "card_id", static_cast<long long>(i)) == card_id) return &cs[i];
    }
    return nullptr;
  }

  // Every chip with its place; a chip's logical ID is its "logic_id", else its
  // position over all cards.
  template <class Fn>
  bool each_chip(Fn&& fn) const {
    // Visits chips in file order until fn returns true, and returns whether that happened. Cards
    // with 2 chips and 1 chip give positions 0, 1 and 2.
    const json& cs = cards();
    if (!cs.is_array()) return false;
    int position = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
      const json& chips = member(cs[i], "chips");
      // A card without a "chips" array adds nothing to the position, so the chips after it are
      // numbered as if it were not there.
      if (!chips.is_array()) continue;
      // position goes up for chips with their own "logic_id" too. Giving one chip an explicit ID
      // therefore does not shift the default IDs of the others.
      for (size_t d = 0; d < chips.size(); ++d, ++position) {
        ChipRef ref{&cs[i], &chips[d], static_cast<int>(num<long long>(cs[i], "card_id", static_cast<long long>(i))),
                    static_cast<int>(d)};
        if (fn(ref, position)) return true;
      }
    }
    return false;
  }

  static int logic_id(const ChipRef& c, int position) { return num<int>(*c.chip, "logic_id", position); }
  // Falls back in two steps: "phy_id", then "logic_id", then the position. A chip at position 2
  // with only "logic_id": 5 has physical ID 5.
  static int phy_id(const ChipRef& c, int position) { return num<int>(*c.chip, "phy_id", logic_id(c, position)); }
};

// A plain static: it goes with dlclose, and its destructor stops the event thread.
Fake& fake() {
  // Built on first use; C++ makes this initialisation thread-safe, so entry points may race to the
  // first call.
  static Fake f;
  return f;
}

// The injected return code for `name` on this chip, card or library, if any.
bool injected(const json& scope, const char* name, int& code) {
  const json& errors = member(scope, "errors");
  if (!errors.is_object()) return false;
  auto it = errors.find(name);
  // An entry that is not a number is ignored, and the search goes on to the next scope.
  if (it == errors.end() || !it->is_number()) return false;
  // Zero counts as injected as well: the call then reports success without running its body,
  // leaves the outputs untouched, and hides an error set on a wider scope.
  code = it->get<int>();
  return true;
}

// Milliseconds to sleep before the call answers, from "hang_ms" under the entry point's name; 0
// when not set.
long long hang_of(const json& scope, const char* name) { return num<long long>(member(scope, "hang_ms"), name); }

// Where a call is aimed.
struct Target {
  // kCard and kChip take a card ID in a, and kChip a chip index within the card in b. kLogic and
  // kPhy take the chip's logical or physical ID in a; run() then stores the chip's position in b.
  enum Kind { kLibrary, kCard, kChip, kLogic, kPhy } kind = kLibrary;
  int a = 0, b = 0;
};

// The common path of every entry point: count the call, reload the state,
// check init, find the card or chip, apply an injected hang and then an
// injected error (chip, then card, then library), and finally run
// `body(ref)` under the lock.
template <class Body>
int run(const char* name, Target t, Body&& body, bool needs_init = true) noexcept {
  try {
    Fake& f = fake();
    // A unique_lock, not a lock_guard, since the hang below has to give up the lock while it
    // sleeps.
    std::unique_lock lock(f.mu);
    // Counted once per call and before the checks, so calls that fail or hang show up in the
    // counters too.
    f.log.count_locked(name);
    // Runs at most twice: a call with a hang sleeps in the first pass and starts again, and slept
    // keeps it from sleeping in the second.
    for (bool slept = false;; slept = true) {
      f.refresh_locked();
      // Comes before the lookup, so until init succeeds a bad card ID also yields kNotInitialised.
      if (needs_init && f.init_count == 0) return kNotInitialised;
      ChipRef ref;
      switch (t.kind) {
        case Target::kLibrary:
          break;
        case Target::kCard:
          ref.card = f.card(t.a);
          if (ref.card == nullptr) return kNotFound;
          ref.card_id = t.a;
          break;
        case Target::kChip: {
          ref.card = f.card(t.a);
          if (ref.card == nullptr) return kNotFound;
          const json& chips = member(*ref.card, "chips");
          // The sign is tested before the cast, since -1 would turn into a huge index. With two
          // chips, the indexes 0 and 1 pass and 2 gives kNotFound.
          if (t.b < 0 || !chips.is_array() || static_cast<size_t>(t.b) >= chips.size()) return kNotFound;
          ref.chip = &chips[static_cast<size_t>(t.b)];
          ref.card_id = t.a;
          ref.device_id = t.b;
          break;
        }
        case Target::kLogic:
        case Target::kPhy: {
          const bool by_logic = t.kind == Target::kLogic;
          // A linear search over the chips; with duplicate IDs the first one in file order
          // answers.
          if (!f.each_chip([&](const ChipRef& c, int position) {
                if ((by_logic ? Fake::logic_id(c, position) : Fake::phy_id(c, position)) != t.a) return false;
                ref = c;
                ref.device_id = c.device_id;
                t.b = position;  // kept for the body
                return true;
              }))
            return kNotFound;
          break;
        }
      }
      // Narrowest scope first, with null for those the target does not have. A library call looks
      // at the top level of the state file only.
      const json* scopes[] = {ref.chip, ref.card, &f.state};
      if (!slept) {
        long long ms = 0;
        // The first nonzero value is taken, so a chip with "hang_ms" 0 falls through to its card.
        // A negative value ends the search and causes no sleep.
        for (const json* s : scopes)
          if (s != nullptr && ms == 0) ms = hang_of(*s, name);
        if (ms > 0) {
          // Sleeping without the lock lets other calls, the hooks and the event thread go on while
          // this one hangs.
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          lock.lock();
          // ref and scopes may dangle by now, because another thread can have reloaded the state.
          // Starting over refreshes the file and resolves the target again.
          continue;  // the file may have changed while we slept
        }
      }
      for (const json* s : scopes) {
        int code = 0;
        // Returns before the body, so an injected error leaves the output parameters as they were
        // and records no arguments.
        if (s != nullptr && injected(*s, name, code)) return code;
      }
      // For kLogic and kPhy the second argument is the chip's position, which the ID fallbacks
      // need; other bodies ignore it.
      return body(ref, t.b);
    }
  } catch (...) {
    return kUnknown;
  }
}

// `name` is spelled out by the caller: __func__ inside a lambda names the lambda.
void remember(const char* name, std::vector<long long> args) {
  // The lock is held by run().
  fake().last_args[name] = std::move(args);
}

// Rejects a null output, then converts without a range check, so a test can feed odd values
// through: a "health" of -1 arrives in an unsigned int as 4294967295.
template <class T, class V>
int put(T* out, V value) {
  if (out == nullptr) return kInvalidParameter;
  *out = static_cast<T>(value);
  return kSuccess;
}

// Copies text into a fixed field, NUL-terminated; cut to fit. With `no_nul`
// every byte of the field is used and no NUL is written.
void put_field(void* dst, size_t size, const std::string& src, bool no_nul) {
  // size must be at least 1, since size - 1 is computed below. Callers pass the sizeof of a field
  // or a buffer length already checked to be positive.
  auto* d = static_cast<char*>(dst);
  if (no_nul) {
    // The text is repeated to fill the field: "abc" in 8 bytes gives "abcabcab". An empty text
    // becomes "?", which also keeps the modulo below from dividing by zero.
    const std::string fill = src.empty() ? std::string("?") : src;
    for (size_t i = 0; i < size; ++i) d[i] = fill[i % fill.size()];
    return;
  }
  // Leaves room for the NUL: a 40-character name in a 32-byte field keeps its first 31 characters.
  const size_t n = std::min(src.size(), size - 1);
  std::memcpy(d, src.data(), n);
  d[n] = '\0';
}

// Tells whether the scope's "unterminated" list holds this name. Chips list entry points there; a
// virtual device lists the field "name".
bool unterminated(const json& chip, const char* name) {
  const json& list = member(chip, "unterminated");
  if (!list.is_array()) return false;
  for (const auto& n : list)
    if (n.is_string() && n.get<std::string>() == name) return true;
  return false;
}

// Absent keys become zero, and so does the whole record when j is null, so a state file need only
// spell out the values a test looks at.
BaseRes base_of(const json& j) {
  BaseRes b{};
  b.token = num<unsigned long long>(j, "token");
  b.token_max = num<unsigned long long>(j, "token_max");
  b.task_timeout = num<unsigned long long>(j, "task_timeout");
  b.vfg_id = num<unsigned>(j, "vfg_id");
  b.vip_mode = num<unsigned char>(j, "vip_mode");
  return b;
}

ComputingRes computing_of(const json& j) {
  ComputingRes c{};
  c.aic = num<float>(j, "aic");
  c.aiv = num<float>(j, "aiv");
  c.dsa = num<unsigned short>(j, "dsa");
  c.rtsq = num<unsigned short>(j, "rtsq");
  c.acsq = num<unsigned short>(j, "acsq");
  c.cdqm = num<unsigned short>(j, "cdqm");
  c.c_core = num<unsigned short>(j, "c_core");
  c.ffts = num<unsigned short>(j, "ffts");
  c.sdma = num<unsigned short>(j, "sdma");
  c.pcie_dma = num<unsigned short>(j, "pcie_dma");
  c.memory_size = num<unsigned long long>(j, "memory_size");
  c.event_id = num<unsigned>(j, "event_id");
  c.notify_id = num<unsigned>(j, "notify_id");
  c.stream_id = num<unsigned>(j, "stream_id");
  c.model_id = num<unsigned>(j, "model_id");
  c.topic_schedule_aicpu = num<unsigned short>(j, "topic_schedule_aicpu");
  c.host_ctrl_cpu = num<unsigned short>(j, "host_ctrl_cpu");
  c.host_aicpu = num<unsigned short>(j, "host_aicpu");
  c.device_aicpu = num<unsigned short>(j, "device_aicpu");
  c.topic_ctrl_cpu_slot = num<unsigned short>(j, "topic_ctrl_cpu_slot");
  c.vdev_aicore_utilization = num<unsigned>(j, "vdev_aicore_utilization");
  c.vdev_memory_total = num<unsigned long long>(j, "vdev_memory_total");
  c.vdev_memory_free = num<unsigned long long>(j, "vdev_memory_free");
  return c;
}

MediaRes media_of(const json& j) {
  MediaRes m{};
  m.jpegd = num<float>(j, "jpegd");
  m.jpege = num<float>(j, "jpege");
  m.vpc = num<float>(j, "vpc");
  m.vdec = num<float>(j, "vdec");
  m.pngd = num<float>(j, "pngd");
  m.venc = num<float>(j, "venc");
  return m;
}

// The chip's virtual device with this ID, or null.
const json* vdev_of(const json& chip, unsigned id) {
  const json& list = member(chip, "vdevs");
  if (!list.is_array()) return nullptr;
  // The first match wins. An entry without a "vdev_id" counts as ID 0.
  for (const auto& v : list)
    if (num<unsigned>(v, "vdev_id") == id) return &v;
  return nullptr;
}

void fill_query(VDevQuery* q, const json& v) {
  // Read before the clear below, which would otherwise wipe the ID the caller asked for.
  const unsigned id = q->vdev_id;
  *q = VDevQuery{};
  q->vdev_id = id;
  put_field(q->query_info.name, sizeof q->query_info.name, text(v, "name"), unterminated(v, "name"));
  q->query_info.status = num<unsigned>(v, "status");
  q->query_info.is_container_used = num<unsigned>(v, "is_container_used");
  q->query_info.vfid = num<unsigned>(v, "vfid");
  q->query_info.vfg_id = num<unsigned>(v, "vfg_id");
  q->query_info.container_id = num<unsigned long long>(v, "container_id");
  q->query_info.base = base_of(member(v, "base"));
  q->query_info.computing = computing_of(member(v, "computing"));
  q->query_info.media = media_of(member(v, "media"));
}

// ---- the fault-event thread ----

// Delivers, in file order, every listed event not delivered yet, once a
// subscription exists; polls the state file meanwhile.
void event_loop() {
  Fake& f = fake();
  // Held except while waiting and while the handler runs, so the thread does not block the entry
  // points for long.
  std::unique_lock lock(f.mu);
  while (!f.stop) {
    // Refreshed on each turn, so new events go out even when nobody calls the library.
    f.refresh_locked();
    const json& events = member(f.state, "events");
    // The list has to be longer than the delivered count. After two events, a rewritten file with
    // two entries sends nothing and one with three sends the third.
    if (f.handler != nullptr && events.is_array() && f.delivered < events.size()) {
      // Counted before the handler runs, so the count seen by a test can include an event still
      // being handled. e points into the state, so all that is needed from it is copied into ev
      // before the unlock.
      const json& e = events[f.delivered++];
      // Zeroed first: the fields that are not read from the file, such as node_id and the serial
      // numbers, reach the handler as 0.
      Event ev{};
      ev.type = num<unsigned>(e, "type");
      ev.fault.event_id = num<unsigned>(e, "event_id");
      ev.fault.deviceid = num<unsigned short>(e, "deviceid");
      ev.fault.severity = num<unsigned char>(e, "severity");
      ev.fault.assertion = num<unsigned char>(e, "assertion");
      ev.fault.node_type = num<unsigned char>(e, "node_type");
      ev.fault.alarm_raised_time = num<unsigned long long>(e, "alarm_raised_time");
      put_field(ev.fault.event_name, sizeof ev.fault.event_name, text(e, "event_name"), false);
      // Copied because StopEvents may clear f.handler once the lock is released.
      const Handler h = f.handler;
      lock.unlock();  // the agent's handler may block; never under our lock
      // ev lives on this thread's stack, so the pointer is good only until the handler returns.
      h(&ev);
      lock.lock();
      // Goes straight to the next event without a wait, but through the stop test, so a stop takes
      // effect between two events.
      continue;
    }
    // The timeout is what notices file changes, as a rewritten file wakes nobody. notify_all only
    // shortens the wait for a stop or a new subscription.
    f.wake.wait_for(lock, std::chrono::milliseconds(5));
  }
}

}  // namespace

// ---- init and card layout ----------------------------------------------------

FAKE_API int dcmi_init(void) {
  // __func__ is evaluated here, outside the lambda, and gives the entry point's own name, which is
  // the key used in "errors", "hang_ms" and the call log.
  return run(
      __func__, {},
      [](const ChipRef&, int) {
        // Skipped when an error is injected for dcmi_init, so a failed init leaves the library
        // uninitialised.
        ++fake().init_count;
        return kSuccess;
      },
      false);
}

FAKE_API int dcmi_get_card_list(int* card_num, int* card_list, int list_len) {
  return run(__func__, {}, [&](const ChipRef&, int) {
    if (card_num == nullptr || card_list == nullptr || list_len < 0) return kInvalidParameter;
    const Fake& f = fake();
    std::vector<long long> ids;
    // "card_list" replaces the IDs derived from "cards", so a test can announce cards that later
    // lookups do not find. Entries that are not numbers become 0.
    const json& explicit_list = member(f.state, "card_list");
    if (explicit_list.is_array()) {
      for (const auto& id : explicit_list) ids.push_back(id.is_number() ? id.get<long long>() : 0);
    } else if (f.cards().is_array()) {
      for (size_t i = 0; i < f.cards().size(); ++i)
        ids.push_back(num<long long>(f.cards()[i], "card_id", static_cast<long long>(i)));
    }
    *card_num = num<int>(f.state, "card_num", static_cast<int>(ids.size()));
    // Writes at most list_len IDs, while card_num above still reports the full count, or the
    // "card_num" override. Three cards with list_len 2 write two IDs and report 3.
    for (size_t i = 0; i < ids.size() && i < static_cast<size_t>(list_len); ++i)
      card_list[i] = static_cast<int>(ids[i]);
    return kSuccess;
  });
}

FAKE_API int dcmi_get_device_num_in_card(int card_id, int* device_num) {
  return run(__func__, {Target::kCard, card_id}, [&](const ChipRef& c, int) {
    const json& chips = member(*c.card, "chips");
    // "device_num" can disagree with the real number of chips, to test a caller against a count it
    // cannot walk.
    return put(device_num, num<int>(*c.card, "device_num", chips.is_array() ? static_cast<int>(chips.size()) : 0));
  });
}

FAKE_API int dcmi_get_device_logic_id(int* device_logic_id, int card_id, int device_id) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    // A chip found by card and index comes without its position over all cards, which the default
    // logical ID needs, so the chips are walked once more.
    int position = -1;
    fake().each_chip([&](const ChipRef& other, int p) {
      // Compares addresses, not IDs: both pointers lead into the same state under the same lock,
      // and duplicate IDs cannot confuse the match.
      if (other.chip != c.chip) return false;
      position = p;
      return true;
    });
    return put(device_logic_id, Fake::logic_id(c, position));
  });
}

FAKE_API int dcmi_get_card_id_device_id_from_logicid(int* card_id, int* device_id, unsigned int device_logic_id) {
  // An ID above INT_MAX turns negative in the cast, so it matches only a chip given that negative
  // ID in the file.
  return run(__func__, {Target::kLogic, static_cast<int>(device_logic_id)}, [&](const ChipRef& c, int) {
    if (card_id == nullptr || device_id == nullptr) return kInvalidParameter;
    *card_id = c.card_id;
    *device_id = c.device_id;
    return kSuccess;
  });
}

FAKE_API int dcmi_get_device_phyid_from_logicid(unsigned int logicid, unsigned int* phyid) {
  return run(__func__, {Target::kLogic, static_cast<int>(logicid)},
             [&](const ChipRef& c, int position) { return put(phyid, Fake::phy_id(c, position)); });
}

FAKE_API int dcmi_get_device_logicid_from_phyid(unsigned int phyid, unsigned int* logicid) {
  return run(__func__, {Target::kPhy, static_cast<int>(phyid)},
             [&](const ChipRef& c, int position) { return put(logicid, Fake::logic_id(c, position)); });
}

// ---- chip queries ---------------------------------------------------------------

FAKE_API int dcmi_get_device_chip_info(int card_id, int device_id, ChipInfo* info) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (info == nullptr) return kInvalidParameter;
    *info = ChipInfo{};
    // One switch for all three texts, listed under the entry point's name and not per field.
    const bool no_nul = unterminated(*c.chip, "dcmi_get_device_chip_info");
    put_field(info->chip_type, sizeof info->chip_type, text(*c.chip, "chip_type"), no_nul);
    put_field(info->chip_name, sizeof info->chip_name, text(*c.chip, "chip_name"), no_nul);
    put_field(info->chip_ver, sizeof info->chip_ver, text(*c.chip, "chip_ver"), no_nul);
    info->aicore_cnt = num<unsigned>(*c.chip, "aicore_cnt");
    return kSuccess;
  });
}

FAKE_API int dcmi_get_device_health(int card_id, int device_id, unsigned int* health) {
  return run(__func__, {Target::kChip, card_id, device_id},
             [&](const ChipRef& c, int) { return put(health, num<long long>(*c.chip, "health")); });
}

FAKE_API int dcmi_get_device_network_health(int card_id, int device_id, int* result) {
  return run(__func__, {Target::kChip, card_id, device_id},
             [&](const ChipRef& c, int) { return put(result, num<long long>(*c.chip, "network_health")); });
}

FAKE_API int dcmi_get_device_utilization_rate(int card_id, int device_id, int input_type, unsigned int* rate) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    // Recorded before put checks the output pointer, so the arguments are kept even for a call
    // that returns kInvalidParameter. input_type does not affect the value returned.
    remember("dcmi_get_device_utilization_rate", {card_id, device_id, input_type});
    return put(rate, num<long long>(*c.chip, "utilization"));
  });
}

FAKE_API int dcmi_get_device_temperature(int card_id, int device_id, int* temperature) {
  return run(__func__, {Target::kChip, card_id, device_id},
             [&](const ChipRef& c, int) { return put(temperature, num<long long>(*c.chip, "temperature")); });
}

FAKE_API int dcmi_get_device_voltage(int card_id, int device_id, unsigned int* voltage) {
  return run(__func__, {Target::kChip, card_id, device_id},
             [&](const ChipRef& c, int) { return put(voltage, num<long long>(*c.chip, "voltage")); });
}

FAKE_API int dcmi_get_device_power_info(int card_id, int device_id, int* power) {
  return run(__func__, {Target::kChip, card_id, device_id},
             [&](const ChipRef& c, int) { return put(power, num<long long>(*c.chip, "power")); });
}

#ifndef FAKE_DCMI_LACKING
FAKE_API int dcmi_mcu_get_power_info(int card_id, int* power) {
  return run(__func__, {Target::kCard, card_id},
             [&](const ChipRef& c, int) { return put(power, num<long long>(*c.card, "mcu_power")); });
}
#endif

FAKE_API int dcmi_get_device_frequency(int card_id, int device_id, int freq_type, unsigned int* frequency) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    remember("dcmi_get_device_frequency", {card_id, device_id, freq_type});
    return put(frequency, num<long long>(*c.chip, "frequency"));
  });
}

FAKE_API int dcmi_get_device_memory_info_v3(int card_id, int device_id, MemoryInfo* info) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (info == nullptr) return kInvalidParameter;
    const json& m = member(*c.chip, "memory");
    *info = MemoryInfo{};
    info->memory_size = num<unsigned long long>(m, "memory_size");
    info->memory_available = num<unsigned long long>(m, "memory_available");
    info->freq = num<unsigned>(m, "freq");
    info->utiliza = num<unsigned>(m, "utiliza");
    return kSuccess;
  });
}

#ifndef FAKE_DCMI_LACKING
FAKE_API int dcmi_get_device_hbm_info(int card_id, int device_id, HbmInfo* info) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (info == nullptr) return kInvalidParameter;
    const json& h = member(*c.chip, "hbm");
    *info = HbmInfo{};
    info->memory_size = num<unsigned long long>(h, "memory_size");
    info->freq = num<unsigned>(h, "freq");
    info->memory_usage = num<unsigned long long>(h, "memory_usage");
    info->temp = num<int>(h, "temp");
    info->bandwith_util_rate = num<unsigned>(h, "bandwith_util_rate");
    return kSuccess;
  });
}
#endif

FAKE_API int dcmi_get_device_errorcode_v2(int card_id, int device_id, int* error_count, unsigned int* error_code_list,
                                          unsigned int list_len) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (error_count == nullptr || error_code_list == nullptr) return kInvalidParameter;
    const json& codes = member(*c.chip, "error_codes");
    const size_t n = codes.is_array() ? codes.size() : 0;
    // Stops at the caller's list_len, but error_count reports the full number or the override:
    // five codes with list_len 2 write two and report 5.
    for (size_t i = 0; i < n && i < list_len; ++i)
      error_code_list[i] = codes[i].is_number() ? codes[i].get<unsigned>() : 0;
    *error_count = num<int>(*c.chip, "error_count", static_cast<int>(n));
    return kSuccess;
  });
}

FAKE_API int dcmi_get_device_board_info(int card_id, int device_id, BoardInfo* info) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    return put(info, BoardInfo{num<unsigned>(*c.chip, "board_id"), num<unsigned>(*c.chip, "pcb_id"),
                               num<unsigned>(*c.chip, "bom_id"), num<unsigned>(*c.chip, "slot_id")});
  });
}

FAKE_API int dcmi_get_product_type(int card_id, int device_id, char* product_type_str, int buf_size) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (product_type_str == nullptr || buf_size <= 0) return kInvalidParameter;
    const std::string type = text(*c.chip, "product_type");
    const bool no_nul = unterminated(*c.chip, "dcmi_get_product_type");
    // The text needs a byte for its NUL: a 4-character type fails with buf_size 4 and fits with 5.
    // In the unterminated case the whole buffer is filled, so the length does not matter.
    if (!no_nul && type.size() >= static_cast<size_t>(buf_size)) return kInvalidParameter;
    put_field(product_type_str, static_cast<size_t>(buf_size), type, no_nul);
    return kSuccess;
  });
}

FAKE_API int dcmi_get_npu_work_mode(int card_id, unsigned char* work_mode) {
  return run(__func__, {Target::kCard, card_id},
             [&](const ChipRef& c, int) { return put(work_mode, num<unsigned>(*c.card, "work_mode")); });
}

FAKE_API int dcmi_get_device_type(int card_id, int device_id, int* unit_type) {
  return run(__func__, {Target::kChip, card_id, device_id},
             [&](const ChipRef& c, int) { return put(unit_type, num<int>(*c.chip, "unit_type")); });
}

FAKE_API int dcmi_get_device_boot_status(int card_id, int device_id, int* boot_status) {
  // A chip without the key reports 3 here, not the 0 that other missing numbers give.
  return run(__func__, {Target::kChip, card_id, device_id},
             [&](const ChipRef& c, int) { return put(boot_status, num<int>(*c.chip, "boot_status", 3)); });
}

FAKE_API int dcmi_get_device_die_v2(int card_id, int device_id, int die_type, DieId* die_id) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (die_id == nullptr || die_type < 0 || die_type > 1) return kInvalidParameter;
    // die_type picks the key, 0 for "ndie" and 1 for "vdie". Up to five words are copied, and a
    // shorter list leaves the rest zero.
    const json& words = member(*c.chip, die_type == 0 ? "ndie" : "vdie");
    *die_id = DieId{};
    for (size_t i = 0; words.is_array() && i < words.size() && i < 5; ++i)
      die_id->soc_die[i] = words[i].is_number() ? words[i].get<unsigned>() : 0;
    return kSuccess;
  });
}

FAKE_API int dcmi_get_device_pcie_info_v2(int card_id, int device_id, PcieInfo* pcie) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (pcie == nullptr) return kInvalidParameter;
    // The JSON keys are shorter than the field names: "bus", "device" and "func". The vendor and
    // device IDs have no key and stay zero.
    const json& p = member(*c.chip, "pcie");
    *pcie = PcieInfo{};
    pcie->domain = num<int>(p, "domain");
    pcie->bdf_busid = num<unsigned>(p, "bus");
    pcie->bdf_deviceid = num<unsigned>(p, "device");
    pcie->bdf_funcid = num<unsigned>(p, "func");
    return kSuccess;
  });
}

FAKE_API int dcmi_get_device_resource_info(int card_id, int device_id, ProcMemInfo* proc_info, int* proc_num) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (proc_info == nullptr || proc_num == nullptr) return kInvalidParameter;
    const json& procs = member(*c.chip, "processes");
    const size_t n = procs.is_array() ? procs.size() : 0;
    // The caller's buffer must have room for 32 entries: proc_num is not read as a capacity. It
    // may come back above 32 when more processes are listed or "proc_num" is set.
    for (size_t i = 0; i < n && i < 32; ++i)
      proc_info[i] = {num<int>(procs[i], "pid"), num<unsigned long long>(procs[i], "mem")};
    *proc_num = num<int>(*c.chip, "proc_num", static_cast<int>(n));
    return kSuccess;
  });
}

FAKE_API int dcmi_get_device_ip(int card_id, int device_id, int port_type, int port_id, IpAddr* ip, IpAddr* mask) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (ip == nullptr || mask == nullptr) return kInvalidParameter;
    remember("dcmi_get_device_ip", {card_id, device_id, port_type, port_id, ip->ip_type});
    // The caller chooses the family through ip_type: 1 writes a 16-byte IPv6 address, another
    // value a 4-byte IPv4 one.
    const bool v6 = ip->ip_type == 1;
    const std::string addr = text(*c.chip, "ip");
    // inet_pton returns 1 only for text valid in the chosen family. A missing address, or an IPv4
    // one asked for as IPv6, therefore gives kNotFound.
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), ip->u_addr) != 1) return kNotFound;
    ::inet_pton(v6 ? AF_INET6 : AF_INET, text(*c.chip, "mask").c_str(), mask->u_addr);
    return kSuccess;
  });
}

FAKE_API int dcmi_set_device_reset(int card_id, int device_id, int channel) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef&, int) {
    // The reset only leaves its arguments for vigilFakeDcmiLastArg; the chip's state does not
    // change.
    remember("dcmi_set_device_reset", {card_id, device_id, channel});
    return kSuccess;
  });
}

// ---- virtual devices ------------------------------------------------------------

FAKE_API int dcmi_get_device_info(int card_id, int device_id, int main_cmd, unsigned int sub_cmd, void* buf,
                                  unsigned int* size) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef& c, int) {
    if (buf == nullptr || size == nullptr || main_cmd != kVDevMng) return kInvalidParameter;
    const json& chip = *c.chip;
    switch (sub_cmd) {
      // Both sub-commands ask about one virtual device, whose ID the caller has placed in the
      // buffer.
      case 0:
      case 5: {
        // size must cover the whole struct before the buffer is read or written. It is an input
        // only; the size used is not written back.
        if (*size < sizeof(VDevQuery)) return kInvalidParameter;
        auto* q = static_cast<VDevQuery*>(buf);
        const json* v = vdev_of(chip, q->vdev_id);
        if (v == nullptr) return kNotFound;
        fill_query(q, *v);
        return kSuccess;
      }
      case 1: {
        if (*size < sizeof(SocTotal)) return kInvalidParameter;
        auto* t = static_cast<SocTotal*>(buf);
        *t = SocTotal{};
        const json& vdevs = member(chip, "vdevs");
        const size_t n = vdevs.is_array() ? vdevs.size() : 0;
        for (size_t i = 0; i < n && i < 32; ++i) t->vdev_id[i] = num<unsigned>(vdevs[i], "vdev_id");
        // The count may exceed the 32 IDs copied above, either because more devices are listed or
        // through the "vdev_num" override.
        t->vdev_num = num<unsigned>(chip, "vdev_num", static_cast<unsigned>(n));
        const json& total = member(chip, "total_resource");
        t->vfg_num = num<unsigned>(total, "vfg_num");
        t->vfg_bitmap = num<unsigned>(total, "vfg_bitmap");
        t->base = base_of(member(total, "base"));
        t->computing = computing_of(member(total, "computing"));
        t->media = media_of(member(total, "media"));
        return kSuccess;
      }
      case 2: {
        if (*size < sizeof(SocFree)) return kInvalidParameter;
        auto* fr = static_cast<SocFree*>(buf);
        const json& free = member(chip, "free_resource");
        *fr = SocFree{};
        fr->vfg_num = num<unsigned>(free, "vfg_num");
        fr->vfg_bitmap = num<unsigned>(free, "vfg_bitmap");
        fr->base = base_of(member(free, "base"));
        fr->computing = computing_of(member(free, "computing"));
        fr->media = media_of(member(free, "media"));
        return kSuccess;
      }
      default:
        return kInvalidParameter;
    }
  });
}

FAKE_API int dcmi_create_vdevice(int card_id, int device_id, CreateRes* res, CreateOut* out) {
  return run(__func__, {Target::kChip, card_id, device_id}, [&](const ChipRef&, int) {
    if (res == nullptr || out == nullptr) return kInvalidParameter;
    *out = CreateOut{};
    // A request with ID 0 gets 100, and another ID is handed back as asked. Nothing is added to
    // the state, so later queries find the device only if the file lists it.
    out->vdev_id = res->vdev_id != 0 ? res->vdev_id : 100;
    out->vfg_id = res->vfg_id;
    out->pcie_bus = static_cast<unsigned>(card_id);
    out->pcie_device = static_cast<unsigned>(device_id);
    return kSuccess;
  });
}

FAKE_API int dcmi_set_destroy_vdevice(int card_id, int device_id, unsigned int vdev_id) {
  // Only checks that the file lists the device. It is not removed, so a second destroy gives the
  // same answer until the file changes.
  return run(__func__, {Target::kChip, card_id, device_id},
             [&](const ChipRef& c, int) { return vdev_of(*c.chip, vdev_id) != nullptr ? kSuccess : kNotFound; });
}

// ---- fault events -----------------------------------------------------------------

// Events are delivered for every device, whatever the identifiers (the agent
// subscribes with -1, -1).
FAKE_API int dcmi_subscribe_fault_event(int card_id, int device_id, EventFilter filter, Handler handler) {
  return run(__func__, {}, [&](const ChipRef&, int) {
    if (handler == nullptr) return kInvalidParameter;
    // Of the filter, only filter_flag is recorded, as argument 2. The filter does not limit which
    // events are delivered.
    remember("dcmi_subscribe_fault_event", {card_id, device_id, static_cast<long long>(filter.filter_flag)});
    Fake& f = fake();
    // A later subscription replaces this handler and goes on from the current delivered count;
    // earlier events are not repeated.
    f.handler = handler;
    // Started once and reused while it runs. After a stop and join the thread is no longer
    // joinable, so the next subscription starts a fresh one. The new thread waits for the lock
    // until run() lets go of it.
    if (!f.events.joinable()) f.events = std::thread(event_loop);
    f.wake.notify_all();
    return kSuccess;
  });
}

// ---- resolved by the agent but never called ----------------------------------------

FAKE_API int dcmi_get_card_num_list(void) {
  // Goes through run() although it does nothing, so an unexpected call shows up in the counters
  // under its name.
  return run(__func__, {}, [](const ChipRef&, int) { return kSuccess; });
}
FAKE_API int dcmi_get_device_id_in_card(void) {
  return run(__func__, {}, [](const ChipRef&, int) { return kSuccess; });
}
FAKE_API int dcmi_get_memory_info(void) {
  return run(__func__, {}, [](const ChipRef&, int) { return kSuccess; });
}
FAKE_API int dcmi_get_device_errorcode(void) {
  return run(__func__, {}, [](const ChipRef&, int) { return kSuccess; });
}

// ---- test hooks (not part of DCMI) ----------------------------------------------------

FAKE_API unsigned long vigilFakeDcmiCalls(void) { return fake().log.total(fake().mu); }

// Counts failed calls too. The log helpers take the lock themselves, so the hooks pass the mutex
// without holding it.
FAKE_API unsigned long vigilFakeDcmiCallsOf(const char* name) { return fake().log.of(fake().mu, name); }

// Setting a thread restarts its count from zero. A value above LONG_MAX is stored as -1, which
// turns the watch off.
FAKE_API void vigilFakeDcmiWatchThread(unsigned long tid) { fake().log.watch(fake().mu, tid); }

FAKE_API unsigned long vigilFakeDcmiCallsOnWatchedThread(void) { return fake().log.on_watched(fake().mu); }

// Argument `index` of the last call of `name` that records its arguments
// (utilization rate, frequency, device IP, reset, subscribe); LLONG_MIN when none.
FAKE_API long long vigilFakeDcmiLastArg(const char* name, int index) {
  try {
    if (name == nullptr || index < 0) return LLONG_MIN;
    std::lock_guard lock(fake().mu);
    const auto& m = fake().last_args;
    auto it = m.find(std::string_view(name));
    // Arguments are numbered as they were recorded: after dcmi_get_device_ip, index 4 is the
    // ip_type asked for and index 5 gives LLONG_MIN.
    if (it == m.end() || static_cast<size_t>(index) >= it->second.size()) return LLONG_MIN;
    return it->second[static_cast<size_t>(index)];
  } catch (...) {
    return LLONG_MIN;
  }
}

FAKE_API unsigned long vigilFakeDcmiEventsDelivered(void) {
  try {
    std::lock_guard lock(fake().mu);
    return fake().delivered;
  } catch (...) {
    return 0;
  }
}

// Ends the subscription: the event thread stops (after the event it may be
// delivering) and the delivered count starts again from zero.
FAKE_API void vigilFakeDcmiStopEvents(void) {
  try {
    // Called without the lock, which StopEvents takes itself; std::mutex is not recursive.
    fake().StopEvents();
    std::lock_guard lock(fake().mu);
    // Reset after the stop, since a loop still running could raise the count again. The next
    // subscription then delivers the file's list from its first entry.
    fake().delivered = 0;
  } catch (...) {
  }
}
