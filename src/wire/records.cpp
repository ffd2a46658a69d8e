/*
 * Writes the wire records as JSON text and reads the server's answer back into a record. Each
 * Marshal overload feeds one JsonWriter, and the order of its calls is the order of the keys on
 * the wire. The text leaves through Finish, the one place where a write error is looked at. An
 * answer goes through a parse that keeps just the keys the record knows and then through the
 * decoder, which callers holding a parsed document can enter directly.
 */
#include "wire/records.h"

#include "core/json_decode.h"
#include "core/json_known.h"
#include "core/json_writer.h"

namespace vigil::wire {

// Compares the documents and not the pointers, so values parsed separately are equal when their
// content is. Both pointers must be set.
bool operator==(const JsonValue& a, const JsonValue& b) { return *a.json == *b.json; }

namespace {

using core::JsonWriter;

void Field(JsonWriter& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}
void Field(JsonWriter& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}
// Doubles need this separate name: passed to Field, 1.48 would silently convert to int64_t and go
// out as 1.
void FieldDouble(JsonWriter& w, std::string_view key, double v) {
  w.Key(key);
  w.Double(v);
}

void WriteValue(JsonWriter& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Kept apart from the signed case so that values above the int64_t maximum, up to
          // 18446744073709551615, are written unchanged.
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else {
          // Reached for JsonValue, whose pointer must not be null. A type newly added to Value
          // would land here too and compile only if it had such a json member.
          w.Value(*x.json);
        }
      },
      v);
}

void WriteEvent(JsonWriter& w, const SysEvent& e) {
  w.BeginObject();
  Field(w, "instance_id", e.InstanceID);
  Field(w, "time", e.Timestamp);
  Field(w, "plan_time", e.PlanTime);
  Field(w, "dead_line", e.DeadLine);
  Field(w, "event_name", e.EventName);
  Field(w, "content", e.Content);
  Field(w, "group_id", e.GroupId);
  w.Key("tags");
  if (e.Tags.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : e.Tags) w.String(t);
    w.EndArray();
  }
  w.EndObject();
}

core::Result<std::string> Finish(JsonWriter& w) {
  // A single failed write, such as one NaN among thousands of points, discards the whole text: the
  // caller gets the error and no partial request.
  if (!w.ok()) return core::Error(w.error());
  return w.Take();
}

}  // namespace

core::Result<std::string> Marshal(const Request& r) {
  JsonWriter w;
  // An estimate to save regrowth: 64 bytes for the envelope and 96 per item, so 480064 for 5000
  // points.
  w.Reserve(64 + r.data.size() * 96);
  w.BeginObject();
  Field(w, "request", r.request);
  Field(w, "type", r.type);
  w.Key("data");
  if (r.data.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& d : r.data) {
      w.BeginObject();
      Field(w, "host", d.host);
      Field(w, "key", d.key);
      w.Key("value");
      WriteValue(w, d.value);
      Field(w, "clock", d.clock);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return Finish(w);
}

core::Result<std::string> Marshal(const RequestEvent& r) {
  JsonWriter w;
  w.BeginObject();
  Field(w, "request", r.request);
  Field(w, "version", r.version);
  w.Key("data");
  if (r.data.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : r.data) WriteEvent(w, e);
    w.EndArray();
  }
  w.EndObject();
  return Finish(w);
}

core::Result<std::string> Marshal(const GetConfigRequest& r) {
  JsonWriter w;
  w.BeginObject();
  Field(w, "request", r.request);
  Field(w, "uuid", r.uuid);
  FieldDouble(w, "version", r.version);
  w.EndObject();
  return Finish(w);
}

core::Result<std::string> Marshal(const ReportData& r) {
  JsonWriter w;
  w.BeginObject();
  Field(w, "request", r.request);
  Field(w, "uuid", r.uuid);
  FieldDouble(w, "version", r.version);
  Field(w, "now", r.now);
  Field(w, "server_now", r.server_now);
  FieldDouble(w, "uptime", r.uptime);
  w.Key("uname");
  w.BeginObject();
  Field(w, "Sysname", r.uname.Sysname);
  Field(w, "Nodename", r.uname.Nodename);
  Field(w, "Release", r.uname.Release);
  Field(w, "Version", r.uname.Version);
  Field(w, "Machine", r.uname.Machine);
  Field(w, "Domainname", r.uname.Domainname);
  w.EndObject();
  w.Key("network");
  if (r.network.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& n : r.network) {
      w.BeginObject();
      Field(w, "ip", n.ip);
      Field(w, "name", n.name);
      w.EndObject();
    }
    w.EndArray();
  }
  Field(w, "ip_route", r.ip_route);
  w.EndObject();
  return Finish(w);
}

core::Result<ConfigDataResponse> DecodeConfigDataResponse(std::string_view body) {
  // Unknown keys are dropped while parsing: what the server puts around the
  // answer costs no memory.
  auto doc = core::ParseJsonFor<ConfigDataResponse>(body);
  // A body that does not parse gives an empty record with the parse error; decoding is not tried.
  if (doc.err) return {ConfigDataResponse{}, doc.err};
  return DecodeParsedConfigDataResponse(doc.value);
}

core::Result<ConfigDataResponse> DecodeParsedConfigDataResponse(const nlohmann::json& doc) {
  ConfigDataResponse out;
  core::Error e = core::DecodeJson(doc, out, "");
  return {std::move(out), e};
}

}  // namespace vigil::wire
