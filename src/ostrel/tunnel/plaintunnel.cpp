// The plain-HTTP interception loop: each request read from the client goes
// through the forwarding pipeline, whose round trip is the client
// transport's exchange on the tunnel's own target connection, and the
// answer is written back as it came.

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/deadline/deadline.h"
#include "ostrel/http/body.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"
#include "ostrel/http/requesthead.h"
#include "ostrel/http/requestparser.h"
#include "ostrel/pipeline/server.h"
#include "ostrel/transport/upstreamconnection.h"
#include "ostrel/transport/exchange.h"
#include "ostrel/tunnel/interception.h"
#include "ostrel/tunnel/rawanswer.h"
#include "ostrel/tunnel/requestloop.h"
#include "ostrel/tunnel/tunnelorigin.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The tunnel's target as the round tripper of the tunnel's requests: each
// request goes through the client transport's exchange on the one
// connection, within the server's limits. The connection comes back once an
// answer's body was read whole and the target keeps it open; otherwise it
// can carry nothing more.
class TargetRoundTripper final : public transport::RoundTripper {
 public:
  TargetRoundTripper(ByteStreamPtr target, std::chrono::nanoseconds head_limit, std::chrono::nanoseconds pause_limit)
      : head_limit_(head_limit), pause_limit_(pause_limit), home_(std::make_shared<Home>()) {
    auto taken = std::move(*target).TakeStream();
    auto conn = std::make_unique<transport::UpstreamConnection>();
    if (taken.tls) {
      conn->tls = std::move(taken.tls);
    } else {
      conn->plain.emplace(std::move(*taken.socket));
    }
    if (!taken.unread.empty()) {
      const auto room = conn->buffer.prepare(taken.unread.size());
      std::memcpy(room.data(), taken.unread.data(), taken.unread.size());
      conn->buffer.commit(taken.unread.size());
    }
    home_->conn = std::move(conn);
  }

  asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override {
    transport::UpstreamConnectionPtr conn = std::move(home_->conn);
    if (!conn) co_return Failf("the tunnel's target cannot carry another request");
    // The client's request goes on as it came, its target and framing fields included.
    RequestHead head;
    if (auto made = RenderRequestHead(*request, {.target = RequestTarget::kAsReceived, .relayed = true}, head);
        !made) {
      co_return Fail(made.error());
    }
    auto exchanged = co_await transport::Exchange(*conn, head, request->body, true, head_limit_);
    conn->Unlimit();
    if (!exchanged.head) {
      if (conn->TimedOut()) co_return Fail(transport::ErrUpstreamTimeout());
      co_return Fail(exchanged.head.error());
    }
    co_return transport::TakeResponse(request, home_, std::move(conn), exchanged.reusable, head.head_method,
                                      pause_limit_);
  }

  // The connection came back from the last answer: it can carry the next exchange.
  bool Ready() const { return home_->conn != nullptr; }

 private:
  // Keeps the tunnel's one connection between exchanges.
  struct Home final : transport::ConnectionHome {
    void Put(transport::UpstreamConnectionPtr back) override { conn = std::move(back); }
    transport::UpstreamConnectionPtr conn;
  };

  const std::chrono::nanoseconds head_limit_;
  const std::chrono::nanoseconds pause_limit_;
  const std::shared_ptr<Home> home_;
};

// What the plain-HTTP interception does its own way in the tunnels' request
// loop: the round trip on the tunnel's target, and the answers written as
// they came.
class PlainEntry {
 public:
  PlainEntry(ByteStream& client, TargetRoundTripper& target, const ProxyCtx& tunnel, std::string_view host)
      : client_(client), target_(target), tunnel_(tunnel), origin_("http", host) {}

  std::string RemoteAddr() const { return client_.RemoteAddr(); }
  void ReadFailed(std::string_view why) const { tunnel_.Warnf("cannot read request of MITM HTTP client: {}", why); }
  // Each request is addressed to the tunnel's target, as the hooks see it.
  Status Prepare(Request& request) { return origin_.Rebuild(request); }
  asio::awaitable<void> Refuse(std::string_view status) {
    (void)co_await client_.Write(RefusalAnswer(status));
  }
  transport::RoundTripper* Upstream() { return &target_; }

  asio::awaitable<bool> Answer(ProxyCtx& ctx, Forwarded& forwarded, bool head_request, bool) {
    if (forwarded.error && !forwarded.response) {
      if (forwarded.close) {
        ctx.Warnf("cannot read request body of MITM HTTP client: {}", forwarded.error->message());
        (void)co_await client_.Write(RefusalAnswer("400 Bad Request"));
      } else {
        co_await WriteBadGateway(client_, ctx);
      }
      co_return false;
    }
    // A timeout is answered with 504; the target is shut by then, so the
    // answer is the tunnel's last.
    if (forwarded.error) ctx.Warnf("cannot read response of MITM HTTP target: {}", forwarded.error->message());
    // An HTTP/1.0 client cannot read chunks: a body of unknown length ends
    // with the tunnel.
    const bool http10 = ctx.Req->proto_major == 1 && ctx.Req->proto_minor == 0;
    const bool until_close = http10 && LengthUnknown(*forwarded.response, head_request);
    if (auto written = co_await WriteRawResponse(client_, *forwarded.response, head_request, until_close);
        !written) {
      ctx.Warnf("cannot write response to MITM HTTP client: {}", written.error().message());
      co_await WriteBadGateway(client_, ctx);
      co_return false;
    }
    co_return !forwarded.error && !until_close;
  }
  bool Ready() const { return target_.Ready(); }

 private:
  ByteStream& client_;
  TargetRoundTripper& target_;
  const ProxyCtx& tunnel_;
  TunnelOrigin origin_;
};

asio::awaitable<void> plainLoop(ProxyHttpServer& server, ByteStream& client, TargetRoundTripper& target,
                                const ProxyCtx& tunnel, std::string_view host) {
  // As on the listener: a limit that runs out shuts the client's receiving
  // side, so the read under way ends while an answer can still be written.
  Deadline deadline(client.get_executor(), [&client] {
    error_code ignored;
    client.socket().shutdown(ByteStream::Socket::shutdown_receive, ignored);
  });
  // The first head's limit starts with the tunnel.
  deadline.Set(server.ReadHeaderTimeout);
  PlainEntry entry(client, target, tunnel, host);
  co_await ServeTunnelRequests(server, client, deadline, tunnel, entry);
}

}  // namespace

asio::awaitable<void> serveInterceptedHTTP(ProxyHttpServer& server, ClientConnPtr client, ByteStreamPtr target,
                                           ProxyCtx& tunnel, std::string host) {
  {
    // The target's connection goes with the round tripper.
    TargetRoundTripper target_trip(std::move(target), server.UpstreamTimeout, server.UpstreamIdleTimeout);
    try {
      co_await plainLoop(server, *client, target_trip, tunnel, host);
    } catch (const HandlerContractError& e) {
      // As on the listener: the tunnel goes, and nothing else.
      plainlog::Printf("http: panic serving {}: {}", client->RemoteAddr(), e.what());
    }
  }
  (void)client->Close();
}

}  // namespace sealpost::ostrel
