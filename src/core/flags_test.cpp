/*
 * Checks FlagSet against a table of command lines and one complete usage text, then checks the
 * version parser. Make registers the same six options for both flag tests and binds them to an
 * Opts, which must stay alive as long as the FlagSet is parsed or filled.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include "core/version.h"

namespace vigil::core {
namespace {

struct Opts {
  std::string c;
  bool v = false, h = false, rdma = false;
  std::string filter;
  int64_t duration = 0;
};

FlagSet Make(Opts& o) {
  FlagSet fs("vigil-nox");
  fs.String(&o.c, "c", "/etc/vigil-nox/vigil-nox.json", "configuration file");
  fs.Bool(&o.v, "v", false, "show version");
  fs.Bool(&o.h, "h", false, "help");
  fs.Bool(&o.rdma, "rdma-enable", false, "enable rdma detail print");
  fs.String(&o.filter, "rdma-filter", "all", "enable rdma detail filter");
  fs.Int(&o.duration, "rdma-duration", 10, "enable rdma detail duration");
  // Returning by value is fine: the stored targets point into the caller's Opts, not into the
  // FlagSet.
  return fs;
}

TEST(FlagSet, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    // Holds the expected c after kOk and the expected message after kError. The defaults of v and
    // duration below equal those Make registers, so a row names only what it changes.
    std::string c_or_error;
    bool v = false;
    int64_t duration = 10;
  } cases[] = {
      {{}, FlagSet::Outcome::kOk, "/etc/vigil-nox/vigil-nox.json"},
      {{"-c", "/x.json"}, FlagSet::Outcome::kOk, "/x.json"},
      {{"-c=/y.json", "-v"}, FlagSet::Outcome::kOk, "/y.json", true},
      {{"--c", "/z.json", "-v=true"}, FlagSet::Outcome::kOk, "/z.json", true},
      {{"-v=false"}, FlagSet::Outcome::kOk, "/etc/vigil-nox/vigil-nox.json", false},
      {{"-rdma-duration", "5"}, FlagSet::Outcome::kOk, "/etc/vigil-nox/vigil-nox.json", false, 5},
      {{"-rdma-duration=-3"}, FlagSet::Outcome::kOk, "/etc/vigil-nox/vigil-nox.json", false, -3},
      {{"-v", "stray", "-c", "/ignored"}, FlagSet::Outcome::kOk, "/etc/vigil-nox/vigil-nox.json", true},
      {{"-x"}, FlagSet::Outcome::kError, "flag provided but not defined: -x"},
      {{"-c"}, FlagSet::Outcome::kError, "flag needs an argument: -c"},
      {{"-v=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-rdma-duration", "ten"}, FlagSet::Outcome::kError,
       "invalid value \"ten\" for flag -rdma-duration: parse error"},
      {{"---c"}, FlagSet::Outcome::kError, "bad flag syntax: ---c"},
      {{"-help"}, FlagSet::Outcome::kHelp, ""},
  };
  // In the "stray" row, -v is stored, then "stray" stops the parsing, so "-c /ignored" is never
  // read and c keeps its default.
  for (const auto& c : cases) {
    // Each case gets a fresh Opts and FlagSet, so a value stored by one row cannot satisfy the
    // next.
    Opts o;
    FlagSet fs = Make(o);
    auto got = fs.Parse(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(got, c.outcome) << label;
    // For kHelp only the outcome is compared, since neither an error nor option values are
    // expected.
    if (got == FlagSet::Outcome::kError) {
      EXPECT_EQ(fs.error(), c.c_or_error) << label;
    } else if (got == FlagSet::Outcome::kOk) {
      EXPECT_EQ(o.c, c.c_or_error) << label;
      EXPECT_EQ(o.v, c.v) << label;
      EXPECT_EQ(o.duration, c.duration) << label;
    }
  }
}

TEST(FlagSet, UsageListsEveryOptionWithDefault) {
  Opts o;
  FlagSet fs = Make(o);
  // The order is by name, not by registration: v is registered second but printed last. The
  // one-letter flags h and v keep their text on the same line, while rdma-enable, also a flag,
  // breaks it.
  EXPECT_EQ(fs.Usage(),
            "Usage of vigil-nox:\n"
            "  -c string\n    \tconfiguration file (default \"/etc/vigil-nox/vigil-nox.json\")\n"
            "  -h\thelp\n"
            "  -rdma-duration int\n    \tenable rdma detail duration (default 10)\n"
            "  -rdma-enable\n    \tenable rdma detail print\n"
            "  -rdma-filter string\n    \tenable rdma detail filter (default \"all\")\n"
            "  -v\tshow version\n");
}

TEST(Version, ParseAgentVersion) {
  EXPECT_EQ(ParseAgentVersion("1.48"), 1.48);
  EXPECT_EQ(ParseAgentVersion(Version), 1.48);
  // Text after the number makes the whole version invalid; it is not cut down to 1.48.
  EXPECT_FALSE(ParseAgentVersion("1.48a"));
  EXPECT_FALSE(ParseAgentVersion(""));
  EXPECT_EQ(std::string(Revision).size(), 40u);
}

}  // namespace
}  // namespace vigil::core
