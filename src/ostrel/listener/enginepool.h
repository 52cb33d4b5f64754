#pragma once
// The engine's thread pool, started on first use: one thread per core
// available to the process (unless SetEngineThreads chose otherwise before),
// each running an io_context of its own. A connection lives on one of them
// for its whole life, so its handlers never need a strand and the threads
// never contend for one scheduler queue (a shared multi-threaded io_context
// scaled from 1 to 2 threads by 1.1 times, this by 1.6 times). Listeners accept on the first,
// which EngineContext returns.
//
//   boost::asio::co_spawn(NextEngineContext(), serve(std::move(socket)), done);

#include <boost/asio/io_context.hpp>

namespace sealpost::ostrel {

boost::asio::io_context& EngineContext();
void SetEngineThreads(int threads);
// The number of threads of the pool (starting it when not yet started).
int EngineThreads();
// The engine context whose thread calls, or null on any other thread: for
// components that keep connections per engine thread, so that a request's
// own thread does its network waiting.
boost::asio::io_context* CurrentEngineContext();
// The context for a new connection, each in turn.
boost::asio::io_context& NextEngineContext();

}  // namespace sealpost::ostrel
