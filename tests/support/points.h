#pragma once
// Comparing collector output with a table of expected points: same metric,
// tags and value type (integers and floats travel differently on the wire);
// floats within rounding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "wire/point.h"
#include "wire/point_sink.h"

namespace vigil::testing {

struct Want {
  std::string metric;
  std::vector<std::string> tags;
  wire::Value value;
};

inline void ExpectPoints(const std::vector<wire::Point>& got, const std::vector<Want>& want, const std::string& ctx) {
  ASSERT_EQ(got.size(), want.size()) << ctx;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Metric, want[i].metric) << ctx << " #" << i;
    EXPECT_EQ(got[i].Tags, want[i].tags) << ctx << " #" << i;
    ASSERT_EQ(got[i].Value.index(), want[i].value.index()) << ctx << " #" << i << " value type";
    if (const double* w = std::get_if<double>(&want[i].value)) {
      double g = std::get<double>(got[i].Value);
      EXPECT_TRUE(std::isfinite(g)) << ctx << " #" << i;
      EXPECT_NEAR(g, *w, 1e-9 * std::max(1.0, std::abs(*w))) << ctx << " #" << i;
    } else {
      EXPECT_EQ(got[i].Value, want[i].value) << ctx << " #" << i;
    }
  }
}

// A point sink that keeps what it is given: queued (a group's) and pushed
// (on their own) apart, in order.
class RecordingPointSink final : public wire::PointSink {
 public:
  void Queue(std::vector<wire::Point> points) override { queued.insert(queued.end(), points.begin(), points.end()); }
  void Push(std::vector<wire::Point> points) override { pushed.push_back(std::move(points)); }

  std::vector<wire::Point> queued;
  std::vector<std::vector<wire::Point>> pushed;  // one entry per Push
};

}  // namespace vigil::testing
