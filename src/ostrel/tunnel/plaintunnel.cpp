// The plain-HTTP interception loop: each request read from the client goes
// through the forwarding pipeline, whose round trip is the tunnel's own
// target connection (written and read here), and the answer is written back
// as it came.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "ostrel/http/body.h"
#include "ostrel/deadline/deadline.h"
#include "ostrel/tunnel/mitm.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"
#include "ostrel/http/requesthead.h"
#include "ostrel/http/requestparser.h"
#include "ostrel/pipeline/server.h"
#include "ostrel/http/token.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

ResponsePtr responseFromHead(const http::response_parser<http::buffer_body>& parser, RequestPtr request) {
  const auto& head = parser.get();
  auto response = std::make_shared<Response>();
  response->status_code = static_cast<int>(head.result_int());
  response->status = fmt::format("{} {}", response->status_code, std::string_view(head.reason()));
  response->proto_major = head.version() / 10;
  response->proto_minor = head.version() % 10;
  for (const auto& field : head) {
    if (field.name() == http::field::transfer_encoding) continue;
    response->header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (parser.chunked()) {
    response->transfer_encoding = {"chunked"};
  } else if (auto length = parser.content_length()) {
    response->content_length = static_cast<std::int64_t>(*length);
  }
  response->request = std::move(request);
  return response;
}

// A body whose every read is limited by a deadline (on the connection it
// is read from): an upstream that pauses too long fails it.
class PauseLimitedBody final : public Body {
 public:
  PauseLimitedBody(BodyPtr body, Deadline& deadline, std::chrono::nanoseconds pause)
      : body_(std::move(body)), deadline_(deadline), pause_(pause) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    deadline_.Set(pause_);
    auto n = co_await body_->Read(buffer);
    deadline_.Clear();
    if (!n && deadline_.Expired()) co_return Fail(transport::ErrUpstreamTimeout());
    co_return n;
  }
  Status Close() override { return body_->Close(); }
  bool Buffered() const override { return body_->Buffered(); }
  bool Malformed() const override { return body_->Malformed(); }

 private:
  BodyPtr body_;
  Deadline& deadline_;
  const std::chrono::nanoseconds pause_;
};

asio::awaitable<Status> writeRequest(Conn& conn, Request& request) {
  // The client's request goes on as it came, its target and framing fields included.
  RequestHead head;
  if (auto made = RenderRequestHead(request, {.target = RequestTarget::kAsReceived, .relayed = true}, head); !made) {
    co_return made;
  }
  if (auto sent = co_await conn.Write(head.text); !sent) co_return sent;
  if (!request.body) co_return Status();
  co_return co_await writeBody(conn, *request.body, head.chunked);
}

using TargetBody = ParserBody<Conn, false>;

// The tunnel's target as the round tripper of the tunnel's requests: writes
// each request and reads its answer on the one connection, within the
// server's limits. After a failure the connection can carry nothing more.
class TargetRoundTripper final : public transport::RoundTripper {
 public:
  TargetRoundTripper(Conn& target, std::chrono::nanoseconds head_limit, std::chrono::nanoseconds pause_limit)
      : target_(target),
        head_limit_(head_limit),
        pause_limit_(pause_limit),
        // Shutting the target's socket ends a wait for it that ran out of time.
        deadline_(target.get_executor(), [&target] {
          error_code ignored;
          target.socket().shutdown(Conn::Socket::shutdown_both, ignored);
        }) {}
  ~TargetRoundTripper() override {
    if (body_) body_->Detach();
  }

  asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override {
    if (body_) body_->Detach();
    body_.reset();
    if (auto sent = co_await writeRequest(target_, *request); !sent) {
      usable_ = false;
      co_return Fail(sent.error());
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(boost::none);
    if (request->method == "HEAD") parser_->skip(true);
    deadline_.Set(head_limit_);
    auto [ec, n] = co_await ReadHeader(target_, buffer_, *parser_);
    deadline_.Clear();
    if (ec) {
      // The target is shut by now, or its answer cannot be read.
      usable_ = false;
      if (deadline_.Expired()) co_return Fail(transport::ErrUpstreamTimeout());
      co_return Failf("read response: {}", ec.message());
    }
    auto response = responseFromHead(*parser_, std::move(request));
    if (!parser_->is_done()) {
      body_ = std::make_shared<TargetBody>(target_, buffer_, *parser_, false);
      response->body = pause_limit_ > std::chrono::nanoseconds::zero()
                           ? std::make_shared<PauseLimitedBody>(body_, deadline_, pause_limit_)
                           : BodyPtr(body_);
    }
    co_return response;
  }

  // The connection can carry the next exchange once the last answer's body
  // is read to its end (what nobody read of it is read here, up to a limit).
  asio::awaitable<bool> Ready() {
    bool ready = usable_;
    if (ready && body_) ready = co_await DrainBody(*body_, kMaxDrainBytes);
    co_return ready;
  }

 private:
  Conn& target_;
  const std::chrono::nanoseconds head_limit_;
  const std::chrono::nanoseconds pause_limit_;
  Deadline deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::shared_ptr<TargetBody> body_;
  bool usable_ = true;
};

using ClientBody = ParserBody<Conn, true, RequestParser>;

asio::awaitable<void> plainLoop(ProxyHttpServer& server, Conn& client, TargetRoundTripper& target,
                                const ProxyCtx& tunnel) {
  beast::flat_buffer client_buffer;
  // As on the listener: a limit that runs out shuts the client's receiving
  // side, so the read under way ends while an answer can still be written.
  Deadline deadline(client.get_executor(), [&client] {
    error_code ignored;
    client.socket().shutdown(Conn::Socket::shutdown_receive, ignored);
  });
  // The first head's limit starts with the tunnel.
  deadline.Set(server.ReadHeaderTimeout);
  for (bool first = true;; first = false) {
    if (!first) {
      // Between requests the client may think as long as the idle limit
      // allows, then the head's own limit runs from its first byte.
      deadline.Set(server.IdleTimeout);
      if (co_await isEof(client, client_buffer)) co_return;
      deadline.Set(server.ReadHeaderTimeout);
    }
    auto request = std::make_shared<Request>();
    RequestParser parser(*request);
    auto [ec, n] = co_await ReadHeader(client, client_buffer, parser);
    deadline.Clear();
    if (ec) {
      if (!IsEndOfStream(ec)) tunnel.Warnf("cannot read request of MITM HTTP client: {}", ec.message());
      if (deadline.Expired()) {
        (void)co_await client.Write(RefusalAnswer("408 Request Timeout"));
      } else if (readheader::IsMalformed(ec)) {
        (void)co_await client.Write(RefusalAnswer(RefusalStatus(ec)));
      }
      co_return;
    }
    request->remote_addr = client.RemoteAddr();
    if (auto made = parser.Finish(); !made) {
      tunnel.Warnf("cannot read request of MITM HTTP client: {}", made.error().message());
      (void)co_await client.Write(RefusalAnswer("400 Bad Request"));
      co_return;
    }
    std::shared_ptr<ClientBody> body;
    if (!parser.is_done()) {
      const bool expect_continue = request->proto_minor >= 1 && parser.ExpectsContinue();
      body = std::make_shared<ClientBody>(client, client_buffer, parser, expect_continue);
      body->LimitPauses(&deadline, server.IdleTimeout);
      request->body = body;
    }
    DetachOnExit detach{body};
    // An HTTP/1.1 client that says "Connection: close" sends nothing more.
    const bool last = request->proto_minor >= 1 && !parser.keep_alive();
    const bool head_request = request->method == "HEAD";

    ProxyCtx ctx = tunnel.ForRequest(std::move(request));
    Forwarded forwarded = co_await server.Forward(ctx, ctx.Req, &target, FailedRoundTrip::kHandBack);
    if (forwarded.error && !forwarded.response) {
      if (forwarded.close) {
        ctx.Warnf("cannot read request body of MITM HTTP client: {}", forwarded.error->message());
        (void)co_await client.Write(RefusalAnswer("400 Bad Request"));
      } else {
        co_await httpError(client, ctx, *forwarded.error);
      }
      co_return;
    }
    // A timeout is answered with 504; the target is shut by then, so the
    // answer is the tunnel's last.
    if (forwarded.error) ctx.Warnf("cannot read response of MITM HTTP target: {}", forwarded.error->message());
    if (auto written = co_await writeResponse(client, *forwarded.response, head_request); !written) {
      co_await httpError(client, ctx, written.error());
      co_return;
    }
    if (forwarded.close || forwarded.error || last) co_return;
    if (body && !co_await DrainBody(*body, kMaxDrainBytes, &deadline)) co_return;
    if (!co_await target.Ready()) co_return;
  }
}

}  // namespace

asio::awaitable<void> serveInterceptedHTTP(ProxyHttpServer& server, ClientConnPtr client, ConnPtr target,
                                           ProxyCtx& tunnel) {
  {
    TargetRoundTripper target_trip(*target, server.UpstreamTimeout, server.UpstreamIdleTimeout);
    try {
      co_await plainLoop(server, *client, target_trip, tunnel);
    } catch (const HandlerContractError& e) {
      // As on the listener: the tunnel goes, and nothing else.
      plainlog::Printf("http: panic serving {}: {}", client->RemoteAddr(), e.what());
    }
  }
  (void)client->Close();
  (void)target->Close();
}

}  // namespace sealpost::ostrel
