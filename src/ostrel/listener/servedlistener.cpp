#include "ostrel/listener/servedlistener.h"

#include <utility>

namespace sealpost::ostrel {

Status ServedListener::Serve(Result<std::shared_ptr<Listener>> opened, std::chrono::nanoseconds grace) {
  struct Finally {
    ~Finally() { done.Close(); }
    stop::Done done;
  } ready{ready_};
  if (!opened) return Fail(opened.error());
  {
    std::lock_guard lock(mutex_);
    listener_ = *opened;
    grace_ = grace;
  }
  ready_.Close();
  Status served = (*opened)->Serve();
  {
    std::lock_guard lock(mutex_);
    listener_.reset();
  }
  served_.Close();
  return served;
}

std::shared_ptr<Listener> ServedListener::Current() {
  std::lock_guard lock(mutex_);
  return listener_;
}

std::string ServedListener::Address() {
  auto listener = Current();
  return listener ? listener->Address() : std::string();
}

std::size_t ServedListener::OpenConnections() {
  auto listener = Current();
  return listener ? listener->OpenConnections() : 0;
}

stop::Done ServedListener::Stop() {
  std::lock_guard lock(mutex_);
  if (!listener_) return stop::AlreadyDone();
  listener_->Shutdown(grace_);
  return served_;
}

}  // namespace sealpost::ostrel
