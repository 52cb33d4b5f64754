// Fuzzes the verifier's Verify over arbitrary Authorization values. Every
// input must end in one of the fixed refusal texts (or be accepted), never
// in a crash, a hang or another text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <map>
#include <set>
#include <string>

#include "jwt/keyserver/keyserver.h"
#include "jwt/noncestorage/noncestorage.h"
#include "jwt/verifier/verifier.h"
#include "key/privatekey.h"
#include "key/publickey.h"
#include "log/logger.h"

namespace {

using namespace sealpost;

class FixedReader : public jwt::keyserver::Reader {
 public:
  Result<key::PublicKeyPtr> GetPublicKey(std::string_view issuer, std::string_view) override {
    // Exercise the three answers a key server can give.
    if (issuer.starts_with("missing")) return Fail(jwt::keyserver::ErrPublicKeyNotFound());
    if (issuer.starts_with("broken")) return Failf("registry unavailable");
    return key_;
  }
  stop::Done Stop() override { return stop::AlreadyDone(); }

 private:
  key::PublicKeyPtr key_ = [] {
    auto generated = key::GeneratePrivateKey();
    if (!generated) std::abort();
    return std::make_shared<const key::PublicKey>((*generated)->JWK());
  }();
};

// Forgets everything now and then so memory stays flat over long runs.
class BoundedStorage : public jwt::noncestorage::NonceStorage {
 public:
  jwt::noncestorage::Ticket Verify(std::string_view nonce, std::chrono::system_clock::time_point) override {
    if (seen_.size() > 10000) seen_.clear();
    auto [entry, inserted] = seen_.try_emplace(std::string(nonce), ++last_);
    return inserted ? jwt::noncestorage::Ticket(entry->second) : jwt::noncestorage::Ticket();
  }
  void Remove(std::string_view nonce, jwt::noncestorage::Ticket ticket) override {
    if (auto entry = seen_.find(std::string(nonce)); entry != seen_.end() && entry->second == ticket.id()) {
      seen_.erase(entry);
    }
  }
  stop::Done Stop() override { return stop::AlreadyDone(); }

 private:
  std::map<std::string, std::uint64_t> seen_;  // nonce -> the ticket of its record
  std::uint64_t last_ = 0;
};

const std::set<std::string>& FixedTexts() {
  static const std::set<std::string> texts = {
      "No JWT found", "Could not parse JWT", "Could not parse JWT claims", "Missing 'kid' claim",
      "Missing or invalid 'iss' claim", "Missing or invalid 'aud' claim",
      "Missing or invalid 'exp' claim", "Missing or invalid 'nbf' claim",
      "Missing or invalid 'iat' claim", "Invalid 'exp' claim (too long)",
      "Missing or invalid 'jti' claim", "Could not find any matching public key",
      "Unexpected key server error", "Unexpected verifier initialization failure",
      "Invalid JWT signature"};
  return texts;
}

}  // namespace

// Key server failures are logged per request; keep the fuzzer's output readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sealpost::log::SetLevel(sealpost::log::Level::Fatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FixedReader reader;
  static BoundedStorage storage;
  static const jwt::verifier::Audience audience(*url::Url::Parse("http://svc:8081"));
  ostrel::Request request;
  request.header.Add("Authorization", std::string(reinterpret_cast<const char*>(data), size));
  auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); };
  auto verified = jwt::verifier::Verify(request, reader, storage, audience, std::chrono::minutes(5),
                                        std::chrono::minutes(5), clock);
  if (!verified && !FixedTexts().contains(verified.error().message())) std::abort();
  return 0;
}
