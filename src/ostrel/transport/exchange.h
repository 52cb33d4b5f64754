#pragma once
// One exchange on one upstream connection: the request head with its body
// streamed after it, the response head read (informational answers skipped),
// and the response body that streams from the connection and hands it back
// to the pool once read whole. The retry on a fresh connection and the
// choice of connection are the transport's (transport.cpp).

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/http/message.h"
#include "ostrel/http/requesthead.h"
#include "ostrel/transport/upstreamconnection.h"

namespace sealpost::ostrel::transport {

// What an exchange left behind, also when it failed.
struct Exchanged {
  // The connection's parser, or the failure; every exchange sets it (an
  // error made here would cost every request an allocation).
  Result<ResponseParser*> head = nullptr;
  bool reusable = false;
  // Nothing was read from the upstream and no request body byte consumed:
  // the request may go again on another connection.
  bool replayable = false;
  // Some byte of an answer came from the upstream.
  bool received = false;
  // A piece of the request body, or its end, went toward the upstream: the
  // request may have reached it whole.
  bool body_started = false;
};

// Sends the head with the first piece of the body (in one write) and reads
// the response head; head_timeout limits the wait for it once the request
// is out.
boost::asio::awaitable<Exchanged> Exchange(UpstreamConnection& conn, const RequestHead& out, const BodyPtr& body,
                                           bool keep_alive, std::chrono::nanoseconds head_timeout);

// The exchange of a request with "Expect: 100-continue": the head is sent,
// and the body follows once the upstream says "100 Continue" or wait runs
// out; a final answer before that means the body is not sent at all. Must
// run on a strand, since the head reader and the body writer share the
// stream.
boost::asio::awaitable<Exchanged> ExchangeExpectingContinue(UpstreamConnection& conn, const RequestHead& out,
                                                            const BodyPtr& body, bool keep_alive,
                                                            std::chrono::nanoseconds wait,
                                                            std::chrono::nanoseconds head_timeout);

// The response of a finished exchange: the head moves from the parser, and
// the body reads on through it from conn (pause: the longest wait for the
// next piece, zero for none). The connection goes back to home once the body
// was read whole, when reusable.
ResponsePtr TakeResponse(const RequestPtr& request, std::shared_ptr<ConnectionHome> home, UpstreamConnectionPtr conn,
                         bool reusable, bool head_request, std::chrono::nanoseconds pause);

// The upstream connection of a 101 answer that TakeResponse made, handed
// over once: what the upstream sends next is the protocol it switched to,
// starting with the bytes left in the connection's buffer. None for any
// other response, or once taken.
UpstreamConnectionPtr TakeSwitchedConnection(Response& response);

}  // namespace sealpost::ostrel::transport
