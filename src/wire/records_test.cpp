/*
 * Pins the wire format byte for byte and the decoding of the server's answers. Frames and records
 * are compared with complete literal texts, so a change in key order, number format or escaping
 * fails here. Answers are decoded from text, and the parse that drops unknown keys is held against
 * a full parse of the same text, for good and bad input alike. The instance key test sets the
 * global configuration and leaves it changed.
 */
#include "wire/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "config/config.h"
#include "core/json_known.h"
#include "wire/client.h"
#include "wire/frame.h"
#include "wire/point.h"

namespace vigil::wire {
namespace {

TEST(Frame, ThreeHundredByteBody) {
  std::string body(300, 'x');
  std::string f = EncodeFrame(body);
  // 13 bytes come before the body: five of fixed start and eight of length.
  ASSERT_EQ(f.size(), 313u);
  EXPECT_EQ(f.substr(0, 5), std::string("ZBXD\x01", 5));
  // 300 is 0x012c, stored low byte first as 2c 01. The explicit size is needed because the literal
  // holds zero bytes, at which a plain conversion would stop.
  EXPECT_EQ(f.substr(5, 8), std::string("\x2c\x01\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(f.substr(13), body);
  auto p = DecodePrefix(f);
  EXPECT_TRUE(p.header_ok);
  EXPECT_EQ(p.length, 300);
}

TEST(FrameDecoder, SplitFramesAndStrictErrors) {
  std::string two = EncodeFrame("{\"a\":1}") + EncodeFrame("");
  FrameDecoder d;
  std::vector<std::string> out;
  // One byte per call puts a break at every possible place, inside the start, the length and the
  // body, so the decoder has to carry its state between calls.
  for (char c : two) ASSERT_FALSE(d.Feed(std::string_view(&c, 1), out));
  // A frame of length zero still counts as a message and yields an empty string.
  EXPECT_EQ(out, (std::vector<std::string>{"{\"a\":1}", ""}));
  EXPECT_TRUE(d.Idle());

  // Each case is a prefix with no body after it, so the refusal must come from the prefix alone.
  // Eight ff bytes read as a signed 64-bit number are -1, and 00 00 00 10 with the low byte first
  // is 0x10000000, or 268435456.
  struct Case {
    std::string bytes;
    std::string err;
  } cases[] = {
      {"ZBXD\x02" + std::string(8, '\0'), "bad frame header"},
      {std::string("ZBXD\x01", 5) + std::string(8, '\xff'), "bad frame length -1"},
      {std::string("ZBXD\x01", 5) + std::string("\x00\x00\x00\x10\x00\x00\x00\x00", 8), "bad frame length 268435456"},
  };
  for (const auto& c : cases) {
    FrameDecoder bad;
    std::vector<std::string> none;
    core::Error e = bad.Feed(c.bytes, none);
    EXPECT_EQ(e.message(), c.err);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(bad.Feed("ZBXD", none));  // stays failed
  }
}

TEST(Marshal, SenderDataExactText) {
  Request r;
  r.type = "qrtnox--";
  // The explicit types choose the alternative each value is stored as, and with it the JSON form:
  // 1 stays an integer, and the largest uint64_t keeps all its digits, which a double could not
  // hold.
  r.data = {{"qrtnox--h", "cpu.idle", Value{0.5}, 60},
            {"h", "agent.alive", Value{int64_t{1}}, 60},
            {"h", "agent.version", Value{1.48}, 60},
            {"h", "tcp.port.listen[port=22,app=<a&b>]", Value{std::string("up")}, 0},
            {"h", "big", Value{uint64_t{18446744073709551615ull}}, 1},
            {"h", "flag", Value{true}, 2},
            {"h", "tiny", Value{1e-7}, 3},
            {"h", "huge", Value{1e21}, 4}};
  auto t = Marshal(r);
  ASSERT_FALSE(t.err);
  EXPECT_EQ(t.value, R"({"request":"sender data","type":"qrtnox--","data":[)"
                     R"({"host":"qrtnox--h","key":"cpu.idle","value":0.5,"clock":60},)"
                     R"({"host":"h","key":"agent.alive","value":1,"clock":60},)"
                     R"({"host":"h","key":"agent.version","value":1.48,"clock":60},)"
                     R"({"host":"h","key":"tcp.port.listen[port=22,app=\u003ca\u0026b\u003e]","value":"up","clock":0},)"
                     R"({"host":"h","key":"big","value":18446744073709551615,"clock":1},)"
                     R"({"host":"h","key":"flag","value":true,"clock":2},)"
                     R"({"host":"h","key":"tiny","value":1e-07,"clock":3},)"
                     R"({"host":"h","key":"huge","value":1e+21,"clock":4}]})");

  Request empty;
  empty.type = "lum";
  EXPECT_EQ(Marshal(empty).value, R"({"request":"sender data","type":"lum","data":null})");
}

// Values read from a plugin's JSON go back out with their JSON type; every
// number is a float.
TEST(Marshal, ValuesReadFromJsonKeepTheirShape) {
  // Holds the JSON read, the JSON expected on the wire and the plain text from ValueText. The
  // large integer becomes the double 2^64, written in shortest form on the wire
  // (18446744073709552000) but with exact digits as text (18446744073709551616). Object keys come
  // out sorted, so b before a turns into a before b.
  struct Case {
    const char* in;
    const char* wire;
    const char* text;
  } cases[] = {
      {"5", "5", "5"},
      {"-0.25", "-0.25", "-0.25"},
      {"18446744073709551615", "18446744073709552000", "18446744073709551616"},
      {"\"up\"", "\"up\"", "up"},
      {"false", "false", "false"},
      {"null", "null", "<nil>"},
      {"[1,\"a\",null]", "[1,\"a\",null]", "[1 a <nil>]"},
      {"{\"b\":{\"c\":[]},\"a\":1}", "{\"a\":1,\"b\":{\"c\":[]}}", "map[a:1 b:map[c:[]]]"},
  };
  for (const auto& c : cases) {
    Value v = ValueFromJson(nlohmann::json::parse(c.in));
    Request r;
    r.data = {{"h", "m", v, 1}};
    auto t = Marshal(r);
    ASSERT_FALSE(t.err) << c.in;
    EXPECT_EQ(t.value, std::string(R"({"request":"sender data","type":"","data":[{"host":"h","key":"m","value":)") +
                           c.wire + R"(,"clock":1}]})")
        << c.in;
    EXPECT_EQ(ValueText(v), c.text) << c.in;
    // For null, lists and objects the two sides hold different pointers, so this passes only
    // because equality looks at the content.
    EXPECT_EQ(v, ValueFromJson(nlohmann::json::parse(c.in))) << c.in;
  }
}

TEST(Marshal, NonFiniteValueFailsWholeRequest) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Request r;
    // The good point comes first, so part of the text has been written by the time the bad value
    // fails the request.
    r.data = {{"h", "ok", Value{1.0}, 1}, {"h", "bad", Value{v}, 1}};
    auto t = Marshal(r);
    ASSERT_TRUE(t.err);
    // A match at position 0 tests for the start of the message; the rest differs between NaN and
    // the two infinities.
    EXPECT_EQ(t.err.message().rfind("unsupported value: ", 0), 0u) << t.err.message();
  }
}

TEST(Marshal, EventsConfigRequestAndReport) {
  RequestEvent ev;
  ev.request = EVENT;
  ev.version = "1.48";
  SysEvent a;
  a.InstanceID = "id";
  a.Timestamp = 1700000000123;
  a.EventName = "MemoryOOM";
  a.Content = "当前\n";
  a.Tags = {"type=dmesg_log", "pname=x"};
  // Left almost at its defaults to show that zero numbers and empty texts are still written, while
  // an empty tag list becomes null.
  SysEvent b;
  b.EventName = "X";
  ev.data = {a, b};
  EXPECT_EQ(Marshal(ev).value,
            R"({"request":"event data","version":"1.48","data":[)"
            R"({"instance_id":"id","time":1700000000123,"plan_time":0,"dead_line":0,"event_name":"MemoryOOM",)"
            R"("content":"当前\n","group_id":"","tags":["type=dmesg_log","pname=x"]},)"
            R"({"instance_id":"","time":0,"plan_time":0,"dead_line":0,"event_name":"X","content":"",)"
            R"("group_id":"","tags":null}]})");

  GetConfigRequest g;
  g.uuid = "qrtnox--abc";
  g.version = 1.48;
  EXPECT_EQ(Marshal(g).value, R"({"request":"get config","uuid":"qrtnox--abc","version":1.48})");

  ReportData rep;
  rep.uuid = "u";
  rep.version = 1.48;
  rep.now = 1700000000;
  rep.uptime = 12.5;
  rep.uname = {"Linux", "n", "6.1", "#1 SMP", "x86_64", "(none)"};
  rep.ip_route = "default via 10.0.0.1 dev eth0\n";
  // The last piece uses the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(Marshal(rep).value,
            R"({"request":"report","uuid":"u","version":1.48,"now":1700000000,"server_now":0,"uptime":12.5,)"
            R"("uname":{"Sysname":"Linux","Nodename":"n","Release":"6.1","Version":"#1 SMP","Machine":"x86_64",)"
            R"j("Domainname":"(none)"},"network":null,"ip_route":"default via 10.0.0.1 dev eth0\n"})j");
}

TEST(DecodeConfigDataResponse, CaseInsensitiveKeysAndTypeErrors) {
  auto r = DecodeConfigDataResponse(
      R"({"Response":"success","INTERVAL_CONFIGS":{"CPU":30},"enable_map":{"gpu":true},"extra":[1,2],)"
      R"("scrape_configs":[{"url":"http://x","interval":10,"version":2,"config":{"m":{"newMetric":"n"}}}]})");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.response, "success");
  // Only field names are matched ignoring case. The keys inside this map are data and keep their
  // spelling, so the lookup must use CPU as sent.
  EXPECT_EQ(r.value.interval_configs.at("CPU"), 30);
  EXPECT_TRUE(r.value.enable_map.at("gpu"));
  ASSERT_EQ(r.value.scrape_configs.size(), 1u);
  EXPECT_EQ(r.value.scrape_configs[0].Config.at("m").NewMetric, "n");

  EXPECT_TRUE(DecodeConfigDataResponse("").err);
  EXPECT_TRUE(DecodeConfigDataResponse("[1]").err);
  // A number sent as text is not converted. The error names the full path, down to the key within
  // the map.
  auto typed = DecodeConfigDataResponse(R"({"interval_configs":{"CPU":"30"}})");
  ASSERT_TRUE(typed.err);
  EXPECT_NE(typed.err.message().find("interval_configs.CPU"), std::string::npos) << typed.err.message();
}

// Dropping unknown keys while parsing changes nothing that decoding sees:
// the same record and the same error as from the whole document.
TEST(DecodeConfigDataResponse, FilteredParseDecodesLikeTheWholeDocument) {
  const std::string answers[] = {
      R"({"response":"success","junk":{"deep":[[[{"a":1}]]]},"interval_configs":{"Cpu":30,"Mem":60}})",
      R"({"Response":"ok","SCRAPE_CONFIGS":[{"URL":"http://x","extra":{"y":[1]},"Interval":5,)"
      R"("config":{"m":{"newMetric":"n","tags":["a"],"junk":true}}}],"disable_map":{"gpu":true}})",
      R"({"info":"x","log_collectors":[{"extra":1}],"enable_map":{"if_ms":true,"x":false}})",
      // wrong types keep their errors, also for containers where a scalar belongs
      R"({"response":{"nested":[1,2,{"a":"b"}]}})",
      R"({"interval_configs":{"Cpu":[1,{"a":2}]}})",
      R"({"scrape_configs":{"url":"x"}})",
      R"({"enable_map":{"gpu":"yes"}})",
      R"([{"response":"success"}])",
      R"("just text")",
      R"(null)",
  };
  for (const std::string& text : answers) {
    auto whole = core::ParseJson(text);
    ASSERT_FALSE(whole.err) << text;
    ConfigDataResponse want;
    // Not asserted to be empty, since some of the answers are meant to fail; what counts is that
    // both ways give the same message.
    core::Error want_err = core::DecodeJson(whole.value, want, "");
    auto got = DecodeConfigDataResponse(text);
    EXPECT_EQ(got.err.message(), want_err.message()) << text;
    // Both records are turned into JSON and compared as text. This is done after an error too, so
    // the fields filled before it must also agree.
    nlohmann::ordered_json a, b;
    core::ToOrderedJson(a, got.value);
    core::ToOrderedJson(b, want);
    EXPECT_EQ(a.dump(), b.dump()) << text;
  }
}

// A hostile document nested a million deep is refused while parsing, not
// built (the library's copies and comparisons would overflow the stack).
TEST(ParseJson, DeepNestingIsRefusedNotBuilt) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_EQ(core::ParseJson(deep).err.message(), "containers nested deeper than 127 levels");
  // Exactly at the limit: 127 levels parse, so the refusal starts with the next one.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_FALSE(core::ParseJson(ok).err);
  // The filtered parse never builds it: under a known key of another type
  // it is a type error, under an unknown key it is skipped.
  EXPECT_EQ(DecodeConfigDataResponse(R"({"response":)" + deep + "}").err.message(),
            "cannot unmarshal array into field \"response\" of type string");
  // The skipped value must still be followed to its matching end, or the member after it could not
  // be read.
  EXPECT_FALSE(DecodeConfigDataResponse(R"({"unknown":)" + deep + R"(,"response":"ok"})").err);
}

TEST(DecodeConfigDataResponse, UnknownKeysAreNotKeptInTheParsedDocument) {
  // Under the unknown key the lists nest 1001 deep, far past the 127 allowed in a full parse, yet
  // the text is accepted. RESPONSE2 only begins like a known key and must be dropped, as must the
  // unknown key inside the scrape_configs item; k stays because map keys are data.
  const std::string text = R"({"response":"success","big":[)" + std::string(1000, '[') + std::string(1000, ']') +
                           R"(],"RESPONSE2":{"a":1},)" +
                           R"("scrape_configs":[{"url":"u","other":"x"}],"enable_map":{"k":true}})";
  auto doc = core::ParseJsonFor<ConfigDataResponse>(text);
  ASSERT_FALSE(doc.err) << doc.err.message();
  EXPECT_EQ(doc.value.dump(), R"({"enable_map":{"k":true},"response":"success","scrape_configs":[{"url":"u"}]})");
  // Skipping a value does not excuse broken JSON: text cut off under an unknown key gives the same
  // error as the full parse.
  EXPECT_EQ(core::ParseJsonFor<ConfigDataResponse>(R"({"a":)").err.message(),
            core::ParseJson(R"({"a":)").err.message());
}

TEST(InstanceKey, ByProductPrefix) {
  // Of the prefixes tried, qrtnox-- and vm_ are put before the host, while the other three leave
  // it bare.
  struct Case {
    const char* prefix;
    const char* want;
  } cases[] = {{"qrtnox--", "qrtnox--abc"}, {"lum", "abc"}, {"dpu_nox", "abc"}, {"dpu_lum", "abc"}, {"vm_", "vm_abc"}};
  for (const auto& c : cases) {
    // Set again in each round because InstanceKey reads the global configuration when it is
    // called.
    config::G.Host = "abc";
    config::G.ProductPrefx = c.prefix;
    EXPECT_EQ(InstanceKey(), c.want) << c.prefix;
  }
}

}  // namespace
}  // namespace vigil::wire
