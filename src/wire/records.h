#pragma once
// The records that travel between the agent and the monitoring server, and
// their exact JSON text: keys in the listed order, no white space, empty item
// lists and unset tags as null, floats in shortest form, HTML-safe escaping.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>
#include <vector>

#include "config/models.h"
#include "core/result.h"

namespace vigil::wire {

// Request names.
inline constexpr char TP[] = "sender data";
inline constexpr char EVENT[] = "event data";
inline constexpr char EVENT_DEBUG[] = "event debug data";
inline constexpr char GET_CONFIG[] = "get config";
inline constexpr char REPORT[] = "report";

// A value that is neither a number, a text nor a boolean (null, a list, an
// object: plugins may print them), sent on as it came. Shared, since points
// are copied between queues.
struct JsonValue {
  std::shared_ptr<const nlohmann::json> json;  // never null
  friend bool operator==(const JsonValue& a, const JsonValue& b);
};

// A metric value keeps its JSON type on the wire.
using Value = std::variant<int64_t, uint64_t, double, std::string, bool, JsonValue>;

struct Data {
  std::string host;
  std::string key;
  Value value;
  int64_t clock = 0;
};

struct Request {  // "sender data"
  std::string request = TP;
  std::string type;  // the product prefix
  std::vector<Data> data;
};

struct SysEvent {
  std::string InstanceID;
  int64_t Timestamp = 0;  // Unix milliseconds
  int64_t PlanTime = 0;
  int64_t DeadLine = 0;
  std::string EventName;
  std::string Content;
  std::string GroupId;
  std::vector<std::string> Tags;  // "key=value"
};

struct RequestEvent {  // "event data" / "event debug data"
  std::string request;
  std::string version;
  std::vector<SysEvent> data;
};

struct GetConfigRequest {
  std::string request = GET_CONFIG;
  std::string uuid;
  double version = 0;
};

struct Uname {
  std::string Sysname, Nodename, Release, Version, Machine, Domainname;
};

struct Network {
  std::string ip;
  std::string name;
};

struct ReportData {
  std::string request = REPORT;
  std::string uuid;
  double version = 0;
  int64_t now = 0;
  int64_t server_now = 0;
  double uptime = 0;
  Uname uname;
  std::vector<Network> network;  // never filled
  std::string ip_route;
};

// The answer to "get config" and "report".
struct ConfigDataResponse {
  std::string response;
  std::string info;
  std::map<std::string, int64_t> interval_configs;
  std::vector<config::LogCollector> log_collectors;
  std::vector<config::ScrapeConfig> scrape_configs;
  std::map<std::string, bool> enable_map;
  std::map<std::string, bool> disable_map;
};
template <class V>
void Describe(V& v, ConfigDataResponse& r) {
  v("response", r.response);
  v("info", r.info);
  v("interval_configs", r.interval_configs);
  v("log_collectors", r.log_collectors);
  v("scrape_configs", r.scrape_configs);
  v("enable_map", r.enable_map);
  v("disable_map", r.disable_map);
}

// Wire text of a record; fails with "unsupported value: NaN" (or +Inf, -Inf)
// when a float is not finite.
core::Result<std::string> Marshal(const Request& r);
core::Result<std::string> Marshal(const RequestEvent& r);
core::Result<std::string> Marshal(const GetConfigRequest& r);
core::Result<std::string> Marshal(const ReportData& r);

// Decodes an answer body: keys matched ignoring case, unknown keys ignored.
// On error the fields decoded so far are kept in the value.
core::Result<ConfigDataResponse> DecodeConfigDataResponse(std::string_view body);
// The same for a body already parsed (by core::ParseJsonForInSlices<ConfigDataResponse>).
core::Result<ConfigDataResponse> DecodeParsedConfigDataResponse(const nlohmann::json& doc);

}  // namespace vigil::wire
