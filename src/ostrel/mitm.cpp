#include "ostrel/mitm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "ostrel/http/body.h"
#include "ostrel/deadline/deadline.h"
#include "ostrel/httpserver.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"
#include "ostrel/http/requesthead.h"
#include "ostrel/server.h"
#include "ostrel/http/token.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Body bytes moved per read: one chunk each inside an intercepted tunnel.
constexpr std::size_t kCopyBytes = 32 * 1024;
// What is read of a body that nobody consumed before the tunnel gives up on
// finding the next request behind it.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// The answer to a request whose body the client framed wrongly.
constexpr std::string_view kBadRequest = "400 Bad Request";

bool atEndOfStream(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

// Detaches the body (when there is one by then) as its exchange ends: a
// handler that kept it cannot read the next message's bytes through it.
template <typename BodyT>
struct DetachOnExit {
  std::shared_ptr<BodyT>& body;
  ~DetachOnExit() {
    if (body) body->Detach();
  }
};

// Reads a request head straight into the Request that handlers see (the
// parser keeps no copy of it): the first Host becomes `host`,
// Transfer-Encoding becomes `transfer_encoding`, the other fields go to the
// header in order. The body goes into the window its reader gives it.
class RequestParser final : public BodyWindowParser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);
  }

  // The first Expect field asks for "100 Continue".
  bool ExpectsContinue() const { return expect_continue_; }

 private:
  static std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }
  // Into the string's own room: no string of its own to move in.
  static void assign(std::string& to, beast::string_view view) { to.assign(view.data(), view.size()); }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    assign(request_.method, method);
    assign(request_.request_uri, target);
    request_.proto_major = version / 10;
    request_.proto_minor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code&) override {
    if (name == http::field::host) {
      if (request_.host.empty()) assign(request_.host, value);
      return;
    }
    if (name == http::field::transfer_encoding) return;
    if (name == http::field::expect && !saw_expect_) {
      saw_expect_ = true;
      expect_continue_ = beast::iequals(value, "100-continue");
    }
    request_.header.Add(text(name_string), text(value));
  }

  void on_header_impl(error_code&) override {
    if (chunked()) {
      request_.content_length = -1;
      request_.transfer_encoding = {"chunked"};
    } else {
      request_.content_length = static_cast<std::int64_t>(content_length().value_or(0));
    }
  }

  Request& request_;
  bool saw_expect_ = false;
  bool expect_continue_ = false;
};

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

// The answer to a request whose upstream took longer than its limit.
ResponsePtr upstreamTimeoutResponse(const RequestPtr& request) {
  return NewResponse(request, "text/plain; charset=utf-8", 504, std::string(transport::kUpstreamTimeoutText) + "\n");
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

// Closes the response body (when there is one by then) as its exchange ends.
struct CloseBodyOnExit {
  Response& response;
  ~CloseBodyOnExit() {
    if (response.body) (void)response.body->Close();
  }
};

// Responses that never carry a body: to HEAD, and with a 1xx, 204 or 304 status.
bool bodyless(int status, bool head_request) {
  return head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Header lines "Name: value\r\n"; a field name that is no token is dropped
// and line ends inside values become spaces, so no handler or upstream can
// smuggle a header or a response into the tunnel.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!IsToken(name)) return;
  out.append(name).append(": ");
  const std::size_t start = out.size();
  out.append(value);
  if (HasLineEnd(value)) BlankLineEnds(out.data() + start, out.data() + out.size());
  out.append("\r\n");
}

// The status text without a leading copy of the code: "200 OK" gives "OK".
// The code alone is how the client transport keeps an empty reason, so it
// gives "" rather than repeating the code as the reason.
std::string_view reasonOf(const Response& response) {
  const std::string_view text = response.status;
  std::array<char, 24> digits;
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), response.status_code).ptr;
  const std::string_view code(digits.data(), static_cast<std::size_t>(end - digits.data()));
  if (!text.starts_with(code)) return text;
  const std::string_view rest = text.substr(code.size());
  if (rest.empty()) return {};
  return rest.front() == ' ' ? rest.substr(1) : text;
}

