#pragma once
// RunAwaitable's body (a template, so in a header).

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace sealpost::testsupport {

// One pool for the whole test program: connections pooled by a transport
// stay bound to the context they were made on, so it must outlive them.
inline boost::asio::thread_pool& SharedPool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

template <typename T>
T RunAwaitable(boost::asio::awaitable<T> awaitable) {
  auto future = boost::asio::co_spawn(SharedPool(), std::move(awaitable), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    throw std::runtime_error("awaitable did not finish within 30 s");
  }
  return future.get();
}

}  // namespace sealpost::testsupport
