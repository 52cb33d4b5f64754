#include "ostrel/transport/sync.h"

#include <array>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "ostrel/http/body.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;

struct SyncClient::State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  TransportPtr transport;
  std::thread thread;
};

asio::awaitable<Result<std::string>> ReadBody(BodyPtr body, std::size_t max_body, std::string too_long) {
  std::string text;
  if (!body) co_return text;
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = co_await body->Read(buffer);
    if (!n) {
      (void)body->Close();
      co_return Fail(n.error());
    }
    if (*n == 0) break;
    if (text.size() + *n > max_body) {
      (void)body->Close();
      co_return Fail(Errorf("{}", too_long));
    }
    text.append(buffer.data(), *n);
  }
  if (auto closed = body->Close(); !closed) co_return Fail(closed.error());
  co_return text;
}

namespace {

asio::awaitable<Result<SyncReply>> Exchange(TransportPtr transport, RequestPtr request,
                                           std::size_t max_body) {
  auto response = co_await transport->RoundTrip(std::move(request));
  if (!response) co_return Fail(response.error());
  auto body = co_await ReadBody((*response)->body, max_body,
                                fmt::format("http: response body longer than {} bytes", max_body));
  if (!body) co_return Fail(body.error());
  co_return SyncReply{*response, std::move(*body)};
}

}  // namespace

Result<std::unique_ptr<SyncClient>> SyncClient::Create(Options options) {
  auto transport = NewTransport(std::move(options));
  if (!transport) return Fail(transport.error());
  auto state = std::make_unique<State>();
  state->transport = std::move(*transport);
  state->thread = std::thread([io = &state->io] { io->run(); });
  return std::unique_ptr<SyncClient>(new SyncClient(std::move(state)));
}

SyncClient::SyncClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

SyncClient::~SyncClient() {
  // The thread ends once no request is in flight; the context's shutdown
  // then closes the pooled connections.
  state_->work.reset();
  state_->thread.join();
}

Result<SyncReply> SyncClient::Do(RequestPtr request, std::size_t max_body) {
  auto future = asio::co_spawn(state_->io, Exchange(state_->transport, std::move(request), max_body),
                               asio::use_future);
  return future.get();
}

const TransportPtr& SyncClient::transport() const { return state_->transport; }

}  // namespace sealpost::ostrel::transport
