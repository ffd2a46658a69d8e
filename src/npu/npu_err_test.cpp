/*
 * Checks the fault table as data and the lookup and text form built on it. The first test guards
 * the shape of each row and the totals per type and level, the second the exact text of four rows
 * and two keys that must not be found.
 */
#include "npu/npu_err.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

namespace vigil::npu {
namespace {

// The table's make-up as the vendor's list gives it: a row lost, doubled or
// given the wrong type or level while editing shows here.
TEST(NpuErrMap, RowsTypesAndLevels) {
  std::map<std::string, int> types, levels;
  for (const ErrInfo& row : ErrRows()) {
    ++types[std::string(row.ErrType)];
    ++levels[std::string(row.ErrLevel)];
    // This has to be an ASSERT: substr(2) below throws on a string shorter than two characters.
    ASSERT_EQ(row.ErrID.size(), 10u) << row.ErrID;
    EXPECT_TRUE(row.ErrID.starts_with("0x")) << row.ErrID;
    for (char c : row.ErrID.substr(2)) {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << row.ErrID;
    }
    EXPECT_FALSE(row.ErrName.empty()) << row.ErrID;
    // Comparing addresses shows more than a successful lookup. For a doubled key the index keeps
    // the first row, so the second one would find a pointer other than its own.
    EXPECT_EQ(FindErr(row.ErrID), &row) << "each key once: " << row.ErrID;
  }
  EXPECT_EQ(npuErrMap().size(), 115u);
  // The types add up to 94 + 21 = 115 and the levels to 29 + 34 + 48 + 4 = 115, so a new row
  // changes one number in each line as well as kErrRows.
  EXPECT_EQ(types, (std::map<std::string, int>{{"故障事件", 94}, {"通知事件", 21}}));
  EXPECT_EQ(levels, (std::map<std::string, int>{{"提示", 29}, {"次要", 34}, {"重要", 48}, {"紧急", 4}}));
}

TEST(NpuErrMap, TextForm) {
  struct Case {
    std::string key;
    std::string want;  // empty: not in the table
  } cases[] = {
      {"0x80E01801",
       "ErrID: 0x80E01801, ErrType: 故障事件, ErrName: HBM故障地址待在线隔离, ErrDesc: "
       "访问HBM返回错误数据，可能导致NPU启动失败或者业务失败, ErrLevel: 紧急, ErrStr: node type=HBM, sensor "
       "type=Memory, event state=Uncorrectable ECC / other uncorrectable memory error."},
      {"0x81078603",
       "ErrID: 0x81078603, ErrType: 故障事件, ErrName: 网口Link状态变化，Up->Down, ErrDesc: "
       "超过ROCE超时时长，网口功能不可用, ErrLevel: 次要, ErrStr: node type=PORT, sensor type=Safety, event "
       "state=port link status change(up to down)"},
      {"0x8C084E00",
       "ErrID: 0x8C084E00, ErrType: 故障事件, ErrName: adda心跳检测异常, ErrDesc: "
       "进程对应模块功能不可用，影响对应的功能，包括采集device os的profiling数据等, ErrLevel: 次要, ErrStr: "
       "node type=adda, sensor type=Heartbeat Sensor, event state=Heartbeat Lost."},
      {"0x80E18400",
       "ErrID: 0x80E18400, ErrType: 通知事件, ErrName: HBM内存颗粒访问多bit ECC错误 , ErrDesc: , ErrLevel: 次要, "
       "ErrStr: "},
      {"0x80e01801", ""},  // keys are upper-case
      {"0x1234", ""},
  };
  for (const auto& c : cases) {
    const ErrInfo* row = FindErr(c.key);
    if (c.want.empty()) {
      EXPECT_EQ(row, nullptr) << c.key;
    } else {
      ASSERT_NE(row, nullptr) << c.key;
      EXPECT_EQ(row->ToString(), c.want) << c.key;
    }
  }
}

}  // namespace
}  // namespace vigil::npu
