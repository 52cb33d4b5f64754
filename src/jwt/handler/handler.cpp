#include "jwt/handler/handler.h"

#include "log/logger.h"

namespace sealpost::jwt::handler {

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

stop::Done StoppableProxyHandler::Stop() {
  auto done = stopFunc_();
  if (!done) log::Panicf("Someone returned a nil chan from Stop");
  return *done;
}

}  // namespace sealpost::jwt::handler
