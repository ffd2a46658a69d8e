/*
 * Drives the id generator with fixed times and fixed random bytes, so that whole ids or their
 * leading digits can be compared with literals. The last test instead calls GenUUid, with the real
 * clock and random source, and can check only form, order and distinctness.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vigil::core {
namespace {

using Random = std::array<uint8_t, UuidV7Generator::kRandomBytes>;

// As ordering bits these give 0xFFFF & 0x07FF = 0x7ff, the highest possible start.
constexpr Random kOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Random kZeros = {};
constexpr Random kMixed = {0x12, 0x34, 0xC5, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};

TEST(UuidV7Generator, Layout) {
  // 0x0189_2B3C_4D5E ms = 1689000000862.
  constexpr int64_t kMs = 0x01892B3C4D5E;
  struct Case {
    std::string name;
    int64_t ms;
    Random random;
    std::string want;
  } cases[] = {
      // Ordering bits 0x234 (0x1234 below 2048), variant 10 over 0x05, then the last 7 bytes.
      {"mixed bytes", kMs, kMixed, "01892b3c-4d5e-7234-8567-89abcdef0123"},
      {"all ones keep version and variant", kMs, kOnes, "01892b3c-4d5e-77ff-bfff-ffffffffffff"},
      {"all zeros", kMs, kZeros, "01892b3c-4d5e-7000-8000-000000000000"},
      {"time before the epoch counts as 0", -5, kZeros, "00000000-0000-7000-8000-000000000000"},
      {"time past 48 bits stays at the largest", int64_t{1} << 50, kZeros, "ffffffff-ffff-7000-8000-000000000000"},
  };
  for (const auto& c : cases) {
    // A generator remembers its last time, so each case needs its own; with a shared one, the case
    // at -5 would count up from the earlier time.
    UuidV7Generator gen;
    EXPECT_EQ(UuidText(gen.Next(c.ms, c.random)), c.want) << c.name;
  }
}

// Steps within a case share one generator. The kOnes steps that repeat a millisecond or go back
// show that the random bytes no longer set the ordering bits: the result is 7001, not 77ff.
TEST(UuidV7Generator, OrderWithinAndAcrossMilliseconds) {
  struct Step {
    int64_t ms;
    Random random;
    std::string want_prefix;  // time and ordering bits
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"same millisecond counts up",
       {{1000, kZeros, "00000000-03e8-7000"},
        {1000, kOnes, "00000000-03e8-7001"},
        {1000, kOnes, "00000000-03e8-7002"}}},
      {"new millisecond starts afresh", {{1000, kOnes, "00000000-03e8-77ff"}, {1001, kZeros, "00000000-03e9-7000"}}},
      {"clock going back keeps the last time",
       {{2000, kZeros, "00000000-07d0-7000"}, {1500, kOnes, "00000000-07d0-7001"}}},
  };
  for (const auto& c : cases) {
    UuidV7Generator gen;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      std::string text = UuidText(gen.Next(c.steps[i].ms, c.steps[i].random));
      // Eighteen characters hold the 12 time digits, the version, the 3 ordering digits and two
      // hyphens.
      EXPECT_EQ(text.substr(0, 18), c.steps[i].want_prefix) << c.name << " #" << i;
    }
  }
}

TEST(UuidV7Generator, SpentCounterBorrowsTheNextMillisecond) {
  UuidV7Generator gen;
  std::string prev = UuidText(gen.Next(1000, kOnes));  // starts at 0x7ff
  // Makes 2049 ids: 2048 steps take the counter from 0x7ff to 0xfff, and the last one moves on to
  // millisecond 1001 (0x3e9) with the counter at 0.
  for (int i = 0; i <= 0x800; ++i) {
    std::string next = UuidText(gen.Next(1000, kOnes));
    ASSERT_LT(prev, next) << i;
    prev = next;
  }
  EXPECT_EQ(prev.substr(0, 18), "00000000-03e9-7000");
  // The real clock catching up with the borrowed time still gives larger ids.
  EXPECT_EQ(UuidText(gen.Next(1001, kZeros)).substr(0, 18), "00000000-03e9-7001");
}

TEST(GenUUid, DistinctOrderedAndWellFormed) {
  std::vector<std::string> ids;
  ids.reserve(5000);
  for (int i = 0; i < 5000; ++i) ids.push_back(GenUUid());
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    // Also catches a failed random source, which would give an empty text.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '7') << id;
    // The variant's two fixed bits, 10, leave two free bits in this digit, hence 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    if (i > 0) {
      EXPECT_LT(ids[i - 1], id);
    }
  }
}

}  // namespace
}  // namespace vigil::core
