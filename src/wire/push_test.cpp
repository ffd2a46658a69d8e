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
  replaced.ReplaceUUID = "gpu-uuid";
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

  config::G.ProductPrefx = "dpu_lum";
  Request lum = BuildRequest(pts);
  EXPECT_EQ(lum.type, "dpu_lum");
  EXPECT_EQ(lum.data[0].host, "h");
  EXPECT_EQ(lum.data[3].host, "gpu-uuid");
}

// Past its cap the queue drops the oldest points, however they came.
TEST(PointsList, BoundedOldestFirst) {
  const size_t one = PointBytes(MakePoint("disk.read.ops", {"sda"}, 1.0));
  PointsList q(10 * one);
  std::vector<Point> first, second;
  for (int i = 0; i < 6; ++i) first.push_back(MakePoint("disk.read.ops", {"sda"}, double(i)));
  for (int i = 6; i < 14; ++i) second.push_back(MakePoint("disk.read.ops", {"sda"}, double(i)));
  q.Append(std::move(first));
  EXPECT_EQ(q.dropped(), 0u);
  q.Append(std::move(second));
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q.bytes(), 10 * one);
  EXPECT_EQ(q.dropped(), 4u);
  std::vector<Point> got = q.ReadAll();
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(std::get<double>(got.front().Value), 4.0);
  EXPECT_EQ(std::get<double>(got.back().Value), 13.0);
  EXPECT_EQ(q.bytes(), 0u);

  // One batch larger than the cap keeps its newest points.
  std::vector<Point> huge;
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
  asio::co_spawn(acc.get_executor(), testing::ReceiveFrames(acc, bodies), asio::detached);
  config::G.Host = "h";
  config::G.ProductPrefx = "lum";
  config::G.Push = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
}

TEST(LoopPush, BatchesPerCycleAndKeepsLateArrivals) {
  testing::run_coro_test(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::vector<std::string> bodies;
        AimAt(acc, bodies);

        std::vector<Point> first = {MakePoint("a", {}, int64_t{1}), MakePoint("b", {}, int64_t{2})};
        pointsList().Append(first);
        asio::co_spawn(ex, loopPush(), asio::detached);
        while (bodies.empty()) co_await core::SleepFor(std::chrono::milliseconds(5));
        // Appended after the first drain: goes out with the next cycle.
        std::vector<Point> late = {MakePoint("c", {}, int64_t{3})};
        pointsList().Append(late);
        while (bodies.size() < 2) co_await core::SleepFor(std::chrono::milliseconds(20));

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
        const size_t total = 2 * kMaxPointsPerRequest + 1;
        std::vector<Point> pts;
        for (size_t i = 0; i < total; ++i) pts.push_back(MakePoint("m", {std::to_string(i)}, int64_t{1}));
        core::Error err = co_await Push(std::move(pts));
        EXPECT_FALSE(err) << err.message();
        while (bodies.size() < 3) co_await core::SleepFor(std::chrono::milliseconds(5));
        EXPECT_EQ(bodies.size(), 3u);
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

TEST(LoopPush, UnreachableEndpointLogsAndDropsTheBatch) {
  testing::LogCapture cap;
  testing::run_coro_test([]() -> Task<void> {
    config::G.Push = "127.0.0.1:1";  // nothing listens on port 1
    std::vector<Point> pts = {MakePoint("a", {}, int64_t{1}), MakePoint("b", {}, int64_t{1})};
    pointsList().Append(pts);
    asio::co_spawn(co_await asio::this_coro::executor, loopPush(), asio::detached);
    co_await core::SleepFor(std::chrono::milliseconds(300));
    EXPECT_EQ(pointsList().size(), 0u);
  });
  EXPECT_TRUE(cap.Contains("E: <<< push 2 metrics fail: dial tcp4 127.0.0.1:1: connect: ")) << cap.text();
}

}  // namespace
}  // namespace vigil::wire
