/*
 * Drives the push path from the point queue to the bodies a server receives, and checks the two
 * pieces that decide what is kept and when it is retried: the outbound buffer and the backoff. The
 * socket tests run the real loops as coroutines beside a loopback acceptor on the same executor,
 * then parse the bodies it collected. Configuration, point queue and outbound buffer are
 * process-wide, so a test sets what it depends on before it pushes, and what it leaves behind is
 * there for the next one in the same process.
 */
#include "wire/push.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/coro_test.h"
#include "support/frame_server.h"
#include "wire/frame.h"

namespace vigil::wire {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Task;

TEST(BuildRequest, KeysHostsAndType) {
  config::G.Host = "h";
  config::G.ProductPrefx = "qrtnox--";
  Point replaced = MakePoint("gpu.temp", {"0"}, int64_t{40});
  // A point with its own host goes out under exactly that name: neither the prefix nor the
  // configured host is joined to it, with both prefixes tried here.
  replaced.ReplaceUUID = "gpu-uuid";
  // An empty tag must keep its place: {"", "idle", "avg1"} gives [,idle,avg1]. A point with no
  // tags at all gets the bare metric name, without brackets.
  std::vector<Point> pts = {MakePoint("agent.alive", {}, int64_t{1}), MakePoint("m", {"a"}, 1.5),
                            MakePoint("system.cpu.util", {"", "idle", "avg1"}, 99.5), replaced};
  Request r = BuildRequest(pts);
  EXPECT_EQ(r.type, "qrtnox--");
  ASSERT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.data[0].key, "agent.alive");
  EXPECT_EQ(r.data[0].host, "qrtnox--h");
  EXPECT_EQ(r.data[1].key, "m[a]");
  EXPECT_EQ(r.data[2].key, "system.cpu.util[,idle,avg1]");
  EXPECT_EQ(r.data[3].host, "gpu-uuid");

  // The same points are built again, so only the prefix can change the result: the request type
  // follows it, but the host is now a bare h.
  config::G.ProductPrefx = "dpu_lum";
  Request lum = BuildRequest(pts);
  EXPECT_EQ(lum.type, "dpu_lum");
  EXPECT_EQ(lum.data[0].host, "h");
  EXPECT_EQ(lum.data[3].host, "gpu-uuid");
}

// Past its cap the queue drops the oldest points, however they came.
TEST(PointsList, BoundedOldestFirst) {
  // All points in this test share one name and one tag and hold a double, so they weigh the same
  // and the cap is exactly ten points.
  const size_t one = PointBytes(MakePoint("disk.read.ops", {"sda"}, 1.0));
  PointsList q(10 * one);
  std::vector<Point> first, second;
  for (int i = 0; i < 6; ++i) first.push_back(MakePoint("disk.read.ops", {"sda"}, double(i)));
  for (int i = 6; i < 14; ++i) second.push_back(MakePoint("disk.read.ops", {"sda"}, double(i)));
  q.Append(std::move(first));
  EXPECT_EQ(q.dropped(), 0u);
  // 6 + 8 = 14 points against room for 10: values 0 to 3 go, 4 to 13 stay. The dropped points come
  // from the earlier batch, not from the one being added.
  q.Append(std::move(second));
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q.bytes(), 10 * one);
  EXPECT_EQ(q.dropped(), 4u);
  std::vector<Point> got = q.ReadAll();
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(std::get<double>(got.front().Value), 4.0);
  EXPECT_EQ(std::get<double>(got.back().Value), 13.0);
  // The byte count must return to zero with the points, or the next Append would drop points to
  // make room for ones already taken.
  EXPECT_EQ(q.bytes(), 0u);

  // One batch larger than the cap keeps its newest points.
  std::vector<Point> huge;
  // 25 points meet an empty queue with room for 10, so 0 to 14 go and 15 to 24 stay. The drop
  // counter runs on from the 4 counted before and is not reset by ReadAll.
  for (int i = 0; i < 25; ++i) huge.push_back(MakePoint("disk.read.ops", {"sda"}, double(i)));
  q.Append(std::move(huge));
  got = q.ReadAll();
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(std::get<double>(got.front().Value), 15.0);
  EXPECT_EQ(q.dropped(), 4u + 15u);
  // A long text value weighs what it holds.
  EXPECT_GT(PointBytes(MakePoint("m", {}, std::string(1000, 'x'))), 1000u);
}

