#include "wire/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/coro_test.h"
#include "support/temp_tree.h"
#include "wire/segment.h"

namespace vigil::wire {
namespace {

namespace fs = std::filesystem;
using K = SpoolKind;

// ---- the record format ----

TEST(Segment, RecordsRoundTripAndEveryDamageIsCaught) {
  const std::string rec = EncodeRecord(7, 1700000000, R"({"request":"sender data"})");
  RecordHead head;
  std::string_view body;
  ASSERT_EQ(CheckRecord(rec, head, body), RecordCheck::kOk);
  EXPECT_EQ(head.items, 7u);
  EXPECT_EQ(head.time, 1700000000);
  EXPECT_EQ(body, R"({"request":"sender data"})");

  struct Case {
    const char* name;
    std::string data;
    RecordCheck want;
  };
  std::string flipped_body = rec, flipped_time = rec, huge = rec;
  flipped_body[kRecordHeadSize + 3] ^= 0x20;
  flipped_time[9] ^= 0x01;
  huge[3] = '\x7f';  // a length of about 2 GiB
  const std::vector<Case> cases = {
      {"torn inside the head", rec.substr(0, 11), RecordCheck::kShort},
      {"torn inside the body", rec.substr(0, rec.size() - 1), RecordCheck::kShort},
      {"a bit of the body flipped", flipped_body, RecordCheck::kDamaged},
      {"a bit of the time flipped", flipped_time, RecordCheck::kDamaged},
      {"a length no record has", huge, RecordCheck::kDamaged},
      {"zeros", std::string(64, '\0'), RecordCheck::kDamaged},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckRecord(c.data, head, body), c.want) << c.name;

  EXPECT_TRUE(CheckSegmentHeader(EncodeSegmentHeader(K::kEvents), K::kEvents));
  EXPECT_FALSE(CheckSegmentHeader(EncodeSegmentHeader(K::kEvents), K::kPoints));
  EXPECT_FALSE(CheckSegmentHeader("VNXSPOOL", K::kPoints));
  // The cursor: what was written is read back; any damage leaves it unread.
  SpoolCursor c, back;
  c.seq[0] = 7;
  c.offset[0] = 4100;
  c.seq[1] = 0xffffffffffffffffull;
  c.offset[1] = 16;
  std::string cur = EncodeCursor(c);
  ASSERT_EQ(cur.size(), kCursorSize);
  ASSERT_TRUE(DecodeCursor(cur, back));
  EXPECT_EQ(back.seq[1], c.seq[1]);
  EXPECT_EQ(back.offset[0], 4100u);
  cur[3] ^= 1;
  SpoolCursor untouched;
  EXPECT_FALSE(DecodeCursor(cur, untouched));
  EXPECT_EQ(untouched.seq[0], 0u);
  EXPECT_FALSE(DecodeCursor(EncodeCursor(c).substr(0, 35), untouched));
  // The CRC-32C check value.
  EXPECT_EQ(Crc32c(0, "123456789"), 0xE3069283u);
}

// ---- the spool ----

class SpoolTest : public ::testing::Test {
 protected:
  Spool::Opened Open(uint64_t max_bytes = 1 << 20, int64_t now = kNow, uint64_t segment = 0) {
    Spool::Options o;
    o.dir = dir_;
    o.max_bytes = max_bytes;
    o.max_age = 3600;
    o.segment_bytes = segment;
    return Spool::Open(o, now);
  }
  static std::string Body(char c, size_t n) { return std::string(n, c); }
  // The bodies still to go of one kind, delivering them.
  static std::vector<std::string> Drain(Spool& s, K kind, int64_t now = kNow) {
    std::vector<std::string> out;
    while (auto r = s.Front(kind, now)) {
      out.push_back(r->body);
      s.Pop(kind);
    }
    return out;
  }
  std::vector<std::string> Segments(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      if (e.path().extension() == ".seg" && name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  uint64_t DiskBytes() const {
    uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".seg") n += fs::file_size(e.path());
    }
    return n;
  }

