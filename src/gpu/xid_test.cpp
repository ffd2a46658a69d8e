/*
 * Checks the three fault tables through their public accessors, with expected values written out
 * by hand. Exact sizes and counts catch lost or extra entries, while chosen rows check the content
 * and the edges of groups and ranges. Two tests also tie the tables together: the unit ranges must
 * account for the whole name table, and every number with a severity must have a name. Adding an
 * entry therefore means updating the sizes, and for SXids the ranges or level counts too.
 */
#include "gpu/xid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vigil::gpu {
namespace {

// The name count guards the parser's silence: ParseSXidNames skips a malformed line without an
// error, so a lost line shows only as a size below 404.
TEST(XidTables, Sizes) {
  struct Case {
    std::string name;
    size_t size;
    size_t want;
  } cases[] = {
      {"XidMap", XidMap().size(), 108},
      {"SXidMap", SXidMap().size(), 404},
      {"SXidLevelMap", SXidLevelMap().size(), 92},
  };
  // EXPECT rather than ASSERT, so one wrong table does not hide the result for the others.
  for (const auto& c : cases) EXPECT_EQ(c.size, c.want) << c.name;
}

TEST(XidMap, Entries) {
  // Shared by the rows for 27 and 60, the two ends of one group in the catalogue.
  const std::vector<std::string> video = {"DriverError"};
  struct Case {
    std::string name;
    std::string key;
    std::string description;
    std::vector<std::string> causes;
  } cases[] = {
      {"fallen off the bus",
       "79",
       "GPU has fallen off the bus",
       {"HWError", "DriverError", "SystemMemoryCorruption", "BusError", "ThermalIssue"}},
      {"no causes", "54", "Auxiliary power is not connected to the GPU board", {}},
      {"double blank kept",
       "45",
       "Preemptive cleanup due to previous errors  Most likely to see when running multiple cuda applications and "
       "hitting a DBE",
       {"DriverError"}},
      {"double blank kept after a slash",
       "58",
       "Unstable video memory interface detected / EDC error  clarified in printout",
       {"HWError", "DriverError"}},
      {"first of a shared group", "27", "Video processor exception", video},
      {"last of a shared group", "60", "Video processor exception", video},
      {"same description as 27 but other causes", "65", "Video processor exception", {"HWError", "DriverError"}},
      {"same description as 1 but other causes",
       "32",
       "Invalid or corrupted push buffer stream",
       {"DriverError", "SystemMemoryCorruption", "BusError", "ThermalIssue", "FBCorruption"}},
      {"highest key", "143", "GPU Initialization Failure", {"HWError", "DriverError", "FBCorruption"}},
      {"lowest key",
       "1",
       "Invalid or corrupted push buffer stream",
       {"DriverError", "SystemMemoryCorruption", "BusError", "FBCorruption"}},
  };
  for (const auto& c : cases) {
    // The accessor returns the same map on each call, so this iterator may be compared with end()
    // from a separate call.
    auto it = XidMap().find(c.key);
    // ASSERT ends the test here on a missing key, before the lines below would dereference end().
    ASSERT_TRUE(it != XidMap().end()) << c.name;
    // The number is stored in the entry as well as in the key, and nothing but the builder keeps
    // the two equal.
    EXPECT_EQ(it->second.xid, c.key) << c.name;
    EXPECT_EQ(it->second.Description, c.description) << c.name;
    // Compares order as well as content, so moving a cause within a row fails here.
    EXPECT_EQ(it->second.Causes, c.causes) << c.name;
  }
}

// Besides unused numbers this covers two forms of text: "079" must miss although "79" exists,
// because keys are matched as text, and the empty string must not be a key.
TEST(XidMap, GapsAreAbsent) {
  for (std::string key : {"0", "5", "10", "14", "87", "108", "126", "141", "200", "079", ""}) {
    EXPECT_EQ(XidMap().count(key), 0u) << key;
  }
}

TEST(SXidMap, TellingRows) {
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"10000", "NVSWITCH_ERR_HW_HOST"},
      {"10006", "NVSWITCH_ERR_HW_HOST_THERMAL_SHUTDOWN"},
      {"11009", "NVSWITCH_ERR_HW_NPORT_INGRESS_INVALIDVCSET"},
      {"12020", "NVSWITCH_ERR_HW_NPORT_EGRESS_SEQIDERR"},
      {"19084", "NVSWITCH_ERR_HW_NVLTLC_RX_LNK_AN1_HEARTBEAT_TIMEOUT_ERR"},
      {"20034", "NVSWITCH_ERR_HW_DLPL_LTSSM_FAULT_UP"},
      {"22013", "NVSWITCH_ERR_HW_MINION_NONFATAL"},
      {"23001", "NVSWITCH_ERR_HW_NXBAR_TILE_INGRESS_BUFFER_OVERFLOW"},
      {"26008", "NVSWITCH_ERR_HW_SOE_WATCHDOG"},
  };
  for (const auto& c : cases) {
    auto it = SXidMap().find(c.key);
    // Stops at the first missing number, so the later rows are not checked in that run.
    ASSERT_TRUE(it != SXidMap().end()) << c.key;
    EXPECT_EQ(it->second, c.want) << c.key;
  }
}

