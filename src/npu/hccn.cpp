/*
 * Collects the network figures of one NPU by running the configured tool and reading its text
 * output. Each query builds its arguments, lets hccnToolGetInfo check the path and run the tool
 * under a deadline and an output limit, and gives the text to a parser that does no I/O. Parsers
 * never fail as a whole: unreadable figures become messages beside the value, and the query logs
 * them. When the tool itself fails, the traffic and statistics queries return the error, while the
 * link queries log it and return 0. networkPackInfo joins all four into one record.
 */
#include "npu/hccn.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/host_paths.h"
#include "core/log.h"
#include "core/offload.h"
#include "core/text.h"
#include "npu/libpath.h"

namespace vigil::npu {

namespace {

constexpr std::string_view kSpeedLabel = "Speed:";

// Cuts at every single `sep`, keeping empty pieces.
std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  // The pieces are views into the input, which must outlive them. There is always at least one: an
  // empty text gives one empty piece, and "a  b" cut at spaces gives three, the middle one empty.
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words between runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  // Unlike SplitAt this never yields an empty word, so leading, trailing and repeated blanks do
  // not change the count.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string SyntaxError(std::string_view s) { return fmt::format("parsing \"{}\": invalid syntax", s); }

// A whole text as a signed decimal integer.
core::Result<int64_t> DecimalInt(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars does not accept a leading plus sign, so it is taken off here. The messages
  // still quote the text as it came.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return core::Error(fmt::format("parsing \"{}\": value out of range", s));
  }
  // The pointer must reach the end, so "12x" is refused instead of read as 12. The last condition
  // catches "+-5": with the plus gone, "-5" would otherwise parse. The empty test comes first and
  // guards digits[0].
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      (digits != s && digits[0] == '-')) {
    return core::Error(SyntaxError(s));
  }
  return v;
}

// A whole text as a finite decimal number: infinities and NaN could not go
// on the wire, so they count as unreadable.
core::Result<double> DecimalFloat(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double v = 0;
  // The general format takes "12.5" and "1e3" but no hexadecimal. It also reads "inf" and "nan",
  // which is why the check below asks for a finite value.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    return core::Error(fmt::format("parsing \"{}\": value out of range", s));
  }
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(v) ||
      (digits != s && digits[0] == '-')) {
    return core::Error(SyntaxError(s));
  }
  return v;
}

std::vector<std::string> Args(int phyId, const char* what) { return {"-i", std::to_string(phyId), what, "-g"}; }

// Owns its path, so it does not depend on the caller's strings while it runs elsewhere.
struct PathCheck {
  std::string path;
  core::Result<std::string> operator()() const { return CheckPath(path); }
};

}  // namespace

Parsed<BandwidthInfo> ParseInterfaceTraffic(std::string_view out) {
  Parsed<BandwidthInfo> r;
  for (std::string_view line : SplitAt(out, '\n')) {
    if (line.empty()) continue;
    auto pieces = SplitAt(line, ' ');
    // Exactly four pieces between single spaces, with the figure third: "Bandwidth TX: 12.5
    // MB/sec" gives 12.5. A double space adds an empty piece, and the line is then passed over
    // without a message.
    if (pieces.size() != 4) continue;
    if (line.find("TX:") != std::string_view::npos) {
      auto v = DecimalFloat(pieces[2]);
      if (v.err) {
        r.errors.push_back("get float data from Bandwidth TX err: " + v.err.message());
        // Only this figure is lost; later lines are still read.
        continue;
      }
      r.value.TxValue = v.value;
    }
    if (line.find("RX:") != std::string_view::npos) {
      auto v = DecimalFloat(pieces[2]);
      if (v.err) {
        r.errors.push_back("get float data from Bandwidth RX err: " + v.err.message());
        continue;
      }
      r.value.RxValue = v.value;
    }
  }
  return r;
}

Parsed<std::map<std::string, int64_t>> ParseStatInfo(std::string_view out) {
  Parsed<std::map<std::string, int64_t>> r;
  for (std::string_view line : SplitAt(out, '\n')) {
    auto pieces = SplitAt(line, ':');
    // Only "name:number" lines count; headings and lines with a second colon are skipped silently.
    // Blanks are not trimmed, so "x: 5" is reported as unreadable.
    if (pieces.size() != 2 || pieces[1].empty()) continue;
    auto v = DecimalInt(pieces[1]);
    if (v.err) {
      r.errors.push_back(fmt::format("covert stat num of [{}] from string failed: {}", pieces[1], v.err.message()));
      continue;
    }
    // If a name comes twice, the later line wins.
    r.value[std::string(pieces[0])] = v.value;
  }
  return r;
}

