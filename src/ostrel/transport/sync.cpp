#include "ostrel/transport/sync.h"

#include <array>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ostrel/body.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;

struct SyncClient::State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  TransportPtr transport;
  std::thread thread;
};

namespace {

asio::awaitable<Result<SyncReply>> Exchange(TransportPtr transport, RequestPtr request,
                                           std::size_t max_body) {
  auto response = co_await transport->RoundTrip(std::move(request));
  if (!response) co_return Fail(response.error());
  SyncReply reply{*response, {}};
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = co_await reply.response->body->Read(buffer);
    if (!n) {
      (void)reply.response->body->Close();
      co_return Fail(n.error());
    }
    if (*n == 0) break;
    if (reply.body.size() + *n > max_body) {
      (void)reply.response->body->Close();
      co_return Failf("http: response body longer than {} bytes", max_body);
    }
    reply.body.append(buffer.data(), *n);
  }
  if (auto closed = reply.response->body->Close(); !closed) co_return Fail(closed.error());
  co_return reply;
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