// Collects what is sent to `acc` and points the agent at it.
void AimAt(tcp::acceptor& acc, std::vector<std::string>& bodies) {
  // The receiver runs on after this function returns and keeps filling the caller's vector, so the
  // acceptor and the vector must outlive it.
  asio::co_spawn(acc.get_executor(), testing::ReceiveFrames(acc, bodies), asio::detached);
  config::G.Host = "h";
  config::G.ProductPrefx = "lum";
  config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
}

TEST(LoopPush, BatchesPerCycleAndKeepsLateArrivals) {
  testing::run_coro_test(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the system pick a free port; AimAt reads the chosen one back from the
        // acceptor for the push address.
        tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::vector<std::string> bodies;
        AimAt(acc, bodies);

        std::vector<Point> first = {MakePoint("a", {}, int64_t{1}), MakePoint("b", {}, int64_t{2})};
        // Queued before the push loop is started, so the first drain finds both points and they
        // share one request.
        pointsList().Append(first);
        asio::co_spawn(ex, loopPush(), asio::detached);
        asio::co_spawn(ex, loopSend(), asio::detached);
        while (bodies.empty()) co_await core::SleepFor(std::chrono::milliseconds(5));
        // Appended after the first drain: goes out with the next cycle.
        std::vector<Point> late = {MakePoint("c", {}, int64_t{3})};
        pointsList().Append(late);
        while (bodies.size() < 2) co_await core::SleepFor(std::chrono::milliseconds(20));

        // The second body is expected to hold just "c". That relies on the first one arriving well
        // within the one-second cycle, so that "c" is queued before the next drain.
        auto j1 = nlohmann::json::parse(bodies[0]);
        auto j2 = nlohmann::json::parse(bodies[1]);
        EXPECT_EQ(j1["data"].size(), 2u);
        EXPECT_EQ(j1["data"][0]["key"], "a");
        EXPECT_EQ(j2["data"].size(), 1u);
        EXPECT_EQ(j2["data"][0]["key"], "c");
        EXPECT_EQ(j2["data"][0]["host"], "h");
        EXPECT_EQ(pointsList().size(), 0u);
      },
      std::chrono::seconds(10));
}

TEST(Push, LargeBatchGoesAsBoundedRequestsInOrder) {
  testing::run_coro_test(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::vector<std::string> bodies;
        AimAt(acc, bodies);
        // One point more than two full requests: 10001 points must go as 5000, 5000 and 1.
        const size_t total = 2 * kMaxPointsPerRequest + 1;
        std::vector<Point> pts;
        for (size_t i = 0; i < total; ++i) pts.push_back(MakePoint("m", {std::to_string(i)}, int64_t{1}));
        asio::co_spawn(ex, loopSend(), asio::detached);
        Push(std::move(pts));
        while (bodies.size() < 3) co_await core::SleepFor(std::chrono::milliseconds(5));
        EXPECT_EQ(bodies.size(), 3u);
        // Runs on across the bodies, so the keys m[0], m[1] and so on prove the order inside each
        // request and between requests, and the final total proves that no point is lost or sent
        // twice.
        size_t next = 0;
        for (const auto& b : bodies) {
          auto j = nlohmann::json::parse(b);
          EXPECT_LE(j["data"].size(), kMaxPointsPerRequest);
          for (const auto& d : j["data"]) EXPECT_EQ(d["key"], "m[" + std::to_string(next++) + "]");
        }
        EXPECT_EQ(next, total);
      },
      std::chrono::seconds(20));
}

