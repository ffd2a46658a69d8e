/*
 * Table tests for ParseKmsgRecord: good records compared field by field, bad headers compared by
 * their full error text, and one long message of arbitrary bytes. All of them share a fixed boot
 * time, so expected timestamps are plain sums.
 */
#include "logwatch/kmsg_record.h"

#include <gtest/gtest.h>

namespace vigil::logwatch {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

// A fixed boot time keeps the results independent of the machine's clock and uptime.
const TimePoint kBoot = TimePoint(seconds(1700000000));

// The last row shows that signs are accepted: "+6" reads as 6, and a timestamp of -2 lands two
// microseconds before boot.
TEST(ParseKmsgRecord, Records) {
  struct Case {
    std::string bytes;
    int64_t priority;
    int64_t sequence;
    int64_t micros;
    std::string message;
  } cases[] = {
      {"6,1234,5678901,-;NET: Registered protocol family 10\n", 6, 1234, 5678901,
       "NET: Registered protocol family 10\n"},
      // continuation lines stay part of the message
      {"3,567,12345678,-;usb 1-1: device descriptor read/64, error -71\n SUBSYSTEM=usb\n DEVICE=c189:0\n", 3, 567,
       12345678, "usb 1-1: device descriptor read/64, error -71\n SUBSYSTEM=usb\n DEVICE=c189:0\n"},
      // further header fields are allowed; the message starts after the first ';'
      {"4,100,200,-,caller=T123;a;b=c", 4, 100, 200, "a;b=c"},
      {"30,7,0;", 30, 7, 0, ""},
      {"+6,1,-2,c;x", 6, 1, -2, "x"},
  };
  for (const auto& c : cases) {
    auto r = ParseKmsgRecord(c.bytes, kBoot);
    ASSERT_FALSE(r.err) << c.bytes << ": " << r.err.message();
    EXPECT_EQ(r.value.Priority, c.priority);
    EXPECT_EQ(r.value.Sequence, c.sequence);
    EXPECT_EQ(r.value.Timestamp, kBoot + microseconds(c.micros));
    EXPECT_EQ(r.value.Message, c.message);
  }
}

// The rows follow the order of the parser's checks: separator, field count, each number, then the
// time range. The last timestamp fits 64 bits and fails only when converted or added to the boot
// time.
TEST(ParseKmsgRecord, BadHeaders) {
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"6,1,2,- no separator", "kmsg record has no ';' after its header"},
      {"", "kmsg record has no ';' after its header"},
      {"6,1;two fields", "kmsg header has fewer than 3 comma-separated fields"},
      {";nothing", "kmsg header has fewer than 3 comma-separated fields"},
      {"x,1,2,-;m", R"(kmsg priority "x" is not a decimal number)"},
      {"6,,2,-;m", R"(kmsg sequence number "" is not a decimal number)"},
      {"6,1,2.5,-;m", R"(kmsg timestamp "2.5" is not a decimal number)"},
      {"6,1, 2,-;m", R"(kmsg timestamp " 2" is not a decimal number)"},
      {"6,1,+-2,-;m", R"(kmsg timestamp "+-2" is not a decimal number)"},
      {"6,99999999999999999999,2,-;m", R"(kmsg sequence number "99999999999999999999" is not a decimal number)"},
      {"6,1,9223372036854775807,-;m", "kmsg timestamp 9223372036854775807 is out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseKmsgRecord(c.bytes, kBoot);
    ASSERT_TRUE(r.err) << c.bytes;
    // A failed parse leaves the message at its default, even where the input had text after the
    // ';'.
    EXPECT_EQ(r.value.Message, "") << c.bytes;
    EXPECT_EQ(r.err.message(), c.error);
  }
}

TEST(ParseKmsgRecord, KeepsAnyBytesOfALongMessage) {
  std::string body;
  // 37 is odd, so every 256 steps run through all byte values once. The body therefore also
  // contains ';' and line feeds, which must not end the message.
  for (int i = 0; i < 8192; ++i) body.push_back(static_cast<char>(i * 37));  // NULs, 0xff, broken UTF-8
  auto r = ParseKmsgRecord("7,9,10,-;" + body, kBoot);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.Message, body);
}

}  // namespace
}  // namespace vigil::logwatch
