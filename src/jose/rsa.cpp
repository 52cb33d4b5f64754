#include "jose/rsa.h"

#include <array>
#include <bit>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "jose/openssl.h"
#include "text/quote.h"

namespace sealpost::jose {
namespace {

constexpr std::size_t kDigestSize = 32;

// One ready-to-use RS256 operation: its own copy of the key (so that RSA
// blinding state is never shared between threads), an initialised key
// context and a digest context.
struct Operation {
  PKeyPtr key;
  openssl::PKeyCtxPtr ctx;
  EVP_MD_CTX* md = nullptr;

  Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() { EVP_MD_CTX_free(md); }

  Result<std::array<unsigned char, kDigestSize>> Digest(std::string_view data) {
    std::array<unsigned char, kDigestSize> digest{};
    unsigned int size = 0;
    if (EVP_DigestInit_ex2(md, openssl::SHA256(), nullptr) != 1 ||
        EVP_DigestUpdate(md, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(md, digest.data(), &size) != 1 ||
        size != kDigestSize) {
      return Fail(openssl::LastError("SHA-256 failed"));
    }
    return digest;
  }
};

enum class Kind { Sign, Verify };

Result<std::unique_ptr<Operation>> NewOperation(const EVP_PKEY* source, Kind kind) {
  auto op = std::make_unique<Operation>();
  op->key.reset(EVP_PKEY_dup(const_cast<EVP_PKEY*>(source)));
  if (!op->key) return Fail(openssl::LastError("cannot copy RSA key"));
  op->ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, op->key.get(), nullptr));
  op->md = EVP_MD_CTX_new();
  if (!op->ctx || op->md == nullptr) return Fail(openssl::LastError("cannot make RSA context"));
  const int init = kind == Kind::Sign ? EVP_PKEY_sign_init(op->ctx.get()) : EVP_PKEY_verify_init(op->ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(op->ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(op->ctx.get(), openssl::SHA256()) != 1) {
    return Fail(openssl::LastError("cannot initialise RSA context"));
  }
  return op;
}

// A free list of operations for one key. An operation is taken for the
// length of one call and given back; the list grows to the number of calls
// that ever ran at once, so each thread soon works on a key copy of its own.
class OperationPool {
 public:
  OperationPool(PKeyPtr key, Kind kind) : key_(std::move(key)), kind_(kind) {}

  class Lease {
   public:
    Lease(OperationPool& pool, std::unique_ptr<Operation> op) : pool_(pool), op_(std::move(op)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (op_) pool_.Give(std::move(op_));
    }
    Operation* operator->() const { return op_.get(); }
    // Drops the operation instead of giving it back: one whose call failed
    // inside the library may hold a broken state, and must not go on to
    // fail every later call made on it.
    void Discard() { op_.reset(); }

   private:
    OperationPool& pool_;
    std::unique_ptr<Operation> op_;
  };

  Result<Lease> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto op = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(op));
      }
    }
    auto op = NewOperation(key_.get(), kind_);
    if (!op) return Fail(op.error());
    return Lease(*this, std::move(*op));
  }

  const EVP_PKEY* key() const { return key_.get(); }

 private:
  void Give(std::unique_ptr<Operation> op) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(op));
  }

  const PKeyPtr key_;
  const Kind kind_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Operation>> free_;
};

}  // namespace

void PKeyDeleter::operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }

struct VerifierRSA::Pool {
  // Set when the key cannot be used: every check then fails with it.
  std::optional<Error> unusable;
  std::optional<OperationPool> operations;
};

VerifierRSA::VerifierRSA(std::string key_id, PKeyPtr public_key)
    : key_id_(std::move(key_id)), pool_(std::make_unique<Pool>()) {
  if (!public_key) {
    pool_->unusable = Error("crypto/rsa: unusable public key");
  } else {
    pool_->operations.emplace(std::move(public_key), Kind::Verify);
  }
}

VerifierRSA::~VerifierRSA() = default;

Status VerifierRSA::Verify(std::string_view signature, std::string_view data) const {
  auto checked = Check(signature, data);
  if (!checked) return Fail(checked.error());
  return *checked;
}

