#pragma once
// ResponseWriter: where the pipeline writes an answer. Each wire protocol an
// entry speaks brings its own (HTTP/1: ostrel/listener/http1responsewriter.h);
// the pipeline knows only this interface, so a second protocol plugs in
// below it without the pipeline changing.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/http/message.h"
#include "ostrel/pipeline/upgrade.h"
#include "ostrel/stream/bytestream.h"

namespace sealpost::ostrel {

// Where a response goes: the client connection of one request. Headers are
// collected in header(), WriteHeader fixes the status, Write streams the
// body; the server frames the body itself (Content-Length when the header
// holds a valid one, else chunked for HTTP/1.1 clients, else until close).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Header& header() = 0;
  // The status line is sent with the first body bytes or when the handler
  // returns. Later calls do nothing.
  virtual void WriteHeader(int status_code) = 0;
  // Writes body bytes (WriteHeader(200) first when not called yet).
  virtual boost::asio::awaitable<Status> Write(std::span<const char> data) = 0;
  // Sends what Write has held back so far (a short body waits, so that it
  // can go out whole with its length): the next piece is not here yet.
  virtual boost::asio::awaitable<Status> Flush() = 0;

  // Trailer fields to send after the body, for a protocol that carries
  // them (HTTP/2); HTTP/1 answers go without, as before.
  virtual void AddTrailers(const Header& /*trailers*/) {}

  // The body could not be read to its end: what was written goes out, but
  // the answer is not completed (no last chunk) and the connection closes,
  // so the client cannot take a cut body for a whole one.
  virtual void Abandon() = 0;

  // Takes the client connection over, with what the server had read past
  // the request head. Afterwards the server neither reads, writes nor
  // closes it, and a graceful stop no longer waits for it.
  virtual Result<ClientConnPtr> Hijack() = 0;

  // The upstream switched protocols: writes the 101 with the fields in
  // header() as they are, then hands the client's connection (with its
  // bytes read past the request head) and upstream to a relay of their own,
  // which carries both ways until both directions end, or until neither
  // side sent anything for idle (zero: no limit). The connection stays the
  // server's meanwhile: a graceful stop waits for it and closes it when its
  // time is up. Returns once the relay has started.
  virtual boost::asio::awaitable<Status> SwitchProtocols(ByteStreamPtr upstream, std::chrono::nanoseconds idle,
                                                         std::shared_ptr<UpgradeCounts> counts) = 0;
};

// A plain HTTP handler (the fallback for requests outside the server's mode).
using HttpHandler = std::function<boost::asio::awaitable<void>(ResponseWriter&, RequestPtr)>;

// What a response writer's Write does with body bytes its answer may not
// carry: none when it may carry them; a HEAD answer's are dropped (success);
// any other's (1xx, 204, 304) are the error.
std::optional<Status> RefuseBody(int status, bool head_request);

// Answers like a plain-text error page: the text and a line end, content
// type "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
boost::asio::awaitable<void> WriteTextError(ResponseWriter& w, std::string_view text, int status_code);

// A handler that answers every request 500 with text, as WriteTextError does.
HttpHandler RefusalHandler(std::string text);

}  // namespace sealpost::ostrel