Parsed<int64_t> ParseLinkUpNum(std::string_view out) {
  Parsed<int64_t> r;
  for (std::string_view line : SplitAt(out, '\n')) {
    // The first line with this text settles the result, readable or not; later ones are not looked
    // at.
    if (line.find("link up count") == std::string_view::npos) continue;
    auto fields = Fields(line);
    // Six words with the count last: "current link up count : 3" has "3" at index 5. Any other
    // shape leaves the value untouched and reports nothing.
    if (fields.size() != 6) return r;
    auto v = DecimalInt(fields[5]);
    if (v.err) {
      r.errors.push_back("covert link up num from string failed: " + v.err.message());
    } else {
      r.value = v.value;
    }
    return r;
  }
  return r;
}

Parsed<int64_t> ParseLinkSpeed(std::string_view out) {
  Parsed<int64_t> r;
  // A local copy, because the line breaks are removed before cutting. The views below point into
  // it, so it must live until the number is read.
  std::string joined(out);
  std::erase(joined, '\n');
  auto pieces = SplitAt(joined, ' ');
  std::string_view number;
  // "Speed: 100000 Mb/s" has three pieces and the figure is the second. "Speed:100000 Mb/s" has
  // two, and the figure is what follows the six characters of the label.
  if (pieces.size() == 3) {
    number = pieces[1];
  } else if (pieces.size() == 2 && pieces[0].starts_with(kSpeedLabel) && pieces[0].size() > kSpeedLabel.size()) {
    // The tool also prints the figure right behind the label.
    number = pieces[0].substr(kSpeedLabel.size());
  } else {
    return r;
  }
  auto v = DecimalInt(number);
  if (v.err) {
    r.errors.push_back("covert speed from string failed: " + v.err.message());
  } else {
    r.value = v.value;
  }
  return r;
}

StatInfo getMainStatInfo(const std::map<std::string, int64_t>& table) {
  // A counter the tool did not print becomes 0, the same as one that is really zero. Doubles hold
  // counts exactly up to 2^53.
  const auto get = [&](const char* name) {
    auto it = table.find(name);
    return it == table.end() ? 0.0 : static_cast<double>(it->second);
  };
  StatInfo s;
  s.MacRxPauseNum = get("mac_rx_mac_pause_num");
  s.MacTxPauseNum = get("mac_tx_mac_pause_num");
  s.MacRxPfcPktNum = get("mac_rx_pfc_pkt_num");
  s.MacTxPfcPktNum = get("mac_tx_pfc_pkt_num");
  s.MacRxBadPktNum = get("mac_rx_bad_pkt_num");
  s.MacTxBadPktNum = get("mac_tx_bad_pkt_num");
  s.RoceRxAllPktNum = get("roce_rx_all_pkt_num");
  s.RoceTxAllPktNum = get("roce_tx_all_pkt_num");
  s.RoceRxErrPktNum = get("roce_rx_err_pkt_num");
  s.RoceTxErrPktNum = get("roce_tx_err_pkt_num");
  s.RoceRxCnpPktNum = get("roce_rx_cnp_pkt_num");
  s.RoceTxCnpPktNum = get("roce_tx_cnp_pkt_num");
  s.RoceNewPktRtyNum = get("roce_new_pkt_rty_num");
  s.MacTxBadOctNum = get("mac_tx_bad_oct_num");
  s.MacRxBadOctNum = get("mac_rx_bad_oct_num");
  s.RoceUnexpectedAckNum = get("roce_unexpected_ack_num");
  s.RoceOutOfOrderNum = get("roce_out_of_order_num");
  s.RoceVerificationErrNum = get("roce_verification_err_num");
  s.RoceQpStatusErrNum = get("roce_qp_status_err_num");
  return s;
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once it is suspended.
core::Task<core::Result<std::string>> hccnToolGetInfo(core::Env env, std::vector<std::string> args,
                                                      HccnSettings settings) {
  // The path check reads the file system: off the scheduler, like every vendor-path call.
  PathCheck check{env.paths().Root(settings.tool)};
  auto checked = co_await core::Offload(check);
  if (checked.err) co_return checked.err;
  core::Command cmd;
  // Runs the path that the check returned, not the one from the settings.
  cmd.argv.push_back(checked.value);
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.deadline = settings.deadline;
  cmd.max_output = settings.maxOutput;
  core::SubprocessResult r = co_await env.commands().Run(std::move(cmd));
  // Tested first, so that a tool stopped at its deadline is reported as late and not by an error
  // or signal that may come with it.
  if (r.timed_out) {
    co_return core::Error(
        "hccn_tool did not end within " +
        core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(settings.deadline)));
  }
  if (r.err) co_return r.err;
  if (r.term_signal != 0) co_return core::Error("signal: " + std::to_string(r.term_signal));
  // Output of a tool that ended with a failure is dropped, even if some was printed.
  if (r.exit_code != 0) co_return core::Error("exit status " + std::to_string(r.exit_code));
  co_return std::move(r.out);
}