Result<Status> VerifierRSA::Check(std::string_view signature, std::string_view data) const {
  // No signature is one of a key that cannot be used.
  if (pool_->unusable) return Result<Status>(std::in_place, Fail(*pool_->unusable));
  auto op = pool_->operations->Take();
  if (!op) return Fail(op.error());
  auto digest = (*op)->Digest(data);
  if (!digest) {
    op->Discard();
    return Fail(digest.error());
  }
  // 1 is a match and 0 a mismatch; anything else means the check itself
  // could not be made, which says nothing about the token.
  const int verified =
      EVP_PKEY_verify((*op)->ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size(), digest->data(), digest->size());
  if (verified == 1) return Result<Status>(std::in_place);
  if (verified == 0) return Result<Status>(std::in_place, Fail(openssl::LastError("crypto/rsa: verification error")));
  op->Discard();
  return Fail(openssl::LastError(fmt::format("crypto/rsa: verification failed ({})", verified)));
}

struct SignerRSA::Pool {
  explicit Pool(PKeyPtr key) : operations(std::move(key), Kind::Sign) {}
  OperationPool operations;
};

namespace {
PKeyPtr CopyKey(const PKeyPtr& key) { return PKeyPtr(key ? EVP_PKEY_dup(key.get()) : nullptr); }
}  // namespace

SignerRSA::SignerRSA(std::string key_id, PKeyPtr private_key)
    : pool_(std::make_unique<Pool>(CopyKey(private_key))), verifier_(std::move(key_id), std::move(private_key)) {}

SignerRSA::~SignerRSA() = default;

Result<std::string> SignerRSA::Sign(std::string_view data) const {
  if (pool_->operations.key() == nullptr) return Failf("crypto/rsa: missing private key");
  auto op = pool_->operations.Take();
  if (!op) return Fail(op.error());
  auto digest = (*op)->Digest(data);
  if (!digest) {
    op->Discard();
    return Fail(digest.error());
  }
  std::size_t size = 0;
  if (EVP_PKEY_sign((*op)->ctx.get(), nullptr, &size, digest->data(), digest->size()) != 1) {
    op->Discard();
    return Fail(openssl::LastError("crypto/rsa: signing failed"));
  }
  std::string signature(size, '\0');
  if (EVP_PKEY_sign((*op)->ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, digest->data(),
                    digest->size()) != 1) {
    op->Discard();
    return Fail(openssl::LastError("crypto/rsa: signing failed"));
  }
  signature.resize(size);
  return signature;
}

Status CheckRSAKeyBits(int bits) {
  if (bits < kMinRSAKeyBits) return Failf("RSA key too small: {} bits, at least {} required", bits, kMinRSAKeyBits);
  return {};
}

int ModulusBits(std::string_view modulus) {
  while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  if (modulus.empty()) return 0;
  return static_cast<int>(8 * (modulus.size() - 1)) +
         std::bit_width(static_cast<unsigned>(static_cast<unsigned char>(modulus.front())));
}

Result<PKeyPtr> NewRSAPublicKey(std::string_view modulus, std::int64_t exponent) {
  // An exponent below 2 makes the public operation trivially invertible
  // (e = 1 turns any padded digest into its own "signature"), and a zero
  // modulus is no key at all.
  if (exponent < 2) return Failf("crypto/rsa: public exponent too small");
  if (modulus.empty()) return Failf("crypto/rsa: missing public modulus");
  if (auto sized = CheckRSAKeyBits(ModulusBits(modulus)); !sized) return Fail(sized.error());
  auto n = openssl::BytesToBN(modulus);
  openssl::BNPtr e(BN_new());
  if (!n || !e || BN_set_word(e.get(), static_cast<BN_ULONG>(exponent)) != 1) {
    return Fail(openssl::LastError("crypto/rsa: bad public key"));
  }
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (builder == nullptr || OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      (params = OSSL_PARAM_BLD_to_param(builder)) == nullptr) {
    OSSL_PARAM_BLD_free(builder);
    return Fail(openssl::LastError("crypto/rsa: bad public key"));
  }
  OSSL_PARAM_BLD_free(builder);
  openssl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) return Fail(openssl::LastError("crypto/rsa: bad public key"));
  return PKeyPtr(pkey);
}

Result<std::unique_ptr<VerifierRSA>> NewVerifierRSA(const JWK& jwk) {
  if (!jwk.alg.empty() && jwk.alg != "RS256") return Failf("unsupported key algorithm {}", text::Quote(jwk.alg));
  // A short key is a key the signer's peers could forge for; no key at all is
  // merely unusable.
  if (ModulusBits(jwk.modulus) > 0) {
    if (auto sized = CheckRSAKeyBits(ModulusBits(jwk.modulus)); !sized) return Fail(sized.error());
  }
  auto key = NewRSAPublicKey(jwk.modulus, jwk.exponent);
  // An unusable key still makes a verifier; it refuses every signature.
  return std::make_unique<VerifierRSA>(jwk.id, key ? std::move(*key) : PKeyPtr());
}

}  // namespace sealpost::jose
