#include "logwatch/follower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/coro_test.h"
#include "support/temp_tree.h"

namespace vigil::logwatch {
namespace {

using core::Task;
using Status = FileFollower::Status;

void Append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

// Built outside coroutine bodies: g++ 12 cannot hold an initializer list in a coroutine frame.
template <class... S>
std::vector<std::string> V(S... s) {
  return std::vector<std::string>{std::string(s)...};
}

// Reads whatever complete lines are available now.
Task<std::vector<std::string>> Drain(FileFollower& f) {
  std::vector<std::string> out;
  for (;;) {
    auto r = co_await f.Next();
    if (r.status != Status::kLine) co_return out;
    out.push_back(r.line);
  }
}

TEST(FileFollower, PartialLinesWaitForTheirNewline) {
  testing::TempTree t;
  std::string p = t.Write("app.log", "one\ntw");
  testing::run_coro_test([&]() -> Task<void> {
    FileFollower f(p);
    EXPECT_EQ(co_await Drain(f), V("one"));
    Append(p, "o\nthree");
    EXPECT_EQ(co_await Drain(f), V("two"));
    Append(p, "\n");
    EXPECT_EQ(co_await Drain(f), V("three"));
  });
}

TEST(FileFollower, RotationCases) {
  struct Case {
    const char* name;
    void (*rotate)(const std::string& path);
  } cases[] = {
      {"renamed, new file", [](const std::string& p) {
         ::rename(p.c_str(), (p + ".1").c_str());
         std::ofstream(p) << "new-1\nnew-2\n";
       }},
      {"deleted, new file", [](const std::string& p) {
         ::unlink(p.c_str());
         std::ofstream(p) << "new-1\nnew-2\n";
       }},
      {"truncated in place", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "new-1\nnew-2\n"; }},
  };
  for (const auto& c : cases) {
    testing::TempTree t;
    std::string p = t.Write("app.log", "old-1\nold-2 long enough to be longer than the new file\n");
    testing::run_coro_test([&]() -> Task<void> {
      FileFollower f(p, std::chrono::milliseconds(1));
      EXPECT_EQ((co_await Drain(f)).size(), 2u) << c.name;
      c.rotate(p);
      EXPECT_EQ(co_await Drain(f), V("new-1", "new-2")) << c.name;
      Append(p, "new-3\n");
      EXPECT_EQ(co_await Drain(f), V("new-3")) << c.name;
    });
  }
}

TEST(FileFollower, GivesUpAfterTenOpenAttempts) {
  testing::TempTree t;
  testing::run_coro_test([&]() -> Task<void> {
    FileFollower f(t.Path("missing.log"), std::chrono::milliseconds(1));
    auto r = co_await f.Next();
    EXPECT_EQ(r.status, Status::kError);
    EXPECT_EQ(r.line.rfind("can't open log file " + t.Path("missing.log") + ": open ", 0), 0u) << r.line;
    EXPECT_EQ((co_await f.Next()).status, Status::kError);  // for good
  });
}

TEST(FileFollower, OverlongLineIsCutAndTheNextLineSurvives) {
  testing::TempTree t;
  std::string p = t.Write("big.log", std::string(FileFollower::kMaxLine + 5000, 'x') + "\nnext\n");
  testing::run_coro_test([&]() -> Task<void> {
    FileFollower f(p);
    auto lines = co_await Drain(f);
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0].size(), FileFollower::kMaxLine);
      EXPECT_EQ(lines[1], "next");
    }
  });
}

}  // namespace
}  // namespace vigil::logwatch
