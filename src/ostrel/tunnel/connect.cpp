// CONNECT handling: take-over of the client connection, the decision of the
// CONNECT handlers and its execution (relay, reject, TLS or plain-HTTP
// interception, hijack). The target side is dialled in tunneldial.cpp.

#include "ostrel/tunnel/connect.h"

#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/logger.h"
#include "ostrel/tunnel/firstbytes.h"
#include "ostrel/tunnel/interception.h"
#include "ostrel/tunnel/rawanswer.h"
#include "ostrel/ownlisteners/ownlisteners.h"
#include "ostrel/stream/relay.h"
#include "url/url.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kEstablished = "HTTP/1.0 200 OK\r\n\r\n";

const std::regex& hasPort() {
  static const std::regex pattern(":\\d+$");
  return pattern;
}

// Whether a CONNECT target names a host and a TCP port: "host:port" or
// "[v6]:port", the port decimal and from 1 to 65535. A tunnel to a guessed
// port is a tunnel the client did not ask for.
bool isHostAndPort(std::string_view authority) {
  const auto split = url::SplitHostPort(authority);
  if (!split || split->host.empty() || split->port.empty() || split->port.size() > 5) return false;
  unsigned value = 0;
  for (char c : split->port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Whether a CONNECT target (host:port, checked already) names one of this
// process's own plain listeners. Only a target on a port one of them listens on
// is resolved, so other tunnels cost no lookup here.
asio::awaitable<bool> targetsOwnListener(std::string_view authority) {
  const url::HostPort split = *url::SplitHostPort(authority);
  unsigned port = 0;
  for (char c : split.port) port = port * 10 + static_cast<unsigned>(c - '0');
  if (!OwnListenerPort(static_cast<std::uint16_t>(port))) co_return false;
  const std::string host(split.host);
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                       asio::ip::resolver_base::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  // A name that does not resolve is the dial's to report.
  if (ec) co_return false;
  for (const auto& entry : results) {
    if (IsOwnListener(entry.endpoint().address(), static_cast<std::uint16_t>(port))) co_return true;
  }
  co_return false;
}

// The decision in the form the engine logs it: &{action hijack tls-function}.
std::string describe(const ConnectAction& action) {
  return fmt::format("&{{{} {} {}}}", static_cast<int>(action.Action), action.Hijack ? "<func>" : "<nil>",
                     action.TLSConfig ? "<func>" : "<nil>");
}

// The completion of a tunnel task: it keeps the server alive while the task
// runs (tunnels outlive the listener's stop), and logs an exception that
// escaped the task, which ends that tunnel only.
auto tunnelDone(std::shared_ptr<ProxyHttpServer> keep) {
  return [keep = std::move(keep)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::Errorf("CONNECT tunnel task failed: {}", e.what());
    }
  };
}

// A relayed tunnel: both directions until both end, with no time limit.
asio::awaitable<void> relayTunnel(std::shared_ptr<ProxyCtx> ctx, ByteStreamPtr client, ByteStreamPtr target) {
  const std::string client_ahead = client->TakeBuffered();
  const std::string target_ahead = target->TakeBuffered();
  const RelayEnd end = co_await Relay(*client, client_ahead, *target, target_ahead, std::chrono::nanoseconds::zero());
  if (end.failure) ctx->Warnf("Error copying to client: {}", end.failure->message());
}

// Plain-HTTP interception of an accepted tunnel: its target is dialled and
// every request read from the client goes through the pipeline to it.
// request_waits: the client's first request has come already, so a failed
// dial is its answer (502).
asio::awaitable<void> interceptHTTP(ProxyHttpServer& server, ClientConnPtr client, ProxyCtx& ctx, std::string host,
                                    bool request_waits) {
  auto target = co_await DialTunnelTarget(server, "tcp", host);
  if (!target) {
    ctx.Warnf("Error dialing to {}: {}", host, target.error().message());
    if (request_waits) {
      co_await WriteBadGateway(*client, ctx);
    } else {
      (void)client->Close();
    }
    co_return;
  }
  co_await serveInterceptedHTTP(server, std::move(client), std::move(*target), ctx, std::move(host));
}

}  // namespace

std::shared_ptr<asio::ssl::context> defaultTLSConfig() {
  return std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
}

asio::awaitable<Result<ByteStreamPtr>> DialTunnelTarget(ProxyHttpServer& server, std::string network,
                                                  std::string address) {
  if (server.ConnectDial) co_return co_await server.ConnectDial(std::move(network), std::move(address));
  co_return co_await dial(server, std::move(network), std::move(address));
}

