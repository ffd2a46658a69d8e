/*
 * Feeds the text helpers literal inputs and compares whole results, error texts included. The
 * parsing tests work on strings alone, while the file tests create what they need under the test
 * temporary directory and read it back. In the replace test the steps build on each other: each
 * starts from the files the one before left, so their order matters.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vigil::core {
namespace {

// The trailing "\r\n" checks the end of the loop: after "7" only white space is left, so NextWord
// gives an empty word instead of a fourth entry.
TEST(NextWord, WordsAndNumbers) {
  std::string_view rest = "  cpu0\t12 \v 7\r\n";
  std::vector<std::string_view> words;
  for (auto w = NextWord(rest); !w.empty(); w = NextWord(rest)) words.push_back(w);
  EXPECT_EQ(words, (std::vector<std::string_view>{"cpu0", "12", "7"}));

  // The two long numbers are 2^64 - 1, the largest value that fits, and 2^64, the first that
  // overflows.
  struct Case {
    std::string text;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"0", true, 0},    {"18446744073709551615", true, UINT64_MAX},
      {"-1", false, 0},  {"18446744073709551616", false, 0},
      {"+1", false, 0},  {" 1", false, 0},
      {"1x", false, 0},  {"", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t got = 0;
    EXPECT_EQ(ParseUint64(c.text, got), c.ok) << c.text;
    // The output is compared only on success; what a failed parse leaves in it is not pinned down.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(Split, MarkerCases) {
  EXPECT_EQ(Split("aXbXc", "X"), (std::vector<std::string>{"Xb", "Xc"}));
  EXPECT_TRUE(Split("abc", "X").empty());
  // The empty piece before the first marker is dropped, but the empty one after the last marker
  // stays, as a bare "X".
  EXPECT_EQ(Split("XaX", "X"), (std::vector<std::string>{"Xa", "X"}));
  EXPECT_EQ(Split("a--b", "--"), (std::vector<std::string>{"--b"}));
}

TEST(GenericParsing, VariantsAndTargets) {
  std::map<std::string, std::string> keys = {{"Name", "name"}, {"Slot", "@slot"}};
  // Covers padded names and values, an unlisted name, a line without separator, and a second text
  // that overwrites Slot.
  const std::vector<std::string> texts = {"  Name : A : B  \nSlot: 3\nOther: x\nno separator\n", "Slot : 4"};

  std::map<std::string, std::string> collector;
  auto at = GenericParsing(ParsingVariant::kCollector, keys, collector, ":", texts);
  EXPECT_EQ(collector, (std::map<std::string, std::string>{{"name", "A : B"}}));
  EXPECT_EQ(at, (std::map<std::string, std::string>{{"@slot", "4"}}));  // the later line wins

  std::map<std::string, std::string> utility;
  // Cutting "Name : A : B" at every colon gives Name, A and B, and only the second piece is kept.
  GenericParsing(ParsingVariant::kUtility, keys, utility, ":", texts);
  EXPECT_EQ(utility, (std::map<std::string, std::string>{{"name", "A"}}));
}

TEST(SysReadFile, TrimsAndCutsAt128Bytes) {
  std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/mac") << "aa:bb:cc:dd:ee:ff\n";
  // Longer than one read and free of white space, so the size of 128 comes from the read limit and
  // not from trimming.
  std::ofstream(dir + "/long") << std::string(300, 'z');
  EXPECT_EQ(SysReadFile(dir + "/mac").value, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(SysReadFile(dir + "/long").value.size(), 128u);
  auto missing = SysReadFile(dir + "/nope");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.message(), "open " + dir + "/nope: no such file or directory");
}

TEST(ReplaceFile, ReplacesWholeFilesAndNeverFollowsWhatStandsInTheWay) {
  std::string dir = ::testing::TempDir() + "/replace";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/state";

  // A longer old text must not leave a tail behind.
  std::ofstream(path) << "1700000000000";
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(ReplaceFile(path, "42"));
  EXPECT_EQ(ReadFile(path).value, "42");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A FIFO at either name would block an ordinary open for writing; a link at
  // the temporary name would redirect the write.
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
  ASSERT_FALSE(ReplaceFile(path, "43"));
  EXPECT_EQ(ReadFile(path).value, "43");
  std::filesystem::remove(path);
  // The rename swaps the directory entry, so the FIFO at the final name is replaced without being
  // opened.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_FALSE(ReplaceFile(path, "44"));
  EXPECT_EQ(ReadFile(path).value, "44");
  std::ofstream(dir + "/victim") << "keep";
  std::filesystem::create_symlink(dir + "/victim", path + ".tmp");
  ASSERT_FALSE(ReplaceFile(path, "45"));
  EXPECT_EQ(ReadFile(path).value, "45");
  // Had the write gone through the link, this file would now hold "45".
  EXPECT_EQ(ReadFile(dir + "/victim").value, "keep");

  Error e = ReplaceFile(dir + "/no/such/dir/state", "1");
  ASSERT_TRUE(e);
  // The message names the temporary file because opening it is the first step that fails.
  EXPECT_EQ(e.message(), "open " + dir + "/no/such/dir/state.tmp: no such file or directory");
  // A directory in the file's place stays; the temporary file goes.
  std::filesystem::create_directories(dir + "/adir");
  e = ReplaceFile(dir + "/adir", "1");
  ASSERT_TRUE(e);
  // Only the start of the message is compared, so the system's reason stays open.
  EXPECT_EQ(e.message().rfind("rename " + dir + "/adir: ", 0), 0u) << e.message();
  EXPECT_FALSE(std::filesystem::exists(dir + "/adir.tmp"));
}

TEST(FormatDuration, GoLikeText) {
  using namespace std::chrono;
  // Hours are the largest unit, so 26 hours do not turn into days, and a single nanosecond still
  // shows as nine decimals.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},          {minutes(30), "30m0s"},          {seconds(90), "1m30s"},
      {milliseconds(1500), "1.5s"},    {milliseconds(200), "200ms"},    {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\xc2\xb5s"}, {nanoseconds(7), "7ns"},         {hours(1) + minutes(30), "1h30m0s"},
      {-seconds(5), "-5s"},            {hours(26) + nanoseconds(1), "26h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace vigil::core
