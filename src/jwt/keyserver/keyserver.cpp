#include "jwt/keyserver/keyserver.h"

#include <future>
#include <mutex>

namespace sealpost::jwt::keyserver {

const Error& ErrPublicKeyNotFound() {
  static const Error error("Could not find any matching public key");
  return error;
}

Result<key::PublicKeyPtr> AwaitPublicKey(Reader& reader, std::string_view issuer, std::string_view key_id) {
  // Shared: the answer may come after a caller gave up waiting.
  auto promise = std::make_shared<std::promise<Result<key::PublicKeyPtr>>>();
  auto future = promise->get_future();
  reader.GetPublicKeyAsync(issuer, key_id,
                           [promise](Result<key::PublicKeyPtr> key) { promise->set_value(std::move(key)); });
  return future.get();
}

// The one slot: filled once by the publisher, emptied once by the owner.
struct PublishResult::Receiver::State {
  std::mutex mutex;
  std::optional<Status> outcome;
  bool taken = false;
  stop::Done ready;
};

PublishResult::PublishResult() : state_(std::make_shared<Receiver::State>()) {}

void PublishResult::Success() const { SetError({}); }

void PublishResult::SetError(Status outcome) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome || state_->taken) return;
    state_->outcome = std::move(outcome);
  }
  state_->ready.Close();
}

stop::Done PublishResult::Receiver::Ready() const { return state_->ready; }

std::optional<Status> PublishResult::Receiver::Receive() const {
  state_->ready.Wait();
  return TryReceive();
}

std::optional<Status> PublishResult::Receiver::TryReceive() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->outcome) return std::nullopt;
  std::optional<Status> outcome = std::move(state_->outcome);
  state_->outcome.reset();
  state_->taken = true;
  return outcome;
}

PublishResult Manager::ConfirmPublicKey(std::string key_id) {
  PublishResult result;
  result.SetError(VerifyPublicKey(key_id));
  return result;
}

namespace {

ReaderRegistry& Readers() {
  static ReaderRegistry readers({"ReaderConstructor", "ReaderConstructor", "ReaderConstructor"});
  return readers;
}

ManagerRegistry& Managers() {
  static ManagerRegistry managers({"ManagerConstructor", "ManagerConstructor", "ManagerConstructor"});
  return managers;
}

}  // namespace

void RegisterReader(std::string name, ReaderConstructor constructor) {
  Readers().Register(std::move(name), std::move(constructor));
}

void RegisterManager(std::string name, ManagerConstructor constructor) {
  Managers().Register(std::move(name), std::move(constructor));
}

Result<ReaderPtr> NewReader(const config::RegistrableComponentConfig& component) {
  return Readers().New(component);
}

Result<ManagerPtr> NewManager(const config::RegistrableComponentConfig& component,
                              const config::SignerParams& params) {
  return Managers().New(component, params);
}

}  // namespace sealpost::jwt::keyserver