// While nobody listens, points and events are held (a line per failed
// attempt); once the server is back they arrive, events first, each kind in
// its order, every point with its own clock.
TEST(LoopSend, HeldWhileUnreachableThenDelivered) {
  // Starts from an empty buffer, since requests left by an earlier test would be sent too and
  // upset the count of three.
  Outbound() = OutboundBuffer(kMaxQueuedBytes, kMaxPointsPerRequest);
  testing::LogCapture cap;
  testing::run_coro_test(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        uint16_t port;
        {
          // Borrows a free port number and closes the acceptor at the end of the block, so
          // connections to that port are refused until the test listens on it again.
          tcp::acceptor probe(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
          port = probe.local_endpoint().port();
        }
        config::G.Host = "h";
        config::G.ProductPrefx = "lum";
        config::G.Push = "127.0.0.1:" + std::to_string(port);
        asio::co_spawn(ex, loopSend(), asio::detached);
        Point old = MakePoint("a", {}, int64_t{1});
        // A fixed time in the past: if holding or sending stamped the point anew, the clock in the
        // delivered body would differ.
        old.Time = 1700000000;
        std::vector<Point> first = {old};
        Push(std::move(first));
        std::vector<SysEvent> events(1);
        events[0].EventName = "XidError";
        // Pushed between the two point requests, so its arrival as the first body can only come
        // from its priority.
        PushEvents(std::move(events), EVENT);
        std::vector<Point> second = {MakePoint("b", {}, int64_t{2})};
        Push(std::move(second));
        // The first retry comes after 750 ms at the earliest (1 s less 25 %), so the count is read
        // while the sender is waiting, and the request that just failed must be counted again.
        co_await core::SleepFor(std::chrono::milliseconds(300));
        EXPECT_EQ(Outbound().requests(), 3u) << "nothing lost while the server is away";

        tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), port));
        std::vector<std::string> bodies;
        asio::co_spawn(ex, testing::ReceiveFrames(acc, bodies), asio::detached);
        // Waits 6 s at most, within the test's 15 s, so that too few requests show up as a count
        // and not as a timeout.
        for (int i = 0; i < 600 && bodies.size() < 3; ++i) co_await core::SleepFor(std::chrono::milliseconds(10));
        // The ASSERT macros use a plain return, which a coroutine does not allow; hence the
        // explicit failure and co_return.
        if (bodies.size() != 3u) {
          ADD_FAILURE() << bodies.size() << " requests arrived";
          co_return;
        }
        auto e = nlohmann::json::parse(bodies[0]);
        auto a = nlohmann::json::parse(bodies[1]);
        auto b = nlohmann::json::parse(bodies[2]);
        EXPECT_EQ(e["request"], "event data");
        EXPECT_EQ(e["data"][0]["event_name"], "XidError");
        EXPECT_EQ(a["data"][0]["key"], "a");
        EXPECT_EQ(a["data"][0]["clock"], 1700000000);
        EXPECT_EQ(b["data"][0]["key"], "b");
        EXPECT_TRUE(Outbound().empty());
      },
      std::chrono::seconds(15));
  // The failed attempt was made with the event request, although a point request had been buffered
  // before it.
  EXPECT_TRUE(cap.Contains("E: <<< push 1 events fail: dial tcp4 127.0.0.1:")) << cap.text();
}