// Orders fields by name, keeping the order of fields of the same name. A
// head's handful of fields is sorted in place: std::stable_sort would
// allocate a buffer for every response.
void sortByName(std::vector<const Header::Field*>& fields) {
  constexpr std::size_t kInPlaceFields = 32;
  const auto byName = [](const Header::Field* a, const Header::Field* b) { return a->name < b->name; };
  if (fields.size() > kInPlaceFields) {
    std::stable_sort(fields.begin(), fields.end(), byName);
    return;
  }
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const Header::Field* field = fields[i];
    std::size_t j = i;
    for (; j > 0 && byName(field, fields[j - 1]); --j) fields[j] = fields[j - 1];
    fields[j] = field;
  }
}

// Appends the head of a response as the tunnel writes it, in one pass into
// room sized for it: the status line, the fields sorted by name with the
// tunnel's chunked framing in place of the upstream's (names that are no
// token dropped, line ends in values made spaces), the empty line. fields is
// scratch room kept by the caller.
void appendTunnelHead(std::string& out, const Response& response, std::vector<const Header::Field*>& fields) {
  static constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  // 1xx and 204 answers must not name a transfer coding at all.
  const bool names_coding = response.status_code >= 200 && response.status_code != 204;
  fields.clear();
  std::size_t size = 0;
  for (const auto& field : response.header.Fields()) {
    if (Header::SameName(field.name, "Content-Length") || Header::SameName(field.name, "Transfer-Encoding") ||
        !IsToken(field.name)) {
      continue;
    }
    fields.push_back(&field);
    size += field.name.size() + field.value.size() + 4;
  }
  sortByName(fields);
  const std::string_view reason = reasonOf(response);
  size += 9 + 24 + 1 + reason.size() + 2 + kChunked.size() + 2;
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* begin, std::size_t) {
    char* at = begin + start;
    // An empty view may carry a null pointer, which memcpy must not see.
    auto put = [&at](std::string_view text) {
      if (text.empty()) return;
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    };
    put("HTTP/1.1 ");
    at = std::to_chars(at, at + 24, response.status_code).ptr;
    *at++ = ' ';
    put(reason);
    put("\r\n");
    // The framing field goes where sorting would have put it.
    bool coding_due = names_coding;
    for (const auto* field : fields) {
      if (coding_due && std::string_view(field->name) > "Transfer-Encoding") {
        put(kChunked);
        coding_due = false;
      }
      put(field->name);
      put(": ");
      char* const value = at;
      put(field->value);
      if (HasLineEnd(field->value)) BlankLineEnds(value, at);
      put("\r\n");
    }
    if (coding_due) put(kChunked);
    put("\r\n");
    return static_cast<std::size_t>(at - begin);
  });
  fields.clear();
}

// What is written into a TLS tunnel is held back until a flush, so that a
// response's head, its chunks and its end go out in as few TLS records and
// sends as the body's arrival allows. One per tunnel: its buffers serve
// every response of the tunnel.
template <typename Stream>
class TunnelWire {
 public:
  explicit TunnelWire(Stream& stream) : stream_(stream) {}

  // Holds data for the next flush (the chunked writer's wire).
  Result<std::size_t> Write(std::string_view data) {
    held_.append(data);
    return data.size();
  }
  std::string& held() { return held_; }
  // Enough is held to be worth a write of its own.
  bool Full() const { return held_.size() >= kFlushBytes; }

  // Writes what is held: co_await the returned operation and hand its error
  // to Sent, which empties the buffer. A flush so costs no coroutine frame
  // beyond the write's own.
  auto Send() { return asio::async_write(stream_, asio::buffer(held_), kTuple); }
  Status Sent(const error_code& ec) {
    held_.clear();
    // What a rare large head or body left behind is not kept for the tunnel's life.
    if (held_.capacity() > kKeepBytes) held_.shrink_to_fit();
    if (ec) return Failf("write: {}", ec.message());
    return Status();
  }

  // The buffer body bytes are read into, made once per tunnel.
  std::span<char> bodyBuffer() {
    if (!body_buffer_) body_buffer_ = std::make_unique_for_overwrite<char[]>(kCopyBytes);
    return {body_buffer_.get(), kCopyBytes};
  }

  // The response's header fields in the order they are written, reused.
  std::vector<const Header::Field*>& fields() { return fields_; }

 private:
  static constexpr std::size_t kFlushBytes = 16 * 1024;
  static constexpr std::size_t kKeepBytes = 64 * 1024;

  Stream& stream_;
  std::string held_;
  std::unique_ptr<char[]> body_buffer_;
  std::vector<const Header::Field*> fields_;
};

