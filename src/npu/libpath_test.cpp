/*
 * Checks the library search from its text helpers up to the whole lookup: path cleaning,
 * cache-line parsing, owner and mode checks, the walk up the directories, then the environment and
 * cache sources and their order. Tables of cases pair an input with the exact error text and,
 * where one is compared, the resulting path, so rewording a message in the library breaks tests
 * here. Tree lays out real files with chosen owners and modes, and its root is handed to the
 * checks as the end of their walk. The cache source runs real child processes, with a prepared
 * listing fed through CatLocator in place of the host's cache. Cases that chown files skip
 * themselves unless run as root.
 */
#include "npu/libpath.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace vigil::npu {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Any uid other than 0 would do for the refused cases; nothing looks the number up in the user
// database.
constexpr uid_t kNobody = 65534;

// A tree under a fresh temporary directory with chosen owners and modes. The
// walk of the checks stops at its root, so the host's /tmp does not matter.
class Tree {
 public:
  // The umask belongs to the whole process and is not put back, so it also holds for tests that
  // run later. With a looser one such as 002, parent directories created implicitly would be
  // group-writable and the chains expected to pass would be refused.
  Tree() { ::umask(022); }  // directories made on the way get 0755

  const std::string& root() const { return tmp_.root(); }
  std::string Path(const std::string& rel) const { return tmp_.Path(rel); }

  // Owner and mode are set on the last component only; parents created on the way keep what the
  // umask gave them. The mode goes through chmod, which ignores the umask, so 0777 really ends up
  // as 0777.
  std::string Dir(const std::string& rel, mode_t mode = 0755, uid_t uid = 0) const {
    const std::string p = tmp_.MakeDir(rel);
    Own(p, mode, uid);
    return p;
  }
  std::string File(const std::string& rel, mode_t mode = 0644, uid_t uid = 0) const {
    // The literal is split because a hex escape takes every hex digit that follows: written as one
    // string, the E of ELF would be read as part of the escape.
    const std::string p = tmp_.Write(rel,
                                     "\x7f"
                                     "ELF");
    Own(p, mode, uid);
    return p;
  }
  // The target need not exist. lchown changes the link itself where chown would follow it, so a
  // link can belong to another user while its target stays root's.
  std::string Link(const std::string& rel, const std::string& target, uid_t uid = 0) const {
    const std::string p = Path(rel);
    fs::create_directories(fs::path(p).parent_path());
    fs::create_symlink(target, p);
    EXPECT_EQ(::lchown(p.c_str(), uid, 0), 0) << p;
    return p;
  }

