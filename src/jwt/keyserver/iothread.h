#pragma once
// An io_context of its own run on one private thread, for a component whose
// network work must never hold a caller's thread. The owner calls Stop in its
// destructor before the members that waiting coroutine frames refer to go.
//
//   IoThread io_;
//   asio::co_spawn(io_.context(), fetch(), done);
//   ~Owner() { io_.Stop(); }

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace sealpost::jwt::keyserver {

class IoThread {
 public:
  IoThread();
  ~IoThread() { Stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Valid until Stop.
  boost::asio::io_context& context() { return *io_; }

  // Stops the loop, joins the thread and destroys the context with what still
  // waits on it; later calls do nothing.
  void Stop();

 private:
  std::unique_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace sealpost::jwt::keyserver
