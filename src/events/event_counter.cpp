/*
 * Counts events by name and joined tags, and decides for each whether it goes out at once.
 * AddEvent finds or creates the counter, then compares its total with the name's ignore count.
 * PopEvent removes all counters of a name, so its next event starts from zero, and NewContent
 * turns a popped counter into the summary text.
 */
#include "events/event_counter.h"

#include <fmt/format.h>

namespace vigil::events {
namespace {

// Tag order matters: {a=1, b=2} gives "a=1_b=2" and the reverse gives "b=2_a=1"; no tags give the
// empty key.
std::string TagKey(const std::vector<std::string>& tags) {
  std::string key;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) key.push_back('_');
    key += tags[i];
  }
  return key;
}

}  // namespace

std::string SysEventCounter::NewContent(int64_t minutes) const {
  std::string details;
  for (const auto& [content, sub] : Event) {
    if (!details.empty()) details.push_back(',');
    details += fmt::format("{}[{}次]", content, sub.Counter);
  }
  return fmt::format("[{}分钟内发生{}次],详情为: {}", minutes, Counter, details);
}

int64_t IgnoreCountMap::GetIgnoreCount(const std::string& name) const {
  auto it = m_.find(name);
  return it == m_.end() ? 0 : it->second;
}

IgnoreCountMap& MinIgnoreMap() {
  static IgnoreCountMap map;
  return map;
}
void SetIgnoreCount(const std::string& name, int64_t n) { MinIgnoreMap().SetIgnoreCount(name, n); }
int64_t GetIgnoreCount(const std::string& name) { return MinIgnoreMap().GetIgnoreCount(name); }

std::optional<wire::SysEvent> EventCounter::AddEvent(const wire::SysEvent& e) {
  auto [it, fresh] = m_[e.EventName].try_emplace(TagKey(e.Tags));
  SysEventCounter& c = it->second;
  if (fresh) c.SummaryEvent = e;

  if (auto sub = c.Event.find(e.Content); sub != c.Event.end()) {
    ++sub->second.Counter;
  } else if (c.MapLen < kMaxCountedContents) {
    c.Event.emplace(e.Content, SysEventSubCounter{e, 1});
    ++c.MapLen;
  }
  ++c.Counter;

  const int64_t ignore = ignore_->GetIgnoreCount(e.EventName);
  // With ignore 3, the fourth event gives 4 - 1 = 3 and passes; the fifth gives 4 and is only
  // counted.
  if (c.Counter - 1 != ignore) return std::nullopt;  // not ignore + 1: a huge ignore count must not overflow
  // A copy takes the extra tag and suffix, so the stored events keep their original text.
  wire::SysEvent first = e;
  first.Tags.push_back("counterType=first");
  if (ignore > 0) first.Content += fmt::format(" [当前第{}次,已忽略{}次]", c.Counter, ignore);
  return first;
}

std::vector<SysEventCounter> EventCounter::PopEvent(const std::string& name) {
  std::vector<SysEventCounter> out;
  // extract takes the name's whole entry out, and adds none for an unknown name as operator[]
  // would.
  auto node = m_.extract(name);
  if (node.empty()) return out;
  out.reserve(node.mapped().size());
  for (auto& [key, counter] : node.mapped()) out.push_back(std::move(counter));
  return out;
}

EventCounter& GEventCounter() {
  static EventCounter counter;
  return counter;
}

}  // namespace vigil::events
