#pragma once
// ProxyHttpServer: the proxy engine's forwarding pipeline. An HTTP listener
// (ostrel/listener/listener.h) calls ServeHTTP for every request it reads; the
// server runs the registered hooks, forwards through the round tripper and
// streams the answer back.
//
//   auto server = NewReverseProxyHttpServer();
//   server->Tr = transport;
//   server->OnRequest().DoFunc(hook);
//
// Configure before serving; afterwards the server is shared read-only by all
// request tasks (the session counter excepted).
//
// Measured on bench/engine/run (paired rounds against the plain versions):
// ServeHTTP moves the response's fields out when nobody else holds the
// response (a use_count test), reuses its 64 KiB copy buffers per thread, and
// Forward hands the round tripper's task back without a frame of its own;
// with the listener's parser room and head room kept per connection and no
// head limit armed for a head that came whole, the plain versions cost 6-22 %
// more CPU per request, the first, the third and the last alone 8 %.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/stream/bytestream.h"
#include "ostrel/pipeline/ctx.h"
#include "ostrel/pipeline/dispatch.h"
#include "ostrel/pipeline/responsewriter.h"
#include "ostrel/pipeline/upgrade.h"
#include "ostrel/http/message.h"
#include "ostrel/transport/roundtripper.h"

namespace sealpost::ostrel {

// Thrown by the server when a handler broke the engine's contract; the HTTP
// server abandons the request and drops the connection without an answer.
class HandlerContractError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The engine's own line logger: "2026/01/31 13:45:07 " + line + "\n",
// written whole (lines never interleave).
class LineLogger {
 public:
  using Sink = std::function<void(std::string_view)>;
  // Writes to standard error.
  LineLogger();
  explicit LineLogger(Sink sink);
  void Print(std::string_view line);

 private:
  std::mutex mutex_;
  Sink sink_;
};
using LineLoggerPtr = std::shared_ptr<LineLogger>;

// How Forward treats a round trip that failed. The listener answers it (the
// response handlers may answer first); a tunnel loop gets it back with no
// handler run and ends the tunnel its own way, the time limits excepted,
// which every entry answers: 504 for an upstream or TLS handshake timeout,
// 502 for a dial timeout.
enum class FailedRoundTrip { kAnswer, kHandBack };

// Opens the target side of a tunnel: a connection of the network ("tcp") to
// the address (host:port).
using TunnelDialFunc =
    std::function<boost::asio::awaitable<Result<ByteStreamPtr>>(std::string network, std::string address)>;

// What Forward hands back to the entry that writes the answer.
struct Forwarded {
  // The answer to write; its body streams. Null only when the round trip
  // failed and the entry answers that itself (see FailedRoundTrip).
  ResponsePtr response;
  // The engine's own answer to a failed round trip that no response handler
  // answered (500, 504 on an upstream or handshake timeout, 502 on a dial
  // timeout, 400 on a malformed body).
  bool failed = false;
  // Why the round trip failed, when it did.
  std::optional<sealpost::Error> error;
  // The connection cannot carry another request: the request body's framing
  // broke, so where the next request starts is unknown.
  bool close = false;
  // The upstream switched protocols (response is its 101, its fields ready
  // for the client): the entry writes the 101 and relays the client's
  // connection to this one (pipeline/upgrade.h SwitchProtocols).
  ByteStreamPtr switched;
};

// Shared ownership lets tunnels that outlive the listener keep the server.
class ProxyHttpServer : public std::enable_shared_from_this<ProxyHttpServer> {
 public:
  ProxyHttpServer();
  ProxyHttpServer(const ProxyHttpServer&) = delete;
  ProxyHttpServer& operator=(const ProxyHttpServer&) = delete;