  static constexpr int64_t kNow = 1700000000;
  testing::TempTree tree_;
  std::string dir_ = tree_.Path("spool");
};

TEST_F(SpoolTest, KeepsOrderPerKindAndTakesUpWhereTheLastRunStopped) {
  {
    auto o = Open();
    ASSERT_FALSE(o.err) << o.err.message();
    Spool& s = *o.spool;
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* b : {"p1", "p2", "p3"}) ASSERT_FALSE(s.Append(K::kPoints, 1, kNow, b));
    ASSERT_FALSE(s.Append(K::kEvents, 2, kNow, "e1"));
    auto first = s.Front(K::kPoints, kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "p1");
    EXPECT_EQ(s.Front(K::kPoints, kNow)->body, "p1") << "not delivered: still first";
    s.Pop(K::kPoints);
    ASSERT_FALSE(s.Sync());
  }  // the agent stops (or is killed: nothing is written at close that matters)
  auto again = Open();
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(Drain(*again.spool, K::kEvents), std::vector<std::string>{"e1"});
  EXPECT_EQ(Drain(*again.spool, K::kPoints), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_FALSE(again.spool->Pending(K::kPoints));
  again.spool->Append(K::kPoints, 1, kNow, "p4");
  again.spool.reset();
  // Delivered segments are gone; what was appended after them is kept.
  auto third = Open();
  EXPECT_EQ(Drain(*third.spool, K::kPoints), std::vector<std::string>{"p4"});
  EXPECT_EQ(Drain(*third.spool, K::kEvents), std::vector<std::string>{});
}

// The cap holds after every append: the oldest point segments go first, the
// events only when no point segment is left.
TEST_F(SpoolTest, CapHoldsAtEveryAppendPointsGoFirst) {
  const uint64_t cap = 64 * 1024;
  auto o = Open(cap, kNow, 4096);
  ASSERT_FALSE(o.err);
  Spool& s = *o.spool;
  ASSERT_FALSE(s.Append(K::kEvents, 1, kNow, "fault"));
  uint64_t appended = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(s.Append(K::kPoints, 10, kNow, Body('a' + i % 26, 900) + std::to_string(i)));
    appended += 10;
    ASSERT_LE(DiskBytes(), cap) << "after append " << i;
    ASSERT_EQ(DiskBytes(), s.bytes());
  }
  EXPECT_GT(s.drops().cap[0], 0u);
  EXPECT_EQ(s.drops().cap[1], 0u);
  std::vector<std::string> points = Drain(s, K::kPoints);
  EXPECT_EQ(points.size() * 10 + s.drops().cap[0], appended);
  EXPECT_EQ(points.back(), Body('a' + 199 % 26, 900) + "199") << "the newest are kept";
  EXPECT_EQ(Drain(s, K::kEvents), std::vector<std::string>{"fault"});

  // No point segment left: events go, oldest first.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(s.Append(K::kEvents, 1, kNow, Body('e', 1000) + std::to_string(i)));
  EXPECT_LE(DiskBytes(), cap);
  EXPECT_GT(s.drops().cap[1], 0u);
  EXPECT_EQ(Drain(s, K::kEvents).back(), Body('e', 1000) + "99");
  // A record larger than the whole cap is dropped and counted, not written.
  const uint64_t before = s.drops().cap[0];
  EXPECT_FALSE(s.Append(K::kPoints, 3, kNow, Body('x', cap)));
  EXPECT_EQ(s.drops().cap[0], before + 3);
}

// A reload lowers the cap and the age limit: what is over them goes at once,
// points first; the events and the newest points are kept.
TEST_F(SpoolTest, NewLimitsApplyAtOnce) {
  auto o = Open(1 << 20, kNow, 4096);
  ASSERT_FALSE(o.err);
  Spool& s = *o.spool;
  ASSERT_FALSE(s.Append(K::kEvents, 1, kNow, "fault"));
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(s.Append(K::kPoints, 1, kNow, Body('p', 900) + std::to_string(i)));
  s.SetLimits(32 * 1024, 86400, kNow);
  EXPECT_LE(DiskBytes(), 32u * 1024);
  EXPECT_EQ(DiskBytes(), s.bytes());
  EXPECT_GT(s.drops().cap[0], 0u);
  EXPECT_EQ(Drain(s, K::kPoints).back(), Body('p', 900) + "99");
  EXPECT_EQ(Drain(s, K::kEvents), std::vector<std::string>{"fault"});
  // The appends that follow keep to the new cap.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(s.Append(K::kPoints, 1, kNow, Body('q', 900)));
  EXPECT_LE(DiskBytes(), 32u * 1024);
  // A shorter age limit drops what is older than it.
  s.SetLimits(32 * 1024, 60, kNow + 3600);
  EXPECT_FALSE(s.Pending(K::kPoints));
  EXPECT_GT(s.drops().age[0], 0u);
}

// What a crash, a bad disk or a hand leaves behind: damaged tails are skipped
// with a log line, the good records before them still go.
TEST_F(SpoolTest, TornAndDamagedSegmentsAreSkippedWithALogLine) {
  {
    auto o = Open(1 << 20, kNow, 4096);
    for (int i = 0; i < 12; ++i) ASSERT_FALSE(o.spool->Append(K::kPoints, 1, kNow, Body('p', 1000) + std::to_string(i)));
    ASSERT_FALSE(o.spool->Append(K::kEvents, 1, kNow, "e1"));
    ASSERT_FALSE(o.spool->Append(K::kEvents, 1, kNow, "e2"));
  }
  std::vector<std::string> segs = Segments("points-");
  ASSERT_EQ(segs.size(), 4u);  // three records of 1 KiB a segment
  ASSERT_EQ(Segments("events-").size(), 1u);
  // A torn tail: the last event record cut short.
  const std::string events = dir_ + "/" + Segments("events-")[0];
  fs::resize_file(events, fs::file_size(events) - 1);
  // Garbage in the middle of the first point segment, and a second one that is all garbage.
  {
    std::fstream f(dir_ + "/" + segs[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kSegmentHeaderSize + 1020 + 30);
    f.write("garbage!", 8);
  }
  std::ofstream(dir_ + "/" + segs[1], std::ios::trunc) << std::string(5000, '\xff');
  // Not ours, or not a file: left alone.
  std::ofstream(dir_ + "/notes.txt") << "x";
  ASSERT_EQ(::mkfifo((dir_ + "/points-ffffffffffffff00.seg").c_str(), 0600), 0);

  testing::LogCapture cap;
  auto o = Open(1 << 20, kNow, 4096);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(Drain(*o.spool, K::kEvents), std::vector<std::string>{"e1"});
  std::vector<std::string> points = Drain(*o.spool, K::kPoints);
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.front(), Body('p', 1000) + "0") << "the record before the damage still goes";
  EXPECT_EQ(points.back(), Body('p', 1000) + "11");
  EXPECT_TRUE(cap.Contains("torn record at byte")) << cap.text();
  EXPECT_TRUE(cap.Contains("damaged record at byte")) << cap.text();
  EXPECT_TRUE(cap.Contains("has no valid header; skipped")) << cap.text();
  EXPECT_TRUE(cap.Contains("points-ffffffffffffff00.seg is not a regular file; left alone")) << cap.text();
  EXPECT_GE(o.spool->drops().damaged[0], 1u);
  EXPECT_EQ(o.spool->drops().damaged[1], 1u);
}

TEST_F(SpoolTest, RecordsPastTheAgeLimitAreDroppedUnsent) {
  auto o = Open(1 << 20, kNow, 4096);
  Spool& s = *o.spool;
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(s.Append(K::kPoints, 2, kNow + i * 1000, Body('o', 1500) + std::to_string(i)));
  // An hour later than the fourth record: the first four are too old.
  std::vector<std::string> left = Drain(s, K::kPoints, kNow + 3000 + 3600 + 1);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left.front(), Body('o', 1500) + "4");
  EXPECT_EQ(s.drops().age[0], 8u);
  // Whole segments expire without being read, by their newest record.
  ASSERT_FALSE(s.Append(K::kPoints, 5, kNow, "old"));
  s.Expire(kNow + 7000 + 3600);
  EXPECT_TRUE(s.Pending(K::kPoints));
  s.Expire(kNow + 7000 + 3601);
  EXPECT_FALSE(s.Pending(K::kPoints));
  EXPECT_EQ(s.drops().age[0], 13u);
}