// GCC 12 takes this coroutine's frame, allocated and freed by asio's own
// awaitable_frame_base operator new and delete, for a mismatched pair (GCC
// bug 109224, fixed in GCC 13): a false positive, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> HandleConnect(ProxyHttpServer& server, ResponseWriter& w, RequestPtr r) {
  if (!isHostAndPort(r->url.host.empty() ? r->host : r->url.host)) {
    // Whatever the client sends next was meant for the tunnel, not as a request.
    w.header().Set("Connection", "close");
    co_await WriteTextError(w, "Bad Request: a CONNECT target is a host and a port from 1 to 65535", 400);
    co_return;
  }
  if (co_await targetsOwnListener(r->url.host.empty() ? r->host : r->url.host)) {
    // The tunnel would lead back into this process, which would read the
    // tunnel's TLS as a request head, holding a connection at each end until
    // a time limit ended them.
    w.header().Set("Connection", "close");
    co_await WriteTextError(w, "Bad Gateway: the CONNECT target is this proxy's own listener", 502);
    co_return;
  }
  auto ctx = std::make_shared<ProxyCtx>(&server, r, server.nextSession());
  auto taken = w.Hijack();
  if (!taken) throw HandlerContractError("Cannot hijack connection " + taken.error().message());
  ClientConnPtr client = std::move(*taken);

  ctx->Logf("Running {} CONNECT handlers", server.httpsHandlers().size());
  ConnectActionPtr decision = OkConnect;
  std::string host = r->url.host.empty() ? r->host : r->url.host;
  for (std::size_t i = 0; i < server.httpsHandlers().size(); ++i) {
    auto decided = server.httpsHandlers()[i]->HandleConnect(host, *ctx);
    if (!decided.action) continue;
    decision = std::move(decided.action);
    host = std::move(decided.host);
    ctx->Logf("on {}th handler: {} {}", i, describe(*decision), host);
    break;
  }

  auto executor = co_await asio::this_coro::executor;
  switch (decision->Action) {
    case TunnelAccept: {
      if (!std::regex_search(host, hasPort())) host += ":80";
      auto target = co_await DialTunnelTarget(server, "tcp", host);
      if (!target) {
        ctx->Warnf("Error dialing to {}: {}", host, target.error().message());
        co_await WriteBadGateway(*client, *ctx);
        co_return;
      }
      ctx->Logf("Accepting CONNECT to {}", host);
      (void)co_await client->Write(kEstablished);
      asio::co_spawn(executor, relayTunnel(ctx, std::move(client), std::move(*target)), tunnelDone(server.weak_from_this().lock()));
      co_return;
    }
    case TunnelReject: {
      if (ctx->Resp) {
        if (auto written = co_await WriteRawResponse(*client, *ctx->Resp, false); !written) {
          ctx->Warnf("Cannot write response that reject http CONNECT: {}", written.error().message());
        }
      }
      (void)client->Close();
      co_return;
    }
    case TunnelInterceptTLS: {
      (void)co_await client->Write(kEstablished);
      ctx->Logf("Assuming CONNECT is TLS, mitm proxying it");
      // The settings (a minted certificate) are made before the client's
      // first bytes arrive, as for every TLS tunnel: its handshake finds them ready.
      std::shared_ptr<asio::ssl::context> settings;
      if (decision->TLSConfig) {
        auto made = co_await decision->TLSConfig(host, *ctx);
        if (!made) {
          ctx->Warnf("Cannot make the TLS settings for {}: {}", host, made.error().message());
          co_await WriteBadGateway(*client, *ctx);
          co_return;
        }
        settings = std::move(*made);
      } else {
        settings = defaultTLSConfig();
      }
      // The client's first bytes tell what the tunnel carries; only what can
      // be intercepted goes on, since a relayed tunnel would pass unsigned.
      switch (co_await ReadTunnelProtocol(*client, server.ReadHeaderTimeout)) {
        case TunnelProtocol::kTls:
          break;
        case TunnelProtocol::kHttp1:
          ctx->Logf("CONNECT to {} carries plain HTTP, mitm proxying it", host);
          co_await interceptHTTP(server, std::move(client), *ctx, std::move(host), true);
          co_return;
        case TunnelProtocol::kHttp2: {
          ctx->Logf("CONNECT to {} carries HTTP/2 in clear text, mitm proxying it", host);
          auto target = co_await DialTunnelTarget(server, "tcp", host);
          if (!target) {
            ctx->Warnf("Error dialing to {}: {}", host, target.error().message());
            (void)client->Close();
            co_return;
          }
          co_await serveInterceptedHTTP2(server, std::move(client), std::move(*target), ctx, std::move(host));
          co_return;
        }
        case TunnelProtocol::kOther:
          ctx->Warnf("Closing the CONNECT tunnel to {}: it carries neither TLS nor HTTP, which cannot be signed",
                     host);
          (void)client->Close();
          co_return;
        case TunnelProtocol::kGone:
          ctx->Logf("The client sent nothing in the CONNECT tunnel to {}", host);
          (void)client->Close();
          co_return;
      }
      asio::co_spawn(executor, serveInterceptedTLS(server, std::move(client), std::move(settings), ctx, r),
                     tunnelDone(server.weak_from_this().lock()));
      co_return;
    }
    case TunnelHijack: {
      ctx->Logf("Hijacking CONNECT to {}", host);
      (void)co_await client->Write(kEstablished);
      if (!decision->Hijack) throw HandlerContractError("CONNECT hijack decision without a hijack function");
      co_await decision->Hijack(r, std::move(client), *ctx);
      co_return;
    }
    case TunnelInterceptHTTP: {
      (void)co_await client->Write(kEstablished);
      ctx->Logf("Assuming CONNECT is plain HTTP tunneling, mitm proxying it");
      co_await interceptHTTP(server, std::move(client), *ctx, std::move(host), false);
      co_return;
    }
  }
  // An action kind the engine does not know: nothing more is done, and the
  // connection goes with this task.
  (void)client->Close();
}
#pragma GCC diagnostic pop

}  // namespace sealpost::ostrel
