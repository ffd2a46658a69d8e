// Fuzz target: one log line through the 20 built-in kernel rules, then the
// same bytes as a template, a printf format, a duration and a time text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/models.h"
#include "logwatch/duration.h"
#include "logwatch/layout.h"
#include "logwatch/template.h"
#include "logwatch/translator.h"

namespace {

vigil::logwatch::Translator& DefaultTranslator() {
  static vigil::logwatch::Translator t = [] {
    std::vector<vigil::logwatch::MessageConfig> rules;
    for (const auto& c : vigil::config::DefaultDMsgConfig()) {
      rules.push_back({c.Type, c.Template, c.Tags, c.Regs, c.AggMinute});
    }
    return vigil::logwatch::Translator(rules, /*log_unmatched=*/true);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vigil::logwatch;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

  auto log = DefaultTranslator().Translate(in, now);
  if (!log.err) {
    auto text = log.value.ToString();
    (void)text;
  }

  const std::vector<std::string_view> subs = {in, in.substr(0, in.size() / 2), {}};
  std::string out;
  (void)ExpandTemplate(in, subs, &out);
  // Formats are rule templates from the configuration; a short one still
  // reaches every verb and flag without building outputs of many megabytes.
  out = FormatWithText(in.substr(0, 64), in.substr(in.size() / 2));
  (void)ParseDuration(in);

  // Cut at the first NUL: layout before it, time text after it.
  size_t cut = in.find('\0');
  if (cut != std::string_view::npos) {
    static const FixedTimeZone zone("CST", 8 * 3600);
    (void)ParseTimeLayout(in.substr(0, cut), in.substr(cut + 1), now, zone);
  }
  return 0;
}
