#pragma once
// The agent's side of the protocol: one IPv4 TCP connection per request,
// opened, used and closed within the call. Every step has a deadline, so a
// silent or slow server never holds a task for ever.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scheduler.h"
#include "wire/records.h"

namespace vigil::wire {

// Deadlines of one request; callers other than the agent's (tests) shorten
// them.
struct WireTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);  // resolve + connect
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
  std::chrono::steady_clock::duration read = std::chrono::seconds(30);  // each read step of a response
};

// The identity sent as "host", "uuid" and "instance_id": Host alone for the
// extended products ("dpu_nox", "dpu_lum", "lum"), else ProductPrefx + Host.
std::string InstanceKey();

// Opens `sock` to "host:port", IPv4 only.
core::Task<core::Error> Dial(std::string endpoint, boost::asio::ip::tcp::socket& sock, WireTimeouts t = {});

// How a frame went: written whole, refused (the record cannot be encoded:
// no retry can help), or failed (not written whole).
enum class Sent { kOk, kRefused, kFailed };

// Serialises the body and writes one frame; failures are logged.
core::Task<Sent> SendBody(boost::asio::ip::tcp::socket& conn, const core::Result<std::string>& body,
                          WireTimeouts t = {});
template <class R>
core::Task<Sent> send(boost::asio::ip::tcp::socket& conn, const R& record, WireTimeouts t = {}) {
  co_return co_await SendBody(conn, Marshal(record), t);
}

// Reads one response frame. A peer that closes inside the 13-byte prefix, or
// sends a wrong header, yields an empty response and no error.
core::Task<core::Result<ConfigDataResponse>> ReadResponse(boost::asio::ip::tcp::socket& conn, WireTimeouts t = {});

// One event request ("event data" or "event debug data") as it goes out;
// the events come stamped and enriched by the event pipeline.
RequestEvent EventRequest(std::vector<SysEvent> events, std::string request);

core::Task<core::Result<ConfigDataResponse>> GetConfig(std::string identity, double version, WireTimeouts t = {});

core::Task<core::Result<ConfigDataResponse>> Report(std::string identity, std::string ip_route, double version,
                                                    double uptime, Uname uname, WireTimeouts t = {});

}  // namespace vigil::wire