TEST_F(SpoolTest, ASecondAgentIsRefusedAndUnusablePathsFail) {
  auto first = Open();
  ASSERT_FALSE(first.err);
  auto second = Open();
  EXPECT_TRUE(second.locked);
  EXPECT_EQ(second.err.message(), "spool directory " + dir_ + " is in use by another agent (pid " +
                                      std::to_string(::getpid()) + ")");
  first.spool.reset();
  EXPECT_FALSE(Open().err) << "the lock goes with its holder";

  struct Case {
    const char* name;
    std::string path;
  };
  const std::string fifo = tree_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"a FIFO", fifo},
      {"a file", tree_.Write("file", "x")},
      {"under a file", tree_.Path("file") + "/spool"},
      {"a missing parent", tree_.Path("no/such/dir")},
  };
  for (const auto& c : cases) {
    Spool::Options o;
    o.dir = c.path;
    Spool::Opened r = Spool::Open(o, kNow);
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_FALSE(r.locked) << c.name;
    EXPECT_FALSE(r.spool) << c.name;
  }
}

// A full disk (here: a file size limit) takes nothing: the write is cut back,
// the caller keeps the request, and what was written before still goes.
TEST_F(SpoolTest, AWriteTheDiskRefusesLeavesNoTornRecord) {
  auto o = Open(1 << 20, kNow, 1 << 20);
  Spool& s = *o.spool;
  ASSERT_FALSE(s.Append(K::kPoints, 1, kNow, "before"));
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit lim{}, saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  lim.rlim_cur = 4096;
  lim.rlim_max = saved.rlim_max;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  core::Error e = s.Append(K::kPoints, 1, kNow, Body('z', 8000));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_TRUE(e);
  EXPECT_EQ(DiskBytes(), s.bytes());
  ASSERT_FALSE(s.Append(K::kPoints, 1, kNow, "after"));
  o.spool.reset();
  auto again = Open(1 << 20, kNow, 1 << 20);
  EXPECT_EQ(Drain(*again.spool, K::kPoints), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(again.spool->drops().damaged[0], 0u);
}

}  // namespace
}  // namespace vigil::wire
