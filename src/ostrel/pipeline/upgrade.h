#pragma once
// Protocol upgrades (a WebSocket's "Upgrade: websocket"): which requests may
// switch protocols, and the connection after the upstream's 101. The
// request is checked and forwarded like any other; only once the upstream
// answered 101 does the client's connection become a relay of raw bytes,
// which nothing reads as HTTP any more. So an upgrade that would carry
// further requests past the hooks (h2c) is never forwarded as one.
//
//   std::string upgrade = AllowedUpgrade(*request, server.AllowedUpgrades);
//   ... forwarded, the upstream answered 101 ...
//   co_await WriteSwitchingHead(client, SwitchingHead(response->header));
//   RelayEnd end = co_await RelaySwitched(client, ahead, std::move(upstream), idle, counts);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ostrel/http/message.h"
#include "ostrel/stream/bytestream.h"
#include "ostrel/stream/relay.h"

namespace sealpost::ostrel {

// What became of the requests that asked to switch protocols; the metrics
// read them.
struct UpgradeCounts {
  std::atomic<std::int64_t> accepted{0};  // the upstream switched (101)
  std::atomic<std::int64_t> refused{0};   // served as plain HTTP instead
  std::atomic<std::int64_t> open{0};      // switched connections open now
};

// Whether the request asks to switch protocols: an Upgrade field and
// "upgrade" among its Connection tokens.
bool AsksForUpgrade(const Request& request);

// The request's Upgrade value when it may be forwarded as an upgrade: it
// asks for one (above) as HTTP/1.1 without a body, and every protocol it
// names is one of allowed (compared case-insensitively, a version after
// "/" allowed with its name). Empty otherwise: the request is then served
// as plain HTTP, its Upgrade and Connection fields removed.
std::string AllowedUpgrade(const Request& request, const std::vector<std::string>& allowed);

// Whether a 101's Upgrade names a protocol the request offered.
bool SwitchedAsAsked(const Response& response, std::string_view asked);

// Leaves a 101's own connection fields out and puts back the two that say
// which protocol the connection switches to.
void KeepSwitchingFields(Header& header, std::string_view protocol);

// The upstream's connection after its 101 as a stream, the bytes it sent
// past the 101's head first; none when the response holds none (it came
// from a round tripper that keeps its connections, or was taken already).
ByteStreamPtr SwitchedStream(Response& response);

// The 101 head written to the client, its fields as they are.
std::string SwitchingHead(const Header& header);

// Writes the 101 head to the client.
template <typename Client>
boost::asio::awaitable<Status> WriteSwitchingHead(Client& client, const std::string& head) {
  auto [ec, n] = co_await boost::asio::async_write(client, boost::asio::buffer(head),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Failf("write: {}", ec.message());
  co_return Status();
}

// Relays between the client (its bytes read past the request head first)
// and the upstream that switched until both directions end, counted as
// open meanwhile.
template <typename Client>
boost::asio::awaitable<RelayEnd> RelaySwitched(Client& client, std::string client_ahead, ByteStreamPtr upstream,
                                               std::chrono::nanoseconds idle, std::shared_ptr<UpgradeCounts> counts) {
  struct Open {
    std::atomic<std::int64_t>& open;
    explicit Open(std::atomic<std::int64_t>& count) : open(count) { open.fetch_add(1, std::memory_order_relaxed); }
    ~Open() { open.fetch_sub(1, std::memory_order_relaxed); }
  } counted{counts->open};
  const std::string upstream_ahead = upstream->TakeBuffered();
  co_return co_await Relay(client, client_ahead, *upstream, upstream_ahead, idle);
}

}  // namespace sealpost::ostrel