// Answers a request that cannot be served, as the tunnel's last answer.
template <typename Wire>
asio::awaitable<void> refuse(Wire& wire, std::string_view status) {
  wire.held().append(RefusalAnswer(status));
  auto [ec, n] = co_await wire.Send();
  (void)wire.Sent(ec);  // the tunnel ends either way
}

// The client connection as the next layer under the TLS server stream: a
// Conn (with what the HTTP server had read past the CONNECT head) plus the
// lowest-layer access that the TLS stream asks of what it wraps.
//
// Going through the Conn costs two type-erased handlers per read or write;
// the tunnel's every record pays it unless the plain socket is used
// directly. Writes can always go there. Reads can once the bytes the server
// had read ahead are used up: the Conn hands those out first and as many as
// the read asks for, so a read through it that returns fewer bytes than
// asked has emptied them (or found none), and later reads are the socket's.
class ClientLayer {
 public:
  using executor_type = Conn::executor_type;
  using lowest_layer_type = Conn::Socket::lowest_layer_type;

  explicit ClientLayer(Conn conn) : conn_(std::move(conn)) {}

  executor_type get_executor() { return conn_.get_executor(); }
  lowest_layer_type& lowest_layer() { return conn_.socket().lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return const_cast<Conn&>(conn_).socket().lowest_layer(); }

  // Once the socket is read directly, handlers pass straight to it: an
  // initiation of this layer's own would move each one once more.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (socket_reads_) return conn_.socket().async_read_some(buffers, std::forward<Token>(token));
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          // The Conn fills the first buffer that has room, and only that one.
          std::size_t asked = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && asked == 0;
               ++it) {
            asked = asio::mutable_buffer(*it).size();
          }
          auto executor = asio::get_associated_executor(handler, conn_.get_executor());
          conn_.async_read_some(
              buffers, asio::bind_executor(std::move(executor), [this, asked, handler = std::move(handler)](
                                                                    error_code ec, std::size_t n) mutable {
                if (!ec && n < asked && !conn_.IsTls()) socket_reads_ = true;
                std::move(handler)(ec, n);
              }));
        },
        token, buffers);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (conn_.IsTls()) return conn_.async_write_some(buffers, std::forward<Token>(token));
    return conn_.socket().async_write_some(buffers, std::forward<Token>(token));
  }

  Conn& conn() { return conn_; }

 private:
  Conn conn_;
  bool socket_reads_ = false;
};

using TlsClient = tls::Stream<ClientLayer>;


using TunnelBody = ParserBody<TlsClient, true, RequestParser>;