// Which request goes next and which are dropped at the cap.
TEST(OutboundBuffer, EventsFirstPointsDroppedFirstOrderKept) {
  // Each point's value is its sequence number, so the values read back later show which points
  // were dropped and whether the order held.
  auto pts = [](int from, int n) {
    std::vector<Point> v;
    for (int i = from; i < from + n; ++i) v.push_back(MakePoint("m", {}, double(i)));
    return v;
  };
  auto ev = [](const std::string& name) {
    RequestEvent r;
    r.request = EVENT;
    r.data.resize(1);
    r.data[0].EventName = name;
    return r;
  };
  const size_t point = PointBytes(MakePoint("m", {}, 1.0));
  const size_t event = EventsBytes(ev("E1"));
  const size_t item = sizeof(OutboundBuffer::Item);

  // Room for four full requests of three points beside the two events.
  OutboundBuffer b(4 * (item + 3 * point) + 2 * event, 3);
  b.AddPoints(pts(0, 7));  // requests of 3, 3 and 1
  b.AddEvents(ev("E1"));
  b.AddPoints({});  // an empty batch is still a request
  b.AddEvents(ev("E2"));
  // Seven points make three requests, the empty batch one more, and the events two.
  EXPECT_EQ(b.requests(), 6u);
  EXPECT_EQ(b.drops().points_full, 0u);
  // Over the cap: the oldest points go, a whole request when it empties.
  b.AddPoints(pts(7, 6));
  // 13 points need at least five requests of three, but the cap was sized for four, so points must
  // go while both events stay.
  EXPECT_GT(b.drops().points_full, 0u);
  EXPECT_EQ(b.drops().events_full, 0u);
  EXPECT_LE(b.bytes(), b.max_bytes());

  std::vector<std::string> events;
  std::vector<int> kept;  // point values in the order they would be sent
  size_t point_requests = 0;
  while (auto it = b.Take()) {
    if (it->kind == OutboundBuffer::Item::kEvents) {
      EXPECT_EQ(point_requests, 0u) << "events go before points";
      events.push_back(it->events.data[0].EventName);
      continue;
    }
    ++point_requests;
    for (const auto& p : it->points) kept.push_back(int(std::get<double>(p.Value)));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"E1", "E2"}));
  // With values 0 to 12 and the oldest dropped first, the number lost is also the first value
  // kept: losing 4 would leave the nine values 4 to 12.
  const uint64_t lost = b.drops().points_full;
  // The dropped points are the oldest ones: what is left is 'lost'..12, in order.
  EXPECT_GE(lost, 3u);
  ASSERT_EQ(kept.size() + lost, 13u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], int(lost + i)) << ::testing::PrintToString(kept);
  EXPECT_TRUE(b.empty());
  // Dropping and taking must subtract just what adding counted, or the total would drift and move
  // the effective cap.
  EXPECT_EQ(b.bytes(), 0u);

  // No point left: the oldest events go; a request put back goes first.
  OutboundBuffer e(2 * event, 3);
  // The cap holds two events, so adding the third pushes out E1 and leaves E2 in front.
  e.AddEvents(ev("E1"));
  e.AddEvents(ev("E2"));
  e.AddEvents(ev("E3"));
  EXPECT_EQ(e.drops().events_full, 1u);
  auto first = e.Take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->events.data[0].EventName, "E2");
  // Put back at the end instead, E2 would come out after E3 and a retry would change the order of
  // events.
  e.Restore(std::move(*first));
  EXPECT_EQ(e.Take()->events.data[0].EventName, "E2");
}

TEST(LoopSend, BackoffDoublesToAMinuteWithJitter) {
  using std::chrono::seconds;
  std::vector<std::chrono::steady_clock::duration> got;
  std::chrono::steady_clock::duration d{};
  // Each wait is made from the one before, starting at zero, which gives the first second.
  // Doubling 32 s would give 64 s, so the limit of 60 s takes over and stays.
  for (int i = 0; i < 9; ++i) got.push_back(d = NextBackoff(d));
  EXPECT_EQ(got, (std::vector<std::chrono::steady_clock::duration>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                                   seconds(16), seconds(32), seconds(60), seconds(60),
                                                                   seconds(60)}));
  // The range of 45 to 75 s is cut into 500 steps of 60 ms: step 0 gives 45 s, and step 499 gives
  // 45 s + 29.94 s = 74.94 s, just short of the upper end.
  EXPECT_EQ(Jittered(seconds(60), 0), seconds(45));
  EXPECT_EQ(Jittered(seconds(60), 499), std::chrono::milliseconds(74940));
  EXPECT_EQ(Jittered(seconds(60), 500), seconds(45)) << "the spread repeats every 500 steps";
}

}  // namespace
}  // namespace vigil::wire