core::Task<core::Result<BandwidthInfo>> GetNPUInterfaceTraffic(core::Env env, int phyId, HccnSettings s) {
  std::vector<std::string> args = Args(phyId, "-bandwidth");
  auto out = co_await hccnToolGetInfo(env, std::move(args), s);
  if (out.err) {
    log::Errorf("get npu interface traffic failed, {}", out.err.message());
    co_return out.err;
  }
  Parsed<BandwidthInfo> p = ParseInterfaceTraffic(out.value);
  // Unreadable figures are logged but do not fail the query; the caller gets whatever could be
  // read.
  for (const auto& line : p.errors) log::Errorf("{}", line);
  co_return p.value;
}

core::Task<core::Result<std::map<std::string, int64_t>>> GetNPUStatInfo(core::Env env, int phyId, HccnSettings s) {
  std::vector<std::string> args = Args(phyId, "-stat");
  auto out = co_await hccnToolGetInfo(env, std::move(args), s);
  if (out.err) {
    log::Errorf("get npu stat inf failed, {}", out.err.message());
    co_return out.err;
  }
  Parsed<std::map<std::string, int64_t>> p = ParseStatInfo(out.value);
  for (const auto& line : p.errors) log::Errorf("{}", line);
  co_return std::move(p.value);
}

core::Task<int64_t> GetNPULinkUpNum(core::Env env, int phyId, HccnSettings s) {
  std::vector<std::string> args = Args(phyId, "-link_stat");
  auto out = co_await hccnToolGetInfo(env, std::move(args), s);
  if (out.err) {
    log::Errorf("get npu link stat failed, {}", out.err.message());
    // The return type has no room for an error, so a failed run and a count of zero look alike to
    // the caller; the log line tells them apart.
    co_return 0;
  }
  Parsed<int64_t> p = ParseLinkUpNum(out.value);
  for (const auto& line : p.errors) log::Errorf("{}", line);
  co_return p.value;
}

core::Task<int64_t> GetNPULinkSpeed(core::Env env, int phyId, HccnSettings s) {
  std::vector<std::string> args = Args(phyId, "-speed");
  auto out = co_await hccnToolGetInfo(env, std::move(args), s);
  if (out.err) {
    log::Errorf("get npu link speed failed, {}", out.err.message());
    co_return 0;
  }
  Parsed<int64_t> p = ParseLinkSpeed(out.value);
  for (const auto& line : p.errors) log::Errorf("{}", line);
  co_return p.value;
}

// The queries run one after another, each with its own deadline. With a deadline of 10 s, four
// hanging runs would take about 40 s. A failed query leaves its part at the default and does not
// stop the rest.
core::Task<NpuNetInfo> networkPackInfo(core::Env env, int phyId, HccnSettings s) {
  NpuNetInfo n;
  if (auto bw = co_await GetNPUInterfaceTraffic(env, phyId, s); bw.ok()) n.BandwidthInfo = bw.value;
  if (auto st = co_await GetNPUStatInfo(env, phyId, s); st.ok()) n.StatInfo = getMainStatInfo(st.value);
  n.LinkStatInfo.LinkUPNum = static_cast<double>(co_await GetNPULinkUpNum(env, phyId, s));
  n.LinkSpeedInfo.Speed = static_cast<double>(co_await GetNPULinkSpeed(env, phyId, s));
  co_return n;
}

}  // namespace vigil::npu