// The request loop of an intercepted TLS tunnel, after the handshake.
asio::awaitable<void> tlsLoop(ProxyHttpServer& server, TlsClient& tls, ProxyCtx& ctx, const Request& connect) {
  beast::flat_buffer buffer;
  TunnelWire<TlsClient> wire(tls);
  const std::string origin = "https://" + connect.host;
  std::string rebuilt_text;
  // The tunnel's part of every rebuilt URL, parsed once. A target that
  // starts with a single "/" only adds path, query and fragment to it, so
  // parsing the target alone and taking scheme and authority from here gives
  // the URL that parsing the whole text would (and fails where it would).
  auto base = url::Url::Parse(origin);
  const bool base_holds_authority_only = base && base->opaque.empty() && base->path.empty() &&
                                         base->raw_path.empty() && base->raw_query.empty() &&
                                         !base->force_query && base->fragment.empty();
  for (;;) {
    bool at_end = false;
    if (buffer.size() == 0) {
      auto [ec, n] = co_await lookAhead(tls, buffer);
      at_end = lookedAheadToEnd(buffer, ec, n);
    }
    if (at_end) {
      ctx.Logf("Exiting on EOF");
      co_return;
    }
    auto request = std::make_shared<Request>();
    RequestParser parser(*request);
    // The look-ahead usually brought the whole head.
    error_code ec;
    if (!ParseBufferedHeader(buffer, parser, ec)) {
      auto [read_ec, n] = co_await ReadHeader(tls, buffer, parser);
      ec = read_ec;
    }
    if (ec) {
      if (!atEndOfStream(ec)) {
        ctx.Warnf("Cannot read TLS request from mitm'd client {} {}", connect.host, ec.message());
      }
      if (readheader::IsMalformed(ec)) co_await refuse(wire, RefusalStatus(ec));
      co_return;
    }
    request->remote_addr = connect.remote_addr;
    ctx.Logf("req {}", connect.host);
    // The tunnel's target decides where the request goes, whatever its own
    // target or Host header say.
    const std::string_view target = request->request_uri;
    const bool path_only = base_holds_authority_only && target.starts_with('/') && !target.starts_with("//");
    url::Url& url = request->url;
    Status rebuilt;
    if (target == "*" && base) {
      // The asterisk names the origin server as a whole; it is no path.
      url = *base;
      url.path = "*";
    } else if (path_only) {
      rebuilt = url::Url::ParseInto(target, url);
      if (rebuilt) {
        url.scheme = base->scheme;
        url.user = base->user;
        url.has_user = base->has_user;
        url.host = base->host;
      }
    } else {
      rebuilt_text.assign(origin).append(target);
      rebuilt = url::Url::ParseInto(rebuilt_text, url);
    }
    // Handlers see the target as read when it makes no URL in the tunnel (the
    // request then goes nowhere); one that is no URL at all leaves it empty.
    if (!rebuilt) (void)url::Url::ParseInto(target, url);
    std::shared_ptr<TunnelBody> body;
    if (!parser.is_done()) {
      const bool expect_continue = request->proto_minor >= 1 && parser.ExpectsContinue();
      body = std::make_shared<TunnelBody>(tls, buffer, parser, expect_continue);
      request->body = body;
    }
    DetachOnExit detach{body};

    ctx.Req = request;
    ReqResult hooked = server.filterRequest(request, ctx);
    if (hooked.deferred) hooked = co_await awaitDeferred(std::move(hooked));
    auto& [forward, response, deferred] = hooked;
    if (!forward) co_return;  // a handler broke its contract
    // The body as the round trip gave it, which ends where its length says.
    const Body* received = nullptr;
    if (!response) {
      if (!rebuilt) {
        ctx.Warnf("Illegal URL {}", origin + request->url.path);
        co_return;
      }
      removeProxyHeaders(ctx, *forward);
      // The round trip holds the request from here on (the response names it).
      auto sent = co_await RoundTrip(ctx, std::move(forward));
      if (sent) {
        response = std::move(*sent);
        received = response->body.get();
        ctx.Logf("resp {}", response->status);
      } else if (sent.error().Is(transport::ErrUpstreamTimeout())) {
        // The client is told, and the tunnel can carry its next request.
        ctx.Warnf("Cannot read TLS response from mitm'd server {}", sent.error().message());
        response = upstreamTimeoutResponse(request);
      } else {
        ctx.Warnf("Cannot read TLS response from mitm'd server {}", sent.error().message());
        if (body && body->Malformed()) co_await refuse(wire, kBadRequest);
        co_return;
      }
    }
    response = server.filterResponse(std::move(response), ctx);
    if (!response) co_return;  // a handler broke its contract
    // The answer goes into the tunnel as HTTP/1.1 with a chunked body,
    // whatever the client's version or the upstream's framing. It is written
    // here rather than by a coroutine of its own, whose frame every request
    // would pay for.
    {
      const CloseBodyOnExit close_body{*response};
      appendTunnelHead(wire.held(), *response, wire.fields());
      // A response that cannot have a body gets no chunks either, or the
      // client would take the last-chunk line for the start of the next response.
      const bool chunks = !bodyless(response->status_code, std::string_view(request->method) == "HEAD");
      if (chunks && response->body && !response->body->Buffered()) {
        // The body is not here yet: the head need not wait for it.
        auto [send_ec, sent] = co_await wire.Send();
        if (auto flushed = wire.Sent(send_ec); !flushed) {
          ctx.Warnf("Cannot write TLS response header from mitm'd client: {}", flushed.error().message());
          co_return;
        }
      }
      chunkedWriter<TunnelWire<TlsClient>> chunked(wire);
      std::int64_t copied = 0;
      while (chunks && response->body) {
        const std::span<char> copy_buffer = wire.bodyBuffer();
        auto n = co_await response->body->Read(copy_buffer);
        if (!n) {
          ctx.Warnf("Cannot write TLS response body from mitm'd client: {}", n.error().message());
          co_return;
        }
        if (*n == 0) break;
        auto written = chunked.Write(copy_buffer.first(*n));
        copied += static_cast<std::int64_t>(*n);
        // Each piece goes to the client as it comes, unless the whole body is
        // known to be here already; then the end of the body follows at once.
        const bool whole = response->content_length >= 0 && copied >= response->content_length;
        Status flushed;
        if (written.error) {
          flushed = Fail(*written.error);
        } else if (!whole || wire.Full()) {
          auto [send_ec, sent] = co_await wire.Send();
          flushed = wire.Sent(send_ec);
        }
        if (!flushed) {
          ctx.Warnf("Cannot write TLS response body from mitm'd client: {}", flushed.error().message());
          co_return;
        }
        // No read is needed to learn that the round trip's body has ended; a
        // body a handler put in its place is read to its end, whatever the length says.
        if (whole && response->body.get() == received) break;
      }
      if (chunks) {
        (void)chunked.Close();
        (void)wire.Write("\r\n");
      }
      auto [send_ec, sent] = co_await wire.Send();
      if (auto flushed = wire.Sent(send_ec); !flushed) {
        ctx.Warnf("Cannot write TLS response {} from mitm'd client: {}", chunks ? "chunked trailer" : "header end",
                  flushed.error().message());
        co_return;
      }
    }
    // Whatever of the request body nobody read stands where the next request is.
    if (body && !co_await DrainBody(*body, kMaxDrainBytes)) co_return;
  }
}

