#pragma once
// The request loop of an intercepted tunnel, one for the TLS and the
// plain-HTTP interception: each request head is read with a fresh parser
// within the client's limits, the request runs through the forwarding
// pipeline, and the entry writes the answer its own way. Entry is what the
// two differ in:
//
//   struct Entry {
//     std::string RemoteAddr() const;               // the request's remote_addr
//     void ReadFailed(std::string_view why) const;  // logs a request that could not be read
//     Status Prepare(Request& request);             // completes a parsed request (its URL)
//     awaitable<void> Refuse(std::string_view status);  // the tunnel's last answer
//     transport::RoundTripper* Upstream();          // the round trip's target, or none for Tr
//     // false: the tunnel ends; keep_alive: the client asked to keep the connection
//     awaitable<bool> Answer(ProxyCtx&, Forwarded&, bool head_request, bool keep_alive);
//     bool Ready();                                 // the tunnel can carry the next request
//   };

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ostrel/deadline/deadline.h"
#include "ostrel/http/framing.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"
#include "ostrel/http/requestparser.h"
#include "ostrel/pipeline/server.h"
#include "ostrel/pipeline/upgrade.h"
#include "ostrel/tunnel/interception.h"

namespace sealpost::ostrel {

// Detaches the body (when there is one by then) as its exchange ends: a
// handler that kept it cannot read the next message's bytes through it.
template <typename BodyT>
struct DetachOnExit {
  std::shared_ptr<BodyT>& body;
  ~DetachOnExit() {
    if (body) body->Detach();
  }
};

// True when the next read from the stream would meet its end: a byte is
// looked ahead (kept in buffer) without being consumed. A TLS peer that goes
// away without close_notify counts as an end too. Any other failure, or a
// byte being there, gives false.
template <typename Stream>
boost::asio::awaitable<bool> AtEndOfStream(Stream& stream, boost::beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return false;
  // As much as a TLS record holds: the request behind the byte usually comes
  // with it, in the same read.
  auto [error, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  buffer.commit(n);
  co_return n == 0 && IsEndOfStream(error);
}

// Serves the tunnel's requests until the client ends it or something fails.
// deadline limits the client's waits (its expiry stops the tunnel's reads);
// the first head's limit runs already, from the tunnel's start.
template <typename Stream, typename Entry>
boost::asio::awaitable<void> ServeTunnelRequests(ProxyHttpServer& server, Stream& stream, Deadline& deadline,
                                                 const ProxyCtx& tunnel, Entry& entry) {
  using Body = ParserBody<Stream, true, RequestParser>;
  boost::beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // Between requests the client may think as long as the idle limit
    // allows, then the head's own limit runs from its first byte.
    if (!first) deadline.Set(server.IdleTimeout);
    if (co_await AtEndOfStream(stream, buffer)) {
      tunnel.Logf("Exiting on EOF");
      co_return;
    }
    if (!first) deadline.Set(server.ReadHeaderTimeout);
    auto request = std::make_shared<Request>();
    RequestParser parser(*request);
    // The look-ahead usually brought the whole head.
    boost::system::error_code ec;
    if (!ParseBufferedHeader(buffer, parser, ec)) {
      auto [read_ec, n] = co_await ReadHeader(stream, buffer, parser);
      ec = read_ec;
    }
    deadline.Clear();
    if (ec) {
      if (!IsEndOfStream(ec)) entry.ReadFailed(ec.message());
      if (deadline.Expired()) {
        co_await entry.Refuse("408 Request Timeout");
      } else if (readheader::IsMalformed(ec)) {
        co_await entry.Refuse(RefusalStatus(ec));
      }
      co_return;
    }
    request->remote_addr = entry.RemoteAddr();
    Status made = parser.Finish();
    if (made) made = entry.Prepare(*request);
    if (!made) {
      entry.ReadFailed(made.error().message());
      co_await entry.Refuse("400 Bad Request");
      co_return;
    }
    std::shared_ptr<Body> body;
    if (!parser.is_done()) {
      const bool expect_continue = request->proto_minor >= 1 && parser.ExpectsContinue();
      body = std::make_shared<Body>(stream, buffer, parser, expect_continue);
      body->LimitPauses(&deadline, server.IdleTimeout);
      request->body = body;
    }
    DetachOnExit detach{body};
    // An HTTP/1.1 client that says "Connection: close", or an HTTP/1.0 one
    // that does not say "keep-alive", sends nothing more.
    const bool keep_alive = parser.keep_alive();
    const bool last = !keep_alive;
    const bool head_request = request->method == "HEAD";

    ProxyCtx ctx = tunnel.ForRequest(std::move(request));
    Forwarded forwarded = co_await server.Forward(ctx, ctx.Req, entry.Upstream(), FailedRoundTrip::kHandBack);
    if (forwarded.switched) {
      // The tunnel carries the switched protocol from here on, to its end.
      std::string ahead(static_cast<const char*>(buffer.data().data()), buffer.size());
      buffer = boost::beast::flat_buffer();
      if (auto written = co_await WriteSwitchingHead(stream, SwitchingHead(forwarded.response->header)); !written) {
        ctx.Warnf("Cannot write the switching answer to the client: {}", written.error().message());
        co_return;
      }
      forwarded.response.reset();
      const RelayEnd end = co_await RelaySwitched(stream, std::move(ahead), std::move(forwarded.switched),
                                                  server.TunnelIdleTimeout, server.Upgrades);
      if (end.failure) ctx.Logf("Switched connection ended: {}", end.failure->message());
      co_return;
    }
    if (!co_await entry.Answer(ctx, forwarded, head_request, keep_alive)) co_return;
    if (forwarded.close || last) co_return;
    // Whatever of the request body nobody read stands where the next request is.
    if (body && !co_await DrainBody(*body, kMaxDrainBytes, &deadline)) co_return;
    if (!entry.Ready()) co_return;
  }
}

}  // namespace sealpost::ostrel
