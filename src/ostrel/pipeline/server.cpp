#include "ostrel/pipeline/server.h"

#include <cstdio>
#include <ctime>
#include <memory>


#include "ostrel/http/body.h"
#include "ostrel/http/sparebuffers.h"

namespace sealpost::ostrel {

namespace {

std::string ErrorText(const std::optional<sealpost::Error>& error) {
  return error ? error->message() : "<nil>";
}

}  // namespace

LineLogger::LineLogger()
    : sink_([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      }) {}

LineLogger::LineLogger(Sink sink) : sink_(std::move(sink)) {}

void LineLogger::Print(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  text.reserve(n + line.size() + 1);
  text.append(stamp, n).append(line).push_back('\n');
  std::lock_guard lock(mutex_);
  sink_(text);
}

ProxyHttpServer::ProxyHttpServer()
    : Logger(std::make_shared<LineLogger>()),
      NonproxyHandler(RefusalHandler("This is a forward proxy server. Does not respond to non-proxy requests.")) {}

ReqProxyConds ProxyHttpServer::OnRequest(std::vector<ReqConditionPtr> conditions) {
  return ReqProxyConds(this, std::move(conditions));
}

ProxyConds ProxyHttpServer::OnResponse(std::vector<RespConditionPtr> conditions) {
  return ProxyConds(this, {}, std::move(conditions));
}

void copyHeaders(Header& destination, const Header& source) {
  destination.Clear();
  destination.Reserve(source.Fields().size());
  for (const auto& field : source.Fields()) destination.Add(field.name, field.value);
}

void copyHeaders(Header& destination, Header&& source) {
  destination = std::move(source);
  source.Clear();
}

boost::asio::awaitable<void> ProxyHttpServer::ServeHTTP(ResponseWriter& w, RequestPtr r) {
  if (r->method == "CONNECT") {
    // A reverse proxy opens no tunnels: a relay from it would reach the
    // upstream, or anything else, past every request hook.
    if (isReverseProxy_ || !ConnectHandler) {
      co_await NonproxyHandler(w, std::move(r));
    } else {
      co_await ConnectHandler(w, std::move(r));
    }
    co_return;
  }

  ProxyCtx ctx(this, r, nextSession());
  // The URL's text form costs a little; only verbose servers pay for it.
  if (Verbose) ctx.Logf("Got request {} {} {} {}", r->url.path, r->host, r->method, r->url.String());

  const bool nonproxy = isReverseProxy_ ? r->url.IsAbs() : !r->url.IsAbs();
  if (nonproxy) {
    co_await NonproxyHandler(w, r);
    co_return;
  }

  Forwarded forwarded = co_await Forward(ctx, r);
  co_await WriteForwarded(ctx, w, std::move(forwarded));
}

boost::asio::awaitable<void> ProxyHttpServer::WriteForwarded(ProxyCtx& ctx, ResponseWriter& w, Forwarded forwarded) {
  ResponsePtr& response = forwarded.response;
  if (forwarded.switched) {
    copyHeaders(w.header(), response->header);
    w.WriteHeader(101);
    ctx.Logf("Switching protocols to {}", w.header().Get("Upgrade"));
    if (auto started = co_await w.SwitchProtocols(std::move(forwarded.switched), TunnelIdleTimeout, Upgrades); !started) {
      ctx.Warnf("Cannot switch protocols: {}", started.error().message());
    }
    co_return;
  }
  // The listener's own error pages tell browsers not to guess their type.
  if (forwarded.failed) response->header.Set("X-Content-Type-Options", "nosniff");
  ctx.Logf("Copying response to client {} [{}]", response->status, response->status_code);

  // Nobody but this exchange holds the response any more (the hooks have
  // run): its fields move to the client instead of being copied.
  const long holders = response.use_count() - (ctx.Resp == response ? 1 : 0);
  if (holders == 1) {
    copyHeaders(w.header(), std::move(response->header));
  } else {
    copyHeaders(w.header(), response->header);
  }
  w.WriteHeader(response->status_code);
  std::int64_t copied = 0;
  std::optional<sealpost::Error> copy_error;
  if (response->body) {
    CopyBuffer buffer;
    for (;;) {
      auto n = co_await response->body->Read(buffer.span());
      if (!n) {
        copy_error = n.error();
        w.Abandon();
        break;
      }
      if (*n == 0) break;
      auto written = co_await w.Write(buffer.span().first(*n));
      // A stream of events must not wait for the bytes of later ones.
      if (written && !response->body->Buffered()) written = co_await w.Flush();
      if (!written) {
        copy_error = written.error();
        break;
      }
      copied += static_cast<std::int64_t>(*n);
    }
    // gRPC's status travels in trailers: they follow a body read whole.
    if (const Header* trailers = response->body->Trailers(); trailers != nullptr && !copy_error) w.AddTrailers(*trailers);
    if (auto closed = response->body->Close(); !closed) ctx.Warnf("Can't close response body {}", closed.error().message());
  }
  // The error's text is made only when it is written.
  if (Verbose) ctx.Logf("Copied {} bytes to client error={}", copied, ErrorText(copy_error));
}

}  // namespace sealpost::ostrel