 private:
  // Giving a file to another uid needs root, which is why tests using Dir, File or Link start with
  // SKIP_UNLESS_ROOT.
  static void Own(const std::string& p, mode_t mode, uid_t uid) {
    EXPECT_EQ(::chown(p.c_str(), uid, 0), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;  // after chown, which may clear bits
  }
  TempTree tmp_;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper and the test body would carry on.
#define SKIP_UNLESS_ROOT()                                                                                         \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the checks want root-owned files and the cases chown to uid " \
                                        "65534"

TEST(CleanPath, Lexical) {
  // A ".." cancels the component before it, so "a//b/../c/" loses b and gives "a/c". At the root
  // there is nothing above to reach, hence "/../x" gives "/x", while a relative path must keep a
  // leading "..", as "../a/.." does.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/../c/", "a/c"},
      {"/../x", "/x"},
      {"../a/..", ".."},
      {"./a/./b", "a/b"},
      {"/usr/lib/", "/usr/lib"},
      {"a/..", "."},
      {"libdcmi.so", "libdcmi.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "'" << c.in << "'";
}

TEST(ParserLibPath, CacheLines) {
  const std::string lib = "/usr/local/Ascend/driver/lib64/driver/libdcmi.so";
  // The name must stand before the arrow and match in full, so "libdcmi.so.1" is no match. Each
  // single blank ends a field: 19 leading blanks make 19 empty fields and put the name in the
  // 20th, the last one looked at, and one more blank pushes it out of reach.
  struct Case {
    std::string name, line;
    std::optional<std::string> want;
  } cases[] = {
      {"ldconfig layout", "\tlibdcmi.so (libc6,x86-64) => " + lib + "\n", lib},
      {"blanks and tabs around the path are dropped", "libdcmi.so => \t " + lib + " \t\n", lib},
      {"versioned name", "\tlibdcmi.so.1 (libc6,x86-64) => " + lib + ".1\n", std::nullopt},
      {"longer name", "\tlibdcmi.so_old (libc6,x86-64) => /x/libdcmi.so_old\n", std::nullopt},
      {"no arrow", "\tlibdcmi.so (libc6,x86-64)\n", std::nullopt},
      {"the name after the arrow only", "\tlibother.so => /x/libdcmi.so\n", std::nullopt},
      {"name as the 20th field", std::string(19, ' ') + "libdcmi.so => /a/libdcmi.so\n", "/a/libdcmi.so"},
      {"name as the 21st field", std::string(20, ' ') + "libdcmi.so => /a/libdcmi.so\n", std::nullopt},
      {"a second arrow cuts the path", "libdcmi.so => /a/libdcmi.so => /b\n", "/a/libdcmi.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(parserLibPath(c.line, "libdcmi.so"), c.want) << c.name;
}

// Adds no separator, so the line passed in must carry its own line feed to count as a line.
std::string Lines(int n, const std::string& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

TEST(FindLibInListing, LineLimitAndEnd) {
  const std::string other = "\tlibdcmi.so.1 (libc6,x86-64) => /usr/lib/libdcmi.so.1\n";
  const std::string match = "\tlibdcmi.so (libc6,x86-64) => /usr/lib/libdcmi.so\n";
  // The limit counts lines examined, matching or not: 1023 others plus the name make 1024, just
  // within kMaxCacheLines, whereas after 1024 others the search stops before the match. The
  // unterminated row holds a line that would match if it ended in a line feed.
  struct Case {
    std::string name, listing, want, wantErr;
  } cases[] = {
      {"exact name on a later line", other + other + match, "/usr/lib/libdcmi.so", ""},
      {"1023 others, then the name", Lines(1023, other) + match, "/usr/lib/libdcmi.so", ""},
      {"1024 others: the 1025th line is not looked at", Lines(1024, other) + match, "",
       "too many items in command stdout"},
      {"1100 versioned lines", Lines(1100, other), "", "too many items in command stdout"},
      {"end of output", other + other, "", "EOF"},
      {"a last line without line feed", other + "libdcmi.so => /usr/lib/libdcmi.so", "", "EOF"},
      {"nothing", "", "", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = FindLibInListing(c.listing, "libdcmi.so");
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

TEST(CheckOwnerAndPermission, OwnersModesAndLinks) {
  SKIP_UNLESS_ROOT();
  Tree t;
  const std::string good = t.File("lib/good.so", 0755);
  // The files are made while the table is built, and the link to lib/gw.so relies on the one made
  // by the group-writable row. Against the mask 022, 0664 leaves 020 and 0646 leaves 002, so both
  // are refused, while 0755 leaves nothing. For a link only the owner is judged, since Linux
  // reports links as 0777, and the result is the target's path, not the link's.
  struct Case {
    std::string name, path, want, wantErr;
  } cases[] = {
      {"root file without group or other write", good, good, ""},
      {"group-writable", t.File("lib/gw.so", 0664), "", "check uid or mode failed"},
      {"other-writable", t.File("lib/ow.so", 0646), "", "check uid or mode failed"},
      {"another owner", t.File("lib/nobody.so", 0644, kNobody), "", "check uid or mode failed"},
      {"root-owned link: the target is checked", t.Link("lib/root-link.so", good, 0), good, ""},
      {"link owned by another user", t.Link("lib/nobody-link.so", good, kNobody), "", "symlinks owner may not root"},
      {"root link to a group-writable file", t.Link("lib/link-gw.so", t.Path("lib/gw.so"), 0), "",
       "check uid or mode failed"},
      {"missing", t.Path("lib/none.so"), "",
       "evalSymlinks failed lstat " + t.Path("lib/none.so") + ": no such file or directory"},
      {"empty", "", "", "empty path"},
  };
  for (const auto& c : cases) {
    auto r = CheckOwnerAndPermission(c.path, kForbiddenLibMode, kRootUid);
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

// Needs no root: the forbidden mode is 0, so no permission bit can fail, and the expected uid is
// whatever owner the file has. The expected path is canonical because the function returns a path
// with links resolved.
TEST(CheckOwnerAndPermission, RelativePathIsMadeAbsolute) {
  const std::string here = fs::current_path().string();
  const fs::path self = fs::path(here) / "CMakeLists.txt";
  if (!fs::exists(self)) GTEST_SKIP() << "runs from the source tree";
  struct stat st {};
  ASSERT_EQ(::stat(self.c_str(), &st), 0);
  auto r = CheckOwnerAndPermission("./CMakeLists.txt", 0, st.st_uid);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, fs::canonical(self).string());
}

TEST(CheckAbsPath, DirectoryChain) {
  SKIP_UNLESS_ROOT();
  Tree t;
  // In each parenthesised entry the comma operator runs the Dir calls first and yields File's
  // path, the last operand. The error names the element that failed, not the library: with gw at
  // 0775, the file and gw/in pass and the walk stops at gw. The mode 0555 shows that missing write
  // permission for the owner is no reason to refuse.
  struct Case {
    std::string name, path, wantErr;
  } cases[] = {
      {"sound chain", (t.Dir("a", 0755), t.Dir("a/b", 0555), t.File("a/b/libdcmi.so")), ""},
      {"other-writable directory", (t.Dir("ow", 0757), t.File("ow/libdcmi.so")),
       t.Path("ow") + ": check uid or mode failed"},
      {"group-writable directory one level up", (t.Dir("gw", 0775), t.Dir("gw/in"), t.File("gw/in/libdcmi.so")),
       t.Path("gw") + ": check uid or mode failed"},
      {"directory of another owner", (t.Dir("nb", 0755, kNobody), t.File("nb/libdcmi.so")),
       t.Path("nb") + ": check uid or mode failed"},
      {"the file itself", t.File("libgw.so", 0620), t.Path("libgw.so") + ": check uid or mode failed"},
  };
  for (const auto& c : cases) {
    auto r = checkAbsPath(c.path, t.root());
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    // A refused chain must not hand back the path beside its error.
    EXPECT_EQ(r.value, c.wantErr.empty() ? c.path : "") << c.name;
  }
}

TEST(CheckAbsPath, DepthLimit) {
  SKIP_UNLESS_ROOT();
  // Levels count below the walk's end, as they would below "/": 18 pass
  // (19 parents checked), 19 do not.
  struct Case {
    int levels;
    std::string wantErr;
  } cases[] = {{1, ""}, {18, ""}, {19, "absolute path check failed"}, {25, "absolute path check failed"}};
  for (const auto& c : cases) {
    // A new tree for each case keeps the chains from sharing directories.
    Tree t;
    std::string rel;
    // Three levels give "d0/d1/d2". For 18 levels the parents are d17 up to d0 plus the tree's
    // root, 19 in all; one more level makes 20 and the walk gives up. The directories come into
    // being as parents of the file, so they pass only thanks to the umask set by Tree.
    for (int i = 0; i < c.levels; ++i) rel += (i ? "/d" : "d") + std::to_string(i);
    const std::string lib = t.File(rel + "/libdcmi.so");
    auto r = checkAbsPath(lib, t.root());
    EXPECT_EQ(r.err.message(), c.wantErr) << c.levels << " levels";
  }
}

TEST(CheckAbsPath, WalksToTheRealRoot) {
  SKIP_UNLESS_ROOT();
  // Without an end of its own the walk reaches "/"; a temporary directory
  // under a world-writable /tmp never passes.
  Tree t;
  const std::string lib = t.File("libdcmi.so");
  struct stat st {};
  const std::string tmp = fs::path(t.root()).parent_path().string();
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  // The expected error needs a temporary directory that the check refuses. If it is root's and
  // closed to group and other writers, the walk would go on past it and the outcome would depend
  // on the host.
  if ((st.st_mode & 022) == 0 && st.st_uid == 0) GTEST_SKIP() << tmp << " is not writable by others here";
  auto r = checkAbsPath(lib);
  EXPECT_EQ(r.err.message(), tmp + ": check uid or mode failed");
}

TEST(GetLibFromEnv, Candidates) {
  SKIP_UNLESS_ROOT();
  Tree t;
  const std::string good = (t.Dir("good"), t.File("good/libdcmi.so"));
  const std::string gw = (t.Dir("gw"), t.File("gw/libdcmi.so", 0664));
  const std::string ow = (t.Dir("owdir", 0777), t.File("owdir/libdcmi.so"));
  t.Dir("empty");
  // The directory is 1021 bytes, so the environment text itself is within the limit; only with
  // "/libdcmi.so" added, 11 bytes more, does the candidate reach 1032 and get passed over.
  const std::string longDir = "/" + std::string(1020, 'x');
  // Colons pad the text to an exact length, since empty entries are ignored: the path, one colon
  // and 1023 minus the path's length more make 1024 bytes. A refused candidate does not end the
  // search, as the first row shows by passing gw on its way to good; refusals are reported only
  // when no candidate is accepted.
  struct Case {
    std::string name, env, want, wantErr;
  } cases[] = {
      {"first sound candidate wins", t.Path("empty") + ":" + t.Path("gw") + ":" + t.Path("good") + "/", good, ""},
      {"1024 bytes are read", t.Path("good") + ":" + std::string(1023 - t.Path("good").size(), ':'), good, ""},
      {"1025 bytes are refused", t.Path("good") + ":" + std::string(1024 - t.Path("good").size(), ':'), "",
       "invalid library path env"},
      {"no candidate", t.Path("empty") + "::" + t.Path("none"), "", "file path no exist or too long"},
      {"unset or empty", "", "", "file path no exist or too long"},
      {"candidate longer than 1024 bytes", longDir, "", "file path no exist or too long"},
      {"every candidate refused, each error with its semicolon", t.Path("gw") + ":" + t.Path("owdir"), "",
       "lib path is invalid, [" + gw + ": check uid or mode failed; " + t.Path("owdir") +
           ": check uid or mode failed;]"},
  };
  for (const auto& c : cases) {
    auto r = getLibFromEnv("libdcmi.so", c.env, t.root());
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

// A stand-in for ldconfig: /bin/cat of a listing file.
LibLocator CatLocator(const std::string& listing, const std::string& walkRoot) {
  LibLocator loc;
  // Setting any value keeps the locator from reading the process environment, which would make
  // results depend on the host. The grep path keeps its default, so the listing still goes through
  // the real grep.
  loc.ldLibraryPath = "";
  loc.ldconfig = "/bin/cat";
  loc.ldconfigArgs = {listing};
  loc.walkRoot = walkRoot;
  return loc;
}

TEST(GetLibFromLdCmd, CacheListing) {
  SKIP_UNLESS_ROOT();
  Tree t;
  const std::string good = (t.Dir("lib64"), t.File("lib64/libdcmi.so"));
  const std::string gw = t.File("lib64/gw/libdcmi.so", 0666);
  // The temporary stream is closed at the end of its statement, so the text is on disk before cat
  // opens the file.
  const auto write = [&](const std::string& name, const std::string& text) {
    const std::string p = t.Path(name);
    std::ofstream(p) << text;
    return p;
  };
  const std::string versioned = "\tlibdcmi.so.1 (libc6,x86-64) => /usr/lib/libdcmi.so.1\n";
  // grep lets versioned names through because they contain the library's name; the exact match is
  // made afterwards by the parser. The 2000 lines of 54 bytes come to 108000, above the usual 64
  // KiB of a Linux pipe, so output must be read while the commands run or they would block. With
  // no match grep exits with 1, yet this is expected to surface as EOF, not as a failed command.
  struct Case {
    std::string name;
    LibLocator loc;
    std::string want, wantErr;
  } cases[] = {
      {"found in the cache",
       CatLocator(write("l1", "\tlibc.so.6 (libc6,x86-64) => /lib/libc.so.6\n" + versioned +
                                  "\tlibdcmi.so (libc6,x86-64) => " + good + "\n"),
                  t.root()),
       good, ""},
      {"only a versioned name", CatLocator(write("l2", versioned), t.root()), "", "can't find valid lib: EOF"},
      {"more than 1024 matching lines (more than a pipe holds)",
       CatLocator(write("l3", Lines(2000, versioned)), t.root()), "",
       "can't find valid lib: too many items in command stdout"},
      {"nothing matches, grep fails", CatLocator(write("l4", "\tlibc.so.6 => /lib/libc.so.6\n"), t.root()), "",
       "can't find valid lib: EOF"},
      {"the cached file is refused", CatLocator(write("l5", "libdcmi.so => " + gw + "\n"), t.root()), "",
       "driver lib is not exist or it's permission is invalid, " + gw + ": check uid or mode failed"},
  };
  for (const auto& c : cases) {
    auto r = getLibFromLdCmd("libdcmi.so", c.loc);
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

// Runs without root because each case fails before any file is checked.
TEST(GetLibFromLdCmd, CommandFailures) {
  LibLocator missing;
  missing.ldconfig = "/nonexistent/ldconfig";
  // /bin/false ignores its arguments and exits with 1. That status must be ldconfig's own, as a
  // grep without a match is reported as EOF.
  LibLocator failing;
  failing.ldconfig = "/bin/false";
  LibLocator noGrep;
  noGrep.grep = "/nonexistent/grep";
  LibLocator slow;
  slow.ldconfig = "/bin/sleep";
  slow.ldconfigArgs = {"30"};
  // Far shorter than the 30 second sleep, so the kill is what ends the command and the test stays
  // quick.
  slow.deadline = std::chrono::milliseconds(100);
  struct Case {
    std::string name;
    LibLocator loc;
    std::string wantErr;
  } cases[] = {
      {"ldconfig missing", missing, "command exec failed: fork/exec /nonexistent/ldconfig: no such file or directory"},
      {"ldconfig fails", failing, "command exec failed: exit status 1"},
      {"grep missing", noGrep, "command exec failed: fork/exec /nonexistent/grep: no such file or directory"},
      {"ldconfig past the deadline is killed", slow, "command exec failed: signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = getLibFromLdCmd("libdcmi.so", c.loc);
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
  }
}

TEST(GetDriverLibPath, EnvThenCache) {
  SKIP_UNLESS_ROOT();
  Tree t;
  const std::string inEnv = (t.Dir("env"), t.File("env/libdcmi.so"));
  const std::string inCache = (t.Dir("cache"), t.File("cache/libdcmi.so"));
  const std::string listing = t.Path("listing");
  std::ofstream(listing) << "\tlibdcmi.so (libc6,x86-64) => " << inCache << "\n";
  const std::string empty = t.Path("empty-listing");
  // Opening the stream is what matters: it creates the file, so cat succeeds with no output and
  // the search ends in EOF, not in a command error.
  std::ofstream(empty) << "";
  // The first row's listing also names a valid library, so getting inEnv proves the order of the
  // sources. An overlong environment, 1025 bytes, is an error of that source alone and the cache
  // is still asked; its message appears only when both sources fail.
  struct Case {
    std::string name, env, listing, want, wantErr;
  } cases[] = {
      {"environment first", t.Path("env"), listing, inEnv, ""},
      {"cache when the environment has none", t.Path("none"), listing, inCache, ""},
      {"cache when the environment is too long", std::string(1025, ':'), listing, inCache, ""},
      {"neither", std::string(1025, ':'), empty, "",
       "cannot found valid driver lib, fromEnv: invalid library path env, fromLdCmd: can't find valid lib: EOF"},
  };
  for (const auto& c : cases) {
    LibLocator loc = CatLocator(c.listing, t.root());
    loc.ldLibraryPath = c.env;
    auto r = GetDriverLibPath("libdcmi.so", loc);
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

// No root is needed, as CheckPath looks at links and existence but not at owners or modes.
TEST(CheckPath, LinksAndMissingFiles) {
  TempTree t;
  const std::string file = t.Write("tools/hccn_tool", "#!/bin/sh\n");
  const std::string real = t.MakeDir("real");
  fs::create_symlink(real, t.Path("linked"));
  fs::create_symlink(file, t.Path("tools/link_tool"));
  // A missing file is judged by its nearest existing ancestor: for tools/a/b that is tools, which
  // is no link, so the path passes. For linked/tool it is the link itself, so the path is refused
  // although the file does not exist.
  struct Case {
    std::string name, path, want, wantErr;
  } cases[] = {
      {"existing file in a link-free tree", file, file, ""},
      {"missing file in an existing link-free directory", t.Path("tools/none"), t.Path("tools/none"), ""},
      {"missing file two levels below the nearest directory", t.Path("tools/a/b"), t.Path("tools/a/b"), ""},
      {"a linked file", t.Path("tools/link_tool"), "", "can't support symlinks"},
      {"below a linked directory", t.Path("linked/tool"), "", "can't support symlinks"},
      {"relative, nothing of it exists", "vigil-no-such-dir/tool", "", "file does not exist"},
      {"empty passes", "", "", ""},
      {"lexically cleaned", t.Path("tools/../tools/hccn_tool"), file, ""},
  };
  for (const auto& c : cases) {
    auto r = CheckPath(c.path);
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

TEST(IsLexist, TheEntryItself) {
  TempTree t;
  // The target is never created, so a check that followed the link would report nothing there;
  // only one that looks at the entry itself finds it.
  fs::create_symlink(t.Path("nowhere"), t.Path("dangling"));
  EXPECT_TRUE(IsLexist(t.Path("dangling")));
  EXPECT_FALSE(IsLexist(t.Path("nowhere")));
}

}  // namespace
}  // namespace vigil::npu
