#pragma once
// The agent's side of the protocol: one IPv4 TCP connection per request,
// opened, used and closed within the call. Every step has a deadline, so a
// silent or slow server never holds a task for ever.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"
#include "wire/records.h"

namespace vigil::wire {

// Deadlines of one request. Process-wide; tests shorten them.
struct WireTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);  // resolve + connect
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
  std::chrono::steady_clock::duration read = std::chrono::seconds(30);  // each read step of a response
};
WireTimeouts& Timeouts();

// The identity sent as "host", "uuid" and "instance_id": Host alone for the
// extended products ("dpu_nox", "dpu_lum", "lum"), else ProductPrefx + Host.
std::string InstanceKey();

// Opens `sock` to "host:port", IPv4 only.
core::Task<core::Error> Dial(std::string endpoint, boost::asio::ip::tcp::socket& sock);

// Serialises the body and writes one frame; failures are logged.
core::Task<void> SendBody(boost::asio::ip::tcp::socket& conn, const core::Result<std::string>& body);
template <class R>
core::Task<void> send(boost::asio::ip::tcp::socket& conn, const R& record) {
  co_await SendBody(conn, Marshal(record));
}

// Reads one response frame. A peer that closes inside the 13-byte prefix, or
// sends a wrong header, yields an empty response and no error.
core::Task<core::Result<ConfigDataResponse>> ReadResponse(boost::asio::ip::tcp::socket& conn);

// Hooks applied by PushEvent to events of one name (GPU enrichment).
using PushEventHook = std::function<core::Result<SysEvent>(const SysEvent&)>;
void SetBeforePushEventHook(const std::string& event_name, PushEventHook hook);
std::optional<PushEventHook> BeforePushEventHook(const std::string& event_name);

// Sends one event request ("event data" or "event debug data") to the push
// endpoint; the error is that of opening the connection.
core::Task<core::Error> PushEvent(std::vector<SysEvent> events, std::string request);

core::Task<core::Result<ConfigDataResponse>> GetConfig(std::string identity, double version);

core::Task<core::Result<ConfigDataResponse>> Report(std::string identity, std::string ip_route, double version,
                                                    double uptime, Uname uname);

}  // namespace vigil::wire
