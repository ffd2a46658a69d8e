/*
 * These tests give each case its own SelfMetrics, so no counts leak between them or from the
 * shared registry. They cover series identity and stable references, the cap on label sets, the
 * refresher life cycle, the exact exposition text and the process figures. The two families below
 * are shared, but they only describe series and hold no values.
 */
#include "core/self_metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace vigil::core {
namespace {

// Two labels, so a test can leave one out; kLast has none, and its help text carries a backslash
// to be escaped.
const SelfFamily kRuns{"agent.t.runs", "Runs.", true, {"group", "kind"}};
const SelfFamily kLast{"agent.t.last", "Last \\ value."};

TEST(SelfMetrics, SeriesAreMadeOnceAndKeptByLabels) {
  SelfMetrics m;
  double& a = m.At(kRuns, {"Cpu", "x"});
  m.Add(kRuns, {"Cpu", "x"}, 2);
  m.Add(kRuns, {"Mem"});  // a missing label is ""
  // Many more families and series later, the first reference still holds.
  std::vector<SelfFamily> more(40, SelfFamily{"agent.t.more", "More."});
  // The 40 copies share a key but have different addresses, so each becomes its own family: 40
  // plus kRuns gives the 41 expected below.
  for (auto& f : more) {
    for (int i = 0; i < 100; ++i) m.Add(f, {std::to_string(i)});
  }
  m.At(kRuns, {"Cpu", "x"}) += 1;
  // Add put in 2 and the later At added 1, all seen through the reference taken at the start.
  EXPECT_EQ(a, 3);
  const auto& fams = m.Read();
  ASSERT_EQ(fams.size(), 41u);
  ASSERT_EQ(fams[0].series.size(), 2u);
  EXPECT_EQ(fams[0].series[1].labels, (std::vector<std::string>{"Mem", ""}));
  EXPECT_EQ(fams[0].series[1].value, 1);
}

TEST(SelfMetrics, LabelSetsPastTheCapShareOneSeries) {
  SelfMetrics m;
  // Values 0 to 999 get their own series; the remaining 50 fall together into "other", which
  // therefore counts 50.
  for (size_t i = 0; i < kMaxSeriesPerFamily + 50; ++i) m.Add(kRuns, {std::to_string(i), "k"});
  const auto& fams = m.Read();
  ASSERT_EQ(fams[0].series.size(), kMaxSeriesPerFamily + 1);
  EXPECT_EQ(fams[0].series.back().labels, (std::vector<std::string>{"other", "other"}));
  EXPECT_EQ(fams[0].series.back().value, 50);
}

TEST(SelfMetrics, RefreshersRunBeforeEveryReadUntilRemoved) {
  SelfMetrics m;
  int calls = 0;
  const int id = m.AddRefresher([&] { m.At(kLast) = ++calls; });
  EXPECT_EQ(m.Read()[0].series[0].value, 1);
  EXPECT_EQ(m.Read()[0].series[0].value, 2);
  m.RemoveRefresher(id);
  // Removing the refresher stops the updates but leaves the series with its last value.
  EXPECT_EQ(m.Read()[0].series[0].value, 2);
}

TEST(SelfMetrics, ExpositionHasHelpTypeAndEscapedLabels) {
  SelfMetrics m;
  m.At(kLast) = 0.25;
  m.Add(kRuns, {"a\"b\\c\nd", "k"}, 7);
  // kLast comes first because families are reported in order of first use, and it was touched
  // before kRuns.
  EXPECT_EQ(SelfExposition(m.Read()),
            "# HELP vigil_nox_agent_t_last Last \\\\ value.\n"
            "# TYPE vigil_nox_agent_t_last gauge\n"
            "vigil_nox_agent_t_last 0.25\n"
            "# HELP vigil_nox_agent_t_runs_total Runs.\n"
            "# TYPE vigil_nox_agent_t_runs_total counter\n"
            "vigil_nox_agent_t_runs_total{group=\"a\\\"b\\\\c\\nd\",kind=\"k\"} 7\n");
}

TEST(SelfMetrics, ProcessFiguresAreRead) {
  SelfMetrics m;
  RefreshProcessFigures(m);
  // The bound is 1048576 bytes.
  EXPECT_GT(m.At(self::kProcessRss), 1 << 20);
  EXPECT_GE(m.At(self::kProcessFds), 3);  // at least the standard streams
  EXPECT_GT(m.At(self::kProcessCpu), 0);
}

}  // namespace
}  // namespace vigil::core
