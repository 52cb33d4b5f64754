#include "support/dial_transport.h"

#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "ostrel/http/body.h"

namespace sealpost::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Exchange {
  explicit Exchange(asio::any_io_executor executor) : socket(std::move(executor)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
};

class UpstreamBody final : public ostrel::Body {
 public:
  explicit UpstreamBody(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override {
    auto& parser = *exchange_->parser;
    while (!parser.is_done()) {
      parser.get().body().data = out.data();
      parser.get().body().size = out.size();
      auto [ec, n] = co_await http::async_read_some(exchange_->socket, exchange_->buffer, parser, kTuple);
      const std::size_t got = out.size() - parser.get().body().size;
      if (ec && ec != http::error::need_buffer) co_return Failf("read response body: {}", ec.message());
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  Status Close() override {
    boost::system::error_code ec;
    exchange_->socket.close(ec);
    return {};
  }

 private:
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace

// GCC 12 takes the coroutine frame below, allocated and freed by asio's own
// awaitable_frame_base operator new and delete, for a mismatched pair
// (GCC bug 109224, fixed in GCC 13): a false positive, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<ostrel::ResponsePtr>> DialTransport::RoundTrip(ostrel::RequestPtr request) {
  auto executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(executor);
  const std::string hostname = request->url.Hostname();
  std::string port = request->url.Port();
  if (port.empty()) port = "80";
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(hostname, port, kTuple);
  if (resolve_ec) co_return Failf("dial tcp {}: {}", request->url.host, resolve_ec.message());
  auto [connect_ec, endpoint] = co_await asio::async_connect(exchange->socket, endpoints, kTuple);
  if (connect_ec) co_return Failf("dial tcp {}: {}", request->url.host, connect_ec.message());

  std::string target = request->url.RequestUri();
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request->method, target,
                                 request->host.empty() ? request->url.host : request->host);
  for (const auto& field : request->header.Fields()) {
    if (beast::iequals(field.name, "Content-Length") || beast::iequals(field.name, "Transfer-Encoding")) continue;
    head += fmt::format("{}: {}\r\n", field.name, field.value);
  }
  const bool chunked = request->body && request->content_length < 0;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (request->body) {
    head += fmt::format("Content-Length: {}\r\n", request->content_length);
  }
  head += "\r\n";
  auto [write_ec, written] = co_await asio::async_write(exchange->socket, asio::buffer(head), kTuple);
  if (write_ec) co_return Failf("write request: {}", write_ec.message());
  if (request->body) {
    std::array<char, 65536> piece;
    for (;;) {
      auto n = co_await request->body->Read(piece);
      if (!n) co_return Fail(n.error());
      if (*n == 0) break;
      std::string frame_head = chunked ? fmt::format("{:x}\r\n", *n) : std::string();
      std::array<asio::const_buffer, 3> buffers{asio::buffer(frame_head), asio::buffer(piece.data(), *n),
                                                asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
      auto [ec, sent] = co_await asio::async_write(exchange->socket, buffers, kTuple);
      if (ec) co_return Failf("write request body: {}", ec.message());
    }
    if (chunked) {
      auto [ec, sent] = co_await asio::async_write(exchange->socket, asio::buffer("0\r\n\r\n", 5), kTuple);
      if (ec) co_return Failf("write request body: {}", ec.message());
    }
  }
  for (;;) {
    exchange->parser.emplace();
    exchange->parser->body_limit(boost::none);
    if (request->method == "HEAD") exchange->parser->skip(true);
    auto [read_ec, n] = co_await http::async_read_header(exchange->socket, exchange->buffer, *exchange->parser, kTuple);
    if (read_ec) co_return Failf("read response: {}", read_ec.message());
    // Interim answers (100 Continue) are not the response.
    const int status = exchange->parser->get().result_int();
    if (status >= 200 || status == 101) break;
  }

  auto response = std::make_shared<ostrel::Response>();
  const auto& got = exchange->parser->get();
  response->status_code = got.result_int();
  response->status = fmt::format("{} {}", got.result_int(), std::string(got.reason()));
  response->proto_major = got.version() / 10;
  response->proto_minor = got.version() % 10;
  for (const auto& field : got) {
    if (field.name() == http::field::transfer_encoding) continue;
    response->header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (exchange->parser->chunked()) {
    response->transfer_encoding = {"chunked"};
    response->content_length = -1;
  } else {
    response->content_length =
        exchange->parser->content_length() ? static_cast<std::int64_t>(*exchange->parser->content_length()) : -1;
  }
  response->request = request;
  response->body = std::make_shared<UpstreamBody>(exchange);
  co_return response;
}
#pragma GCC diagnostic pop

}  // namespace sealpost::support