  bool Verbose = false;
  LineLoggerPtr Logger;
  HttpHandler NonproxyHandler;
  RoundTripperPtr Tr;
  TunnelDialFunc ConnectDial;  // none: tunnels are dialled directly
  // What a CONNECT request is handed to in forward mode: the tunnels'
  // HandleConnect (ostrel/engine.h sets it). None: NonproxyHandler answers it.
  HttpHandler ConnectHandler;
  // Limits on the target of a plain intercepted tunnel, whose answers the
  // engine reads itself (Tr applies its own elsewhere): the wait for a
  // response head, and the longest pause in its body. Zero: no limit.
  std::chrono::nanoseconds UpstreamTimeout{};
  std::chrono::nanoseconds UpstreamIdleTimeout{};
  // Limits on the clients of intercepted tunnels, as the listener has them:
  // the TLS handshake and each request head, and the wait for the next
  // request, which is also the longest pause in a request body. Zero: no limit.
  std::chrono::nanoseconds ReadHeaderTimeout{};
  std::chrono::nanoseconds IdleTimeout{};
  // The protocols a request may switch to through the upstream's 101
  // (pipeline/upgrade.h); any other Upgrade is removed and the request
  // served as plain HTTP.
  std::vector<std::string> AllowedUpgrades = {"websocket"};
  // A switched connection is closed once neither side sent anything for
  // this long. Zero: no limit.
  std::chrono::nanoseconds TunnelIdleTimeout{};
  // What became of upgrade requests; shared, so that a server replacing this
  // one behind the same listener counts on.
  std::shared_ptr<UpgradeCounts> Upgrades = std::make_shared<UpgradeCounts>();

  // The request handler entry; runs concurrently for many requests.
  boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, RequestPtr request);
  // Writes a forwarded answer (kAnswer: there always is one) to w: its
  // fields, status, body and trailers; ServeHTTP's last step, and that of
  // entries that forward through Forward themselves.
  boost::asio::awaitable<void> WriteForwarded(ProxyCtx& ctx, ResponseWriter& w, Forwarded forwarded);

  // The forwarding pipeline that every entry (the listener, the TLS tunnel
  // loop, the plain-HTTP interception loop) calls for each request it has
  // read: the request handlers (awaiting one that defers), the reverse-mode
  // check, proxy-header removal, the round trip and the response handlers.
  // The round trip goes through ctx.RoundTripper when a handler set one,
  // else through upstream when given (a plain tunnel's target), else Tr.
  // Throws HandlerContractError when a handler broke the engine's contract.
  boost::asio::awaitable<Forwarded> Forward(ProxyCtx& ctx, RequestPtr request, transport::RoundTripper* upstream = nullptr,
                                            FailedRoundTrip failed = FailedRoundTrip::kAnswer);

  ReqProxyConds OnRequest(std::vector<ReqConditionPtr> conditions = {});
  ProxyConds OnResponse(std::vector<RespConditionPtr> conditions = {});

  // Draws the next session number (atomic; the first is 1).
  std::int64_t nextSession() { return sess_.fetch_add(1, std::memory_order_relaxed) + 1; }
  bool isReverseProxy() const { return isReverseProxy_; }
  void setReverseProxy(bool reverse) { isReverseProxy_ = reverse; }

  const std::vector<ReqHandlerPtr>& reqHandlers() const { return reqHandlers_; }
  const std::vector<RespHandlerPtr>& respHandlers() const { return respHandlers_; }
  const std::vector<HttpsHandlerPtr>& httpsHandlers() const { return httpsHandlers_; }
  void addReqHandler(ReqHandlerPtr handler) { reqHandlers_.push_back(std::move(handler)); }
  void addRespHandler(RespHandlerPtr handler) { respHandlers_.push_back(std::move(handler)); }
  void addHttpsHandler(HttpsHandlerPtr handler) { httpsHandlers_.push_back(std::move(handler)); }

 private:
  // Runs the request handlers: every handler receives the request passed in;
  // the pair of the last one consulted is the result. When a handler defers,
  // the result is deferred too and the handlers after it run once it answers.
  ReqResult filterRequest(const RequestPtr& request, ProxyCtx& ctx, std::size_t first = 0);
  // Runs every response handler on the previous one's result.
  ResponsePtr filterResponse(ResponsePtr response, ProxyCtx& ctx);

  std::atomic<std::int64_t> sess_{0};
  bool isReverseProxy_ = false;
  std::vector<ReqHandlerPtr> reqHandlers_;
  std::vector<RespHandlerPtr> respHandlers_;
  std::vector<HttpsHandlerPtr> httpsHandlers_;
};
using ProxyHttpServerPtr = std::shared_ptr<ProxyHttpServer>;

// Replaces the destination's headers by the source's, every value in order.
void copyHeaders(Header& destination, const Header& source);
// The same, taking the source's fields over; the source is left empty.
void copyHeaders(Header& destination, Header&& source);

}  // namespace sealpost::ostrel