// Every number of each unit's range is named; the first is the unit itself,
// the others its errors. The ranges add up to the whole table.
TEST(SXidMap, UnitRanges) {
  struct Case {
    // Both ends are included.
    int first, last;
    std::string unit;
  } cases[] = {
      {10000, 10008, "NVSWITCH_ERR_HW_HOST"},
      {11000, 11047, "NVSWITCH_ERR_HW_NPORT_INGRESS"},
      {12000, 12051, "NVSWITCH_ERR_HW_NPORT_EGRESS"},
      {13000, 13008, "NVSWITCH_ERR_HW_NPORT_FSTATE"},
      {14000, 14018, "NVSWITCH_ERR_HW_NPORT_TSTATE"},
      {15000, 15020, "NVSWITCH_ERR_HW_NPORT_ROUTE"},
      {16000, 16003, "NVSWITCH_ERR_HW_NPORT"},
      {17000, 17008, "NVSWITCH_ERR_HW_NVLCTRL"},
      {18000, 18020, "NVSWITCH_ERR_HW_NVLIPT"},
      {19000, 19084, "NVSWITCH_ERR_HW_NVLTLC"},
      {20000, 20038, "NVSWITCH_ERR_HW_DLPL"},
      {21000, 21010, "NVSWITCH_ERR_HW_AFS"},
      {22000, 22013, "NVSWITCH_ERR_HW_MINION"},
      {23000, 23017, "NVSWITCH_ERR_HW_NXBAR"},
      {24000, 24010, "NVSWITCH_ERR_HW_NPORT_SOURCETRACK"},
      {25000, 25010, "NVSWITCH_ERR_HW_NVLIPT_LNK"},
      {26000, 26008, "NVSWITCH_ERR_HW_SOE"},
      {28000, 28006, "NVSWITCH_ERR_HW_NPORT_MULTICASTTSTATE"},
      {29000, 29006, "NVSWITCH_ERR_HW_NPORT_REDUCTIONTSTATE"},
  };
  // Counts the numbers covered by the ranges, to be held against the size of the table at the end.
  size_t total = 0;
  for (const auto& c : cases) {
    for (int k = c.first; k <= c.last; ++k) {
      auto it = SXidMap().find(std::to_string(k));
      ASSERT_TRUE(it != SXidMap().end()) << k;
      // The first number must carry the bare unit name: 10000 is exactly NVSWITCH_ERR_HW_HOST,
      // while 10006 needs that name, an underscore and something after it.
      if (k == c.first) {
        EXPECT_EQ(it->second, c.unit) << k;
      } else {
        // The length check refuses a name that stops right after the underscore, which starts_with
        // alone would accept.
        EXPECT_TRUE(it->second.starts_with(c.unit + "_") && it->second.size() > c.unit.size() + 1)
            << k << " " << it->second;
      }
    }
    // The 1 is there because last is included: 10000 to 10008 adds 9.
    total += c.last - c.first + 1;
  }
  // Every number in the ranges was found above and the ranges do not overlap, so equal totals mean
  // that the table has no key outside them. A new unit needs its own row here.
  EXPECT_EQ(total, SXidMap().size());
}

TEST(SXidLevelMap, Levels) {
  struct Case {
    std::string name;
    std::string key;
    std::string want;  // empty: no level
  } cases[] = {
      {"egress sequence id", "12020", "AlwaysFatal"},
      {"first of the crossbar run", "23001", "AlwaysFatal"},
      {"last of the crossbar run", "23017", "AlwaysFatal"},
      {"crossbar unit itself", "23000", ""},
      {"host unit itself", "10000", ""},
      {"thermal event", "10004", "Notable"},
      {"heartbeat timeout", "19084", "NonFatal"},
      {"invalid VC set", "11009", "Fatal"},
      {"LTSSM fault", "20034", "Fatal"},
      {"named but no level", "26008", ""},
  };
  for (const auto& c : cases) {
    auto it = SXidLevelMap().find(c.key);
    // Turns a missing key into the empty string, so numbers with and without a level go through
    // the same comparison.
    std::string got = it == SXidLevelMap().end() ? "" : it->second;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A key filed under the wrong level, or a level spelled wrong, shows here.
TEST(SXidLevelMap, CountsPerLevelAndEveryKeyIsNamed) {
  std::map<std::string, size_t> counts;
  for (const auto& [key, level] : SXidLevelMap()) {
    // A level seen for the first time starts at 0, so a misspelled one becomes an extra key and
    // the comparison below fails.
    ++counts[level];
    // Holds in this direction only: a name without a level is normal, a level without a name is
    // not.
    EXPECT_EQ(SXidMap().count(key), 1u) << key;
  }
  // The four counts add up to the 92 entries that the size test expects, so change both together.
  std::map<std::string, size_t> want = {{"NonFatal", 25}, {"Fatal", 42}, {"AlwaysFatal", 20}, {"Notable", 5}};
  EXPECT_EQ(counts, want);
}

}  // namespace
}  // namespace vigil::gpu
