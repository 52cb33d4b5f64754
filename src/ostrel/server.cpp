#include "ostrel/server.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrel/http/body.h"

namespace sealpost::ostrel {

namespace {

// Large enough for a fast stream, small enough for thousands of exchanges.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;

// Copy buffers are reused: a fresh 64 KiB allocation per response costs
// more than the copy of a short body.
class CopyBuffer {
 public:
  CopyBuffer() {
    auto& spare = Spare();
    if (spare.empty()) {
      data_ = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
    } else {
      data_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~CopyBuffer() {
    auto& spare = Spare();
    if (spare.size() < 8) spare.push_back(std::move(data_));
  }
  std::span<char> span() { return {data_.get(), kCopyBufferBytes}; }

 private:
  static std::vector<std::unique_ptr<char[]>>& Spare() {
    thread_local std::vector<std::unique_ptr<char[]>> spare;
    return spare;
  }
  std::unique_ptr<char[]> data_;
};

boost::asio::awaitable<Result<ResponsePtr>> NoTransport() {
  co_return Failf("no transport to send the request through");
}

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

boost::asio::awaitable<void> WriteTextError(ResponseWriter& w, std::string_view text, int status_code) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status_code);
  std::string line(text);
  line.push_back('\n');
  // A client that went away is no concern of the page written to it.
  (void)co_await w.Write(line);
}

namespace {

HttpHandler RefusalHandler(std::string text) {
  return [text = std::move(text)](ResponseWriter& w, RequestPtr) { return WriteTextError(w, text, 500); };
}

}  // namespace

ProxyHttpServer::ProxyHttpServer()
    : Logger(std::make_shared<LineLogger>()),
      NonproxyHandler(RefusalHandler("This is a forward proxy server. Does not respond to non-proxy requests.")) {}

ProxyHttpServerPtr NewProxyHttpServer() {
  auto server = std::make_shared<ProxyHttpServer>();
  server->ConnectDial = dialerFromEnv(*server);
  return server;
}

ProxyHttpServerPtr NewReverseProxyHttpServer() {
  auto server = NewProxyHttpServer();
  server->setReverseProxy(true);
  server->NonproxyHandler = RefusalHandler("This is a reverse proxy server. Does not respond to proxy requests.");
  return server;
}

ReqProxyConds ProxyHttpServer::OnRequest(std::vector<ReqConditionPtr> conditions) {
  return ReqProxyConds(this, std::move(conditions));
}

ProxyConds ProxyHttpServer::OnResponse(std::vector<RespConditionPtr> conditions) {
  return ProxyConds(this, {}, std::move(conditions));
}

ReqResult ProxyHttpServer::filterRequest(const RequestPtr& request, ProxyCtx& ctx, std::size_t first) {
  if (first >= reqHandlers_.size()) return {request, nullptr};
  // Each handler sees the request as it entered the chain. The last one's
  // pair is handed back as it came: no copy of a pair nobody reads.
  const std::size_t last = reqHandlers_.size() - 1;
  for (std::size_t index = first; index != last; ++index) {
    ReqResult result = reqHandlers_[index]->Handle(request, ctx);
    if (result.response) return result;
    if (result.deferred) {
      // The rest of the chain runs when this handler has answered; the
      // request's task is suspended meanwhile, so ctx stays where it is.
      return {nullptr, nullptr,
              [this, request, &ctx, next = index + 1, inner = std::move(result.deferred)](ReqCompletion done) {
                inner([this, request, &ctx, next, done = std::move(done)](ReqResult answered) {
                  done(answered.response ? std::move(answered) : filterRequest(request, ctx, next));
                });
              }};
    }
  }
  return reqHandlers_[last]->Handle(request, ctx);
}

boost::asio::awaitable<ReqResult> awaitDeferred(ReqResult result) {
  while (result.deferred) {
    DeferredReq deferred = std::move(result.deferred);
    result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ReqResult)>(
        [&deferred](auto handler) {
          // The answer may arrive on any thread; the request resumes on its own.
          auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          deferred([executor, resume](ReqResult answered) {
            boost::asio::post(executor, [resume, answered = std::move(answered)]() mutable {
              (*resume)(std::move(answered));
            });
          });
        },
        boost::asio::use_awaitable);
  }
  co_return result;
}

ResponsePtr ProxyHttpServer::filterResponse(ResponsePtr response, ProxyCtx& ctx) {
  for (const auto& handler : respHandlers_) {
    ctx.Resp = response;
    response = handler->Handle(response, ctx);
  }
  return response;
}

void removeProxyHeaders(ProxyCtx& ctx, Request& request) {
  request.request_uri.clear();
  if (ctx.proxy() != nullptr && ctx.proxy()->Verbose) ctx.Logf("Sending request {} {}", request.method, request.url.String());
  if (request.header.Empty()) return;
  request.header.Del({"Accept-Encoding", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Connection"});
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

boost::asio::awaitable<Result<ResponsePtr>> RoundTrip(ProxyCtx& ctx, RequestPtr request) {
  // The chosen transport's own task is handed back: no frame of its own here.
  if (ctx.RoundTripper) return ctx.RoundTripper->RoundTrip(std::move(request));
  if (ctx.proxy() == nullptr || !ctx.proxy()->Tr) return NoTransport();
  return ctx.proxy()->Tr->RoundTrip(std::move(request));
}

boost::asio::awaitable<void> ProxyHttpServer::ServeHTTP(ResponseWriter& w, RequestPtr r) {
  if (r->method == "CONNECT") {
    // A reverse proxy opens no tunnels: a relay from it would reach the
    // upstream, or anything else, past every request hook.
    if (isReverseProxy_) {
      co_await NonproxyHandler(w, std::move(r));
    } else {
      co_await handleHttps(w, std::move(r));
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

  ReqResult hooked = filterRequest(r, ctx);
  if (hooked.deferred) hooked = co_await awaitDeferred(std::move(hooked));
  auto& [request, response, deferred] = hooked;
  if (!request) throw HandlerContractError("A request handler returned no request");
  if (!response) {
    if (isReverseProxy_ && (request->url.scheme.empty() || request->url.host.empty())) {
      throw HandlerContractError("ReverseProxy did not rewrite request's Scheme or Host");
    }
    removeProxyHeaders(ctx, *request);
    auto sent = co_await RoundTrip(ctx, request);
    if (!sent) {
      ctx.Error = sent.error();
      response = filterResponse(nullptr, ctx);
      if (!response) {
        ctx.Logf("Error read response {} {}:", request->url.host, sent.error().message());
        if (sent.error().Is(transport::ErrUpstreamTimeout())) {
          co_await WriteTextError(w, transport::kUpstreamTimeoutText, 504);
          co_return;
        }
        // A body the client framed wrongly is the client's fault, not the upstream's.
        const bool malformed = request->body && request->body->Malformed();
        // Where the body ends is unknown: the connection cannot carry another request.
        if (malformed) w.header().Set("Connection", "close");
        co_await WriteTextError(w, sent.error().message(), malformed ? 400 : 500);
        co_return;
      }
    } else {
      response = std::move(*sent);
    }
    ctx.Logf("Received response {}", response->status);
  }

  const BodyPtr received = response->body;
  response = filterResponse(response, ctx);
  if (!response) throw HandlerContractError("A response handler returned no response");
  ctx.Logf("Copying response to client {} [{}]", response->status, response->status_code);
  // A replaced body no longer has the upstream's length; the server frames it.
  if (response->body != received) response->header.Del("Content-Length");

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
    if (auto closed = response->body->Close(); !closed) ctx.Warnf("Can't close response body {}", closed.error().message());
  }
  ctx.Logf("Copied {} bytes to client error={}", copied, ErrorText(copy_error));
}

}  // namespace sealpost::ostrel