// Copies body to conn, chunked or as it is, and closes it.
asio::awaitable<Status> writeBody(Conn& conn, Body& body, bool chunked) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBytes);
  Status status;
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buffer.get(), kCopyBytes));
    if (!n) {
      status = Fail(n.error());
      break;
    }
    if (*n == 0) {
      if (chunked) status = co_await conn.Write("0\r\n\r\n");
      break;
    }
    std::string_view data(buffer.get(), *n);
    if (chunked) {
      status = co_await conn.Write(fmt::format("{:x}\r\n{}\r\n", *n, data));
    } else {
      status = co_await conn.Write(data);
    }
    if (!status) break;
  }
  if (auto closed = body.Close(); !closed && status) status = closed;
  co_return status;
}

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

}  // namespace

asio::awaitable<Status> writeResponse(Conn& conn, Response& response, bool head_request) {
  const int status = response.status_code;
  std::string reason(reasonOf(response));
  if (reason.empty()) {
    // The standard text of the code, or a neutral one for a code without any.
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    reason = known == http::status::unknown ? fmt::format("status code {}", status)
                                            : std::string(http::obsolete_reason(known));
  }
  std::string head = fmt::format("HTTP/{}.{} {:03d} {}\r\n", response.proto_major == 0 ? 1 : response.proto_major,
                                 response.proto_major == 0 ? 1 : response.proto_minor, status, reason);
  const bool no_body = bodyless(status, head_request);
  const bool chunked =
      !no_body && response.body && response.content_length < 0;
  for (const auto& field : response.header.Fields()) {
    if (beast::iequals(field.name, "Transfer-Encoding")) continue;
    if (chunked && beast::iequals(field.name, "Content-Length")) continue;
    appendField(head, field.name, field.value);
  }
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (!no_body && !response.header.Has("Content-Length")) {
    appendField(head, "Content-Length", std::to_string(response.body ? response.content_length : 0));
  }
  head.append("\r\n");
  Status sent = co_await conn.Write(head);
  if (response.body) {
    if (sent && !no_body) {
      sent = co_await writeBody(conn, *response.body, chunked);
    } else if (auto closed = response.body->Close(); !closed && sent) {
      sent = closed;
    }
  }
  co_return sent;
}

asio::awaitable<void> httpError(Conn& client, ProxyCtx& ctx, const sealpost::Error&) {
  if (auto written = co_await client.Write("HTTP/1.1 502 Bad Gateway\r\n\r\n"); !written) {
    ctx.Warnf("Error responding to client: {}", written.error().message());
  }
  if (auto closed = client.Close(); !closed) {
    ctx.Warnf("Error closing client connection: {}", closed.error().message());
  }
}

asio::awaitable<void> serveInterceptedTLS(ProxyHttpServer& server, ClientConnPtr client,
                                          std::shared_ptr<asio::ssl::context> settings, std::shared_ptr<ProxyCtx> ctx,
                                          RequestPtr connect) {
  TlsClient tls(ClientLayer(std::move(*client)), *settings);
  client.reset();
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    ctx->Warnf("Cannot handshake client {} {}", connect->host, ec.message());
    plainlog::Printf("http: TLS handshake error from {}: {}", connect->remote_addr, ec.message());
  } else {
    co_await tlsLoop(server, tls, *ctx, *connect);
  }
  (void)tls.next_layer().conn().Close();
}

