// HTTP/2 in clear text inside a plain CONNECT tunnel (what an insecure gRPC
// client behind http_proxy sends): the client's streams are served by the
// listener's HTTP/2 connection, each addressed to "http://" + the CONNECT's
// host and port, run through the pipeline (so each is signed on its own)
// and sent as a stream of one HTTP/2 connection to the target, with prior
// knowledge.

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "ostrel/deadline/deadline.h"
#include "ostrel/listener/http2connection.h"
#include "ostrel/pipeline/server.h"
#include "ostrel/transport/http2upstream.h"
#include "ostrel/tunnel/interception.h"
#include "ostrel/tunnel/tunnelorigin.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel {

namespace {

namespace asio = boost::asio;

// Every request of the tunnel goes as a stream on the one connection to its
// target.
class TargetStreams final : public transport::RoundTripper {
 public:
  TargetStreams(std::shared_ptr<transport::Http2Upstream> target, std::chrono::nanoseconds head_limit)
      : target_(std::move(target)), head_limit_(head_limit) {}
  asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override {
    if (target_->over()) co_return Failf("the tunnel's target has closed its HTTP/2 connection");
    bool retry = false;
    co_return co_await transport::RoundTripOn(target_, std::move(request), head_limit_, retry);
  }

 private:
  const std::shared_ptr<transport::Http2Upstream> target_;
  const std::chrono::nanoseconds head_limit_;
};

// What the tunnel's streams share; the streams' tasks may outlive the
// tunnel's own, so they hold it.
struct Tunnel {
  std::shared_ptr<ProxyHttpServer> server;
  std::shared_ptr<ProxyCtx> ctx;
  TunnelOrigin origin;
  TargetStreams target;
};

asio::awaitable<void> ServeStream(std::shared_ptr<Tunnel> tunnel, ResponseWriter& w, RequestPtr request) {
  if (auto rebuilt = tunnel->origin.Rebuild(*request); !rebuilt) {
    tunnel->ctx->Warnf("cannot read request of MITM HTTP/2 client: {}", rebuilt.error().message());
    co_await WriteTextError(w, "Bad Request", 400);
    co_return;
  }
  ProxyCtx ctx = tunnel->ctx->ForRequest(std::move(request));
  Forwarded forwarded = co_await tunnel->server->Forward(ctx, ctx.Req, &tunnel->target, FailedRoundTrip::kAnswer);
  co_await tunnel->server->WriteForwarded(ctx, w, std::move(forwarded));
}

}  // namespace

asio::awaitable<void> serveInterceptedHTTP2(ProxyHttpServer& server, ClientConnPtr client, ByteStreamPtr target,
                                            std::shared_ptr<ProxyCtx> tunnel, std::string host) {
  auto executor = co_await asio::this_coro::executor;
  transport::Options limits;
  limits.response_body_timeout = server.UpstreamIdleTimeout;
  limits.idle_timeout = {};
  auto upstream = std::make_shared<transport::Http2Upstream>(executor, limits);
  // The target's connection runs beside the client's, and ends with it.
  auto run_target = [](std::shared_ptr<transport::Http2Upstream> conn, ByteStreamPtr stream) -> asio::awaitable<void> {
    const std::function<void()> stop_reading = [&stream] {
      boost::system::error_code ignored;
      stream->socket().shutdown(ByteStream::Socket::shutdown_receive, ignored);
    };
    co_await conn->Run(*stream, stop_reading);
    (void)stream->Close();
  };
  asio::co_spawn(executor, run_target(upstream, std::move(target)), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      plainlog::Printf("http: panic serving an HTTP/2 tunnel's target: {}", e.what());
    }
  });

  auto shared = std::make_shared<Tunnel>(Tunnel{.server = server.shared_from_this(),
                                                .ctx = tunnel,
                                                .origin = TunnelOrigin("http", host),
                                                .target = TargetStreams(upstream, server.UpstreamTimeout)});
  // As on the listener: a limit that runs out shuts the client's receiving side.
  Deadline deadline(client->get_executor(), [&client] {
    boost::system::error_code ignored;
    client->socket().shutdown(ByteStream::Socket::shutdown_receive, ignored);
  });
  const ListenerLimits limits_on_client{.read_header_timeout = server.ReadHeaderTimeout,
                                        .idle_timeout = server.IdleTimeout,
                                        .max_connections = 0,
                                        .http2 = true};
  auto h2 = std::make_shared<listener::Http2Connection>(
      executor,
      [shared](ResponseWriter& w, RequestPtr request) { return ServeStream(shared, w, std::move(request)); },
      limits_on_client, client->RemoteAddr(), &deadline);
  const std::function<void()> stop_reading = [&client] {
    boost::system::error_code ignored;
    client->socket().shutdown(ByteStream::Socket::shutdown_receive, ignored);
  };
  co_await h2->Serve(*client, stop_reading);
  // The target goes with the client.
  upstream->session().Terminate(0);
  upstream->Wake();
  (void)client->Close();
}

}  // namespace sealpost::ostrel
