/*
 * Samples the receive and transmit counters of RDMA ports at short intervals, turns each step into
 * a rate and pushes a summary of every window to a sink. Start spawns RunIfMs, which looks up the
 * interface names, picks the ports, and spawns one Sample task per port and a single Summarize
 * task. They meet in stats_: Add appends rates and Dump takes them away. Stop raises a signal
 * shared by the tasks of one run, and Summarize clears running_ when it ends. The tasks hold a
 * plain pointer to the job, so it must outlive them.
 */
#include "collect/rdma.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <utility>

#include "core/channel.h"
#include "core/cmd.h"
#include "core/log.h"
#include "core/text.h"
#include "core/ticker.h"

namespace vigil::collect {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The views point into the caller's text and are valid only as long as that text is.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsBlank(line[j])) ++j;
    // Blanks at the end of the line leave i and j equal, and no empty field is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Ignores ASCII case. The four-iterator form of std::equal also compares lengths, so neither "al"
// nor an empty string matches.
bool IsAll(std::string_view s) {
  constexpr std::string_view kAll = "all";
  return std::equal(s.begin(), s.end(), kAll.begin(), kAll.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

int64_t UnixMicros(ifMsStatMap::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The port number is fixed at 1, so one device stands for one port throughout.
std::string CounterPath(const core::HostPaths& paths, const std::string& device, std::string_view file) {
  return paths.Sys("class/infiniband/" + device + "/ports/1/counters/" + std::string(file));
}

core::Result<uint64_t> ReadCounter(core::ProcFile& f) {
  auto text = f.Read();
  if (text.err) return text.err;
  return ParseCounter(text.value);
}

}  // namespace

RoceIfNames ParseRoceIfNames(std::string_view output) {
  RoceIfNames out;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    auto fields = Fields(core::TrimSpace(line));
    // A line needs at least five fields; the first is the device and the fourth its interface
    // name. Shorter lines are skipped, and a device listed twice keeps the later name.
    if (fields.size() > 4) out[std::string(fields[0])] = std::string(fields[3]);
  }
  return out;
}

core::Task<RoceIfNames> getRoceIfNames(core::Env env) {
  std::string out = co_await core::GetCmdOutput(env, kRoceIfNamesCmd);
  // The map holds copies, so it does not depend on the command output, which ends with this
  // function.
  co_return ParseRoceIfNames(out);
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty string
// rather than an empty list.
std::vector<std::string> SplitFilter(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// The filter holds interface names but the result holds device names. Without a filter, or with
// "all" as its sole entry, each known device is taken; otherwise the result follows the order of
// the filter, and names that match nothing are dropped.
std::vector<std::string> SelectPorts(const RoceIfNames& names, const std::vector<std::string>& filter) {
  std::vector<std::string> out;
  if (filter.empty() || (filter.size() == 1 && IsAll(filter[0]))) {
    for (const auto& [device, if_name] : names) out.push_back(device);
    return out;
  }
  for (const auto& want : filter) {
    for (const auto& [device, if_name] : names) {
      // A repeated entry must not start a second sampler on the same port.
      if (if_name == want && std::find(out.begin(), out.end(), device) == out.end()) out.push_back(device);
    }
  }
  return out;
}

core::Result<uint64_t> ParseCounter(std::string_view content) {
  // The last character is cut off unread, so the content must come with its line end: "123\n"
  // gives 123.
  std::string_view digits = content.substr(0, content.empty() ? 0 : content.size() - 1);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Tested first so that a number too big for 64 bits gets its own message.
  if (ec == std::errc::result_out_of_range) {
    return core::Error("strconv.ParseUint: parsing \"" + std::string(digits) + "\": value out of range");
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    return core::Error("strconv.ParseUint: parsing \"" + std::string(digits) + "\": invalid syntax");
  }
  return v;
}

PortCounters::PortCounters(const core::HostPaths& paths, const std::string& device)
    : rcv_(CounterPath(paths, device, "port_rcv_data")), xmit_(CounterPath(paths, device, "port_xmit_data")) {
  rcv_.SetSingleRead(true);
  xmit_.SetSingleRead(true);
}

// Both counters or neither: a failure in either read discards the pair, so a caller never gets
// half a sample.
core::Result<IfCounter> PortCounters::stats() {
  auto rx = ReadCounter(rcv_);
  if (rx.err) return rx.err;
  auto tx = ReadCounter(xmit_);
  if (tx.err) return tx.err;
  return IfCounter{rx.value, tx.value};
}

// The result is in bits per second: 32 bits a word times 1,000,000 microseconds a second is the
// factor 32,000,000. A step of 1000 words in 1000 us gives 32,000,000. elapsed_us must not be 0,
// and the product fits 64 bits up to about 576 billion words a step.
uint64_t StepRate(uint64_t now, uint64_t before, uint64_t elapsed_us) {
  // The counters count four-octet words: 32 bits each, per microsecond.
  return (now - before) * 32'000'000 / elapsed_us;
}

// Sorts the caller's vector in place, so anything that needs the rates in time order must use them
// before this call.
RateSummary calcSummary(std::vector<uint64_t>& rates) {
  RateSummary s;
  if (rates.empty()) return s;
  uint64_t sum = 0;
  for (uint64_t r : rates) {
    s.max = std::max(s.max, r);
    if (s.min == 0 || r < s.min) s.min = r;
    sum += r;
  }
  const size_t n = rates.size();
  // Integer division, so the fraction is dropped.
  s.avg = sum / n;
  std::sort(rates.begin(), rates.end());
  // With 10 rates this is index 9, the largest, and p50 is index 5; with 5 rates they are 4 and 2.
  // The index stays below n for any size.
  s.p90 = rates[n * 90 / 100];
  s.p50 = rates[n * 50 / 100];
  return s;
}

std::vector<Point> SummaryPoints(const std::string& if_name, const RateSummary& rx, const RateSummary& tx) {
  static constexpr const char* kStats[] = {"max", "min", "avg", "p90", "p50"};
  std::vector<Point> out;
  out.reserve(10);
  for (const auto& [dir, s] : {std::pair{"rx", &rx}, std::pair{"tx", &tx}}) {
    // Must keep the same order as kStats, since the loop pairs the two by index.
    const uint64_t values[] = {s->max, s->min, s->avg, s->p90, s->p50};
    for (size_t i = 0; i < std::size(kStats); ++i) {
      Point p;
      p.Metric = std::string(dir) + ".bytes.ms." + kStats[i];
      p.Tags.push_back(if_name);
      p.Value = values[i];
      out.push_back(std::move(p));
    }
  }
  return out;
}

void ifMsStatMap::Init(const std::string& device, const std::string& if_name) {
  Port& p = ports_[device];
  // Clears the old time along with the rates, so after a restart the first sample sets a new
  // baseline instead of a step across the pause.
  p = Port();
  p.if_name = if_name;
}

// The first sample of a port has nothing to compare with and just stores its counters and time.
// Each later one adds one receive and one transmit rate, so the two vectors stay equally long.
void ifMsStatMap::Add(const std::string& device, uint64_t rx, uint64_t tx, TimePoint now, bool print) {
  Port& p = ports_[device];
  // A full window returns before counter and time are touched. Once Dump has emptied it, the next
  // rate spans the whole gap since the last sample that was kept.
  if (p.rx.size() > kWindowCap) return;
  const IfCounter before = std::exchange(p.counter, IfCounter{rx, tx});
  if (p.t) {
    const int64_t now_us = UnixMicros(now);
    const int64_t last_us = UnixMicros(*p.t);
    // Two samples in the same microsecond would make StepRate divide by zero.
    if (now_us == last_us) {
      log::Debug("cost time zero:", device, rx, tx, now_us);
    } else {
      // A clock stepped back wraps to a huge step and a near-zero rate.
      const uint64_t elapsed = static_cast<uint64_t>(now_us - last_us);
      const uint64_t rx_rate = StepRate(rx, before.rx, elapsed);
      const uint64_t tx_rate = StepRate(tx, before.tx, elapsed);
      p.rx.push_back(rx_rate);
      p.tx.push_back(tx_rate);
      if (print) {
        // The time is printed in milliseconds.
        std::fprintf(out_, "%s: time:%" PRId64 " rx:%" PRIu64 " tx:%" PRIu64 "\n", p.if_name.c_str(), now_us / 1000,
                     rx_rate, tx_rate);
      }
    }
  }
  p.t = now;
}

// For a listed device the rates are moved out and its window starts empty; for others they are
// copied and stay. Counters and time are left alone, so the first step of the new window continues
// from the last sample of the old one.
ifMsStatMap::Window ifMsStatMap::Dump(const std::vector<std::string>& devices) {
  Window w;
  for (auto& [device, p] : ports_) {
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) {
      w.rx[device] = std::exchange(p.rx, std::vector<uint64_t>());
      w.tx[device] = std::exchange(p.tx, std::vector<uint64_t>());
    } else {
      w.rx[device] = p.rx;
      w.tx[device] = p.tx;
    }
  }
  return w;
}

std::vector<Point> SummarizeWindow(const std::vector<std::string>& ports, const RoceIfNames& names,
                                   ifMsStatMap::Window& window) {
  std::vector<Point> out;
  for (const auto& device : ports) {
    std::vector<uint64_t>& rx = window.rx[device];
    std::vector<uint64_t>& tx = window.tx[device];
    // Checking rx is enough because Add fills both vectors together. A device absent from the
    // window was just given an empty entry by operator[], and is skipped here too.
    if (rx.size() < 5) {
      log::Debugf("updateIfMsStats:{} len(rxDetails[ifName]) < 5", device);
      continue;
    }
    // Logged before calcSummary sorts them, so the rates appear in the order they were sampled.
    log::Debug(device, "rxDetails", rx);
    log::Debug(device, "txDetails", tx);
    auto it = names.find(device);
    auto points = SummaryPoints(it == names.end() ? std::string() : it->second, calcSummary(rx), calcSummary(tx));
    out.insert(out.end(), std::make_move_iterator(points.begin()), std::make_move_iterator(points.end()));
  }
  return out;
}

// `raised` is the signal itself; `wake` is the summary task's tick queue,
// listed only while that task lives (it dies with the scheduler, the signal
// may not). Stop puts an extra tick into it so the task wakes at once.
struct ifMsJob::Signal {
  bool raised = false;
  // Null while no summary task is listed, in which case Stop just raises the signal.
  core::Channel<core::Ticker::Clock::time_point>* wake = nullptr;
};

namespace {

// Ties the listing to the coroutine frame, so wake is cleared when the task returns and also when
// its frame is destroyed while suspended.
class WakeListing {
 public:
  WakeListing(ifMsJob::Signal& s, core::Channel<core::Ticker::Clock::time_point>& ch) : s_(s) { s_.wake = &ch; }
  ~WakeListing() { s_.wake = nullptr; }
  WakeListing(const WakeListing&) = delete;
  WakeListing& operator=(const WakeListing&) = delete;

 private:
  ifMsJob::Signal& s_;
};

}  // namespace

ifMsJob::ifMsJob(IfMsPeriods periods, wire::PointSink& sink, core::Env env)
    : periods_(periods), sink_(&sink), env_(env) {}
ifMsJob::~ifMsJob() = default;

// Does nothing while a run is on, and a stopped run counts as on until Summarize has ended. Each
// run gets a new Signal, because raised is never set back to false.
void ifMsJob::Start() {
  if (running_) return;
  running_ = true;
  ctx_ = std::make_shared<Signal>();
  core::Spawn("RunIfMs", RunIfMs(this, ctx_));
}

void ifMsJob::Stop() {
  if (!running_ || !ctx_) return;
  // Raised before the tick is sent, so the woken task finds it set. If Summarize has not begun
  // yet, its loop test sees the signal and it ends without waiting.
  ctx_->raised = true;
  // A full queue already holds a tick that wakes the task.
  if (ctx_->wake) ctx_->wake->try_send(boost::system::error_code(), core::Ticker::Clock::now());
}

// Must be called before RunIfMs spawns the samplers to have them print, because each gets the
// value as an argument. Summarize reads the member afresh at each tick.
void ifMsJob::EnablePrint() { print_ = true; }

// Read once per run, after the interface names are known; a later change waits for the next Start.
void ifMsJob::SetFilter(std::vector<std::string> filter) { filter_ = std::move(filter); }

core::Task<void> ifMsJob::RunIfMs(ifMsJob* job, std::shared_ptr<Signal> ctx) {
  RoceIfNames names = co_await getRoceIfNames(job->env_);
  job->roce_if_names_ = std::move(names);
  for (const auto& [device, if_name] : job->roce_if_names_) log::Info("roceIfNames:", device, if_name);
  std::vector<std::string> ports = SelectPorts(job->roce_if_names_, job->filter_);
  // Done for every port before the first sampler is spawned, so that no sample lands in a window
  // about to be cleared.
  for (const auto& device : ports) job->stats_.Init(device, job->roce_if_names_[device]);
  for (const auto& device : ports) {
    log::Debug("updateIfMsStats:", device);
    // Sample takes the device by value, so its frame owns a copy and does not depend on ports,
    // which is moved away below.
    core::Spawn("IfMs " + device, Sample(job, ctx, device, job->print_));
  }
  // Spawned even if no port was selected, since it is this task that clears running_ after Stop.
  core::Spawn("IfMsSummary", Summarize(job, ctx, std::move(ports)));
}

core::Task<void> ifMsJob::Sample(ifMsJob* job, std::shared_ptr<Signal> ctx, std::string device, bool print) {
  PortCounters counters(job->env_.paths(), device);
  core::Ticker ticker(job->periods_.sample);
  for (;;) {
    co_await ticker.Tick();
    // Stop does not wake the samplers; each one ends at its next tick.
    if (ctx->raised) break;
    auto c = counters.stats();
    if (c.err) {
      log::Debugf("UpdateIfMsStats err:{}", c.err.message());
      // The stored baseline is unchanged by a failed read, so the next good sample covers the gap.
      continue;
    }
    job->stats_.Add(device, c.value.rx, c.value.tx, std::chrono::system_clock::now(), print);
  }
}

core::Task<void> ifMsJob::Summarize(ifMsJob* job, std::shared_ptr<Signal> ctx, std::vector<std::string> ports) {
  core::Ticker ticker(job->periods_.summary);
  // Declared after the ticker and so destroyed before it: wake is cleared while the channel still
  // exists.
  WakeListing listed(*ctx, ticker.channel());
  while (!ctx->raised) {
    co_await ticker.Tick();
    // The extra tick from Stop ends up here, so the unfinished window is not pushed.
    if (ctx->raised) break;
    if (job->print_) continue;
    ifMsStatMap::Window window = job->stats_.Dump(ports);
    // ports fixes both which devices are summed up and the order of their points.
    std::vector<Point> points = SummarizeWindow(ports, job->roce_if_names_, window);
    if (log::DebugEnabled()) log::Logln(fmt::format("I: >>> push {} metrics", points.size()), points);
    job->sink_->Push(std::move(points));
  }
  // From here on Start can begin a new run. A sampler of the old one may still wait for its last
  // tick, but it holds its own signal and will end.
  job->running_ = false;
}

ifMsJob& IfMsJob() {
  // Never destroyed: its tasks may outlive static destruction at exit.
  static ifMsJob* job = new ifMsJob();
  return *job;
}

}  // namespace vigil::collect