asio::awaitable<void> serveInterceptedHTTP(ProxyHttpServer& server, ClientConnPtr client, ConnPtr target,
                                           ProxyCtx& ctx) {
  beast::flat_buffer client_buffer;
  beast::flat_buffer target_buffer;
  // Shutting the target's socket ends a wait for it that ran out of time.
  Deadline target_deadline(target->get_executor(), [&target] {
    error_code ignored;
    target->socket().shutdown(Conn::Socket::shutdown_both, ignored);
  });
  for (;;) {
    auto request = std::make_shared<Request>();
    // The parsers live on the heap: they would take this frame past the size
    // that Asio recycles.
    auto parser = std::make_unique<RequestParser>(*request);
    auto [ec, n] = co_await ReadHeader(*client, client_buffer, *parser);
    if (ec) {
      if (!atEndOfStream(ec)) ctx.Warnf("cannot read request of MITM HTTP client: {}", ec.message());
      if (readheader::IsMalformed(ec)) (void)co_await client->Write(RefusalAnswer(RefusalStatus(ec)));
      break;
    }
    request->remote_addr = client->RemoteAddr();
    if (auto url = url::Url::Parse(request->request_uri)) request->url = std::move(*url);
    std::shared_ptr<ParserBody<Conn, true, RequestParser>> body;
    if (!parser->is_done()) {
      body = std::make_shared<ParserBody<Conn, true, RequestParser>>(*client, client_buffer, *parser, false);
      request->body = body;
    }
    DetachOnExit detach{body};

    ReqResult hooked = server.filterRequest(request, ctx);
    if (hooked.deferred) hooked = co_await awaitDeferred(std::move(hooked));
    auto& [forward, response, deferred] = hooked;
    if (!forward) break;
    auto target_parser = std::make_unique<http::response_parser<http::buffer_body>>();
    std::shared_ptr<TargetBody> target_body;
    DetachOnExit detach_target{target_body};
    if (!response) {
      if (auto sent = co_await writeRequest(*target, *forward); !sent) {
        if (body && body->Malformed()) {
          ctx.Warnf("cannot read request body of MITM HTTP client: {}", sent.error().message());
          (void)co_await client->Write(RefusalAnswer(kBadRequest));
        } else {
          co_await httpError(*client, ctx, sent.error());
        }
        break;
      }
      target_parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
      target_parser->body_limit(boost::none);
      if (forward->method == "HEAD") target_parser->skip(true);
      target_deadline.Set(server.UpstreamTimeout);
      auto [rec, rn] = co_await ReadHeader(*target, target_buffer, *target_parser);
      target_deadline.Clear();
      if (rec && target_deadline.Expired()) {
        // The target is shut by now: the answer is the tunnel's last.
        ctx.Warnf("cannot read response of MITM HTTP target: {}", transport::ErrUpstreamTimeout().message());
        (void)co_await writeResponse(*client, *upstreamTimeoutResponse(request), request->method == "HEAD");
        break;
      }
      if (rec) {
        co_await httpError(*client, ctx, Errorf("read response: {}", rec.message()));
        break;
      }
      response = responseFromHead(*target_parser, forward);
      if (!target_parser->is_done()) {
        target_body = std::make_shared<TargetBody>(*target, target_buffer, *target_parser, false);
        response->body = server.UpstreamIdleTimeout > std::chrono::nanoseconds::zero()
                             ? std::make_shared<PauseLimitedBody>(target_body, target_deadline,
                                                                  server.UpstreamIdleTimeout)
                             : BodyPtr(target_body);
      }
    }
    response = server.filterResponse(response, ctx);
    if (!response) break;
    if (auto written = co_await writeResponse(*client, *response, request->method == "HEAD"); !written) {
      co_await httpError(*client, ctx, written.error());
      break;
    }
    if (body && !co_await DrainBody(*body, kMaxDrainBytes)) break;
    if (target_body && !co_await DrainBody(*target_body, kMaxDrainBytes)) break;
  }
  (void)client->Close();
  (void)target->Close();
}

}  // namespace sealpost::ostrel
