#include "jwt/keyserver/iothread.h"

namespace sealpost::jwt::keyserver {

IoThread::IoThread()
    : io_(std::make_unique<boost::asio::io_context>()), work_(boost::asio::make_work_guard(*io_)),
      thread_([io = io_.get()] { io->run(); }) {}

void IoThread::Stop() {
  if (!io_) return;
  work_.reset();
  io_->stop();
  thread_.join();
  io_.reset();
}

}  // namespace sealpost::jwt::keyserver
