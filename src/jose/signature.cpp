#include "jose/signature.h"

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "jose/openssl.h"
#include "jose/rsa.h"

namespace sealpost::jose {
namespace {

// The byte width of one ECDSA coordinate (r or s) in the JWS form; 0 for
// the algorithms that are not ECDSA.
std::size_t CoordinateSize(Algorithm alg) {
  switch (alg) {
    case Algorithm::ES256: return 32;
    case Algorithm::ES384: return 48;
    default: return 0;
  }
}

bool IsPSS(Algorithm alg) {
  return alg == Algorithm::PS256 || alg == Algorithm::PS384 || alg == Algorithm::PS512;
}

using Digest = std::pair<std::array<unsigned char, EVP_MAX_MD_SIZE>, unsigned int>;

// One ready-to-use operation: its own copy of the key (so that RSA
// blinding state is never shared between threads), a key context
// initialised for the algorithm (none for EdDSA, which is set up per call
// on the digest context) and a digest context.
struct Operation {
  Algorithm alg;
  PKeyPtr key;
  openssl::PKeyCtxPtr ctx;
  EVP_MD_CTX* md = nullptr;

  explicit Operation(Algorithm a) : alg(a) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation() { EVP_MD_CTX_free(md); }

  Result<Digest> Hash(std::string_view data) {
    Digest digest{};
    if (EVP_DigestInit_ex2(md, DigestOf(alg), nullptr) != 1 || EVP_DigestUpdate(md, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(md, digest.first.data(), &digest.second) != 1) {
      return Fail(openssl::LastError("digest failed"));
    }
    return digest;
  }
};

enum class Kind { Sign, Verify };

Result<std::unique_ptr<Operation>> NewOperation(Algorithm alg, const EVP_PKEY* source, Kind kind) {
  auto op = std::make_unique<Operation>(alg);
  op->key.reset(EVP_PKEY_dup(const_cast<EVP_PKEY*>(source)));
  const std::string_view type = KindName(KindOf(alg));
  if (!op->key) return Fail(openssl::LastError(fmt::format("cannot copy {} key", type)));
  op->md = EVP_MD_CTX_new();
  if (op->md == nullptr) return Fail(openssl::LastError(fmt::format("cannot make {} context", type)));
  const EVP_MD* digest = DigestOf(alg);
  if (digest == nullptr) return op;
  op->ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, op->key.get(), nullptr));
  if (!op->ctx) return Fail(openssl::LastError(fmt::format("cannot make {} context", type)));
  const int init = kind == Kind::Sign ? EVP_PKEY_sign_init(op->ctx.get()) : EVP_PKEY_verify_init(op->ctx.get());
  bool ready = init == 1 && EVP_PKEY_CTX_set_signature_md(op->ctx.get(), digest) == 1;
  if (ready && KindOf(alg) == KeyKind::RSA) {
    // PSS salts as long as the digest, with MGF1 over the same digest.
    ready = EVP_PKEY_CTX_set_rsa_padding(op->ctx.get(), IsPSS(alg) ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
            (!IsPSS(alg) || (EVP_PKEY_CTX_set_rsa_pss_saltlen(op->ctx.get(), RSA_PSS_SALTLEN_DIGEST) == 1 &&
                             EVP_PKEY_CTX_set_rsa_mgf1_md(op->ctx.get(), digest) == 1));
  }
  if (!ready) return Fail(openssl::LastError(fmt::format("cannot initialise {} context", type)));
  return op;
}

// A free list of operations for one key. An operation is taken for the
// length of one call and given back; the list grows to the number of calls
// that ever ran at once, so each thread soon works on a key copy of its own.
class OperationPool {
 public:
  OperationPool(Algorithm alg, PKeyPtr key, Kind kind) : alg_(alg), key_(std::move(key)), kind_(kind) {}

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
    auto op = NewOperation(alg_, key_.get(), kind_);
    if (!op) return Fail(op.error());
    return Lease(*this, std::move(*op));
  }

  const EVP_PKEY* key() const { return key_.get(); }

 private:
  void Give(std::unique_ptr<Operation> op) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(op));
  }

  const Algorithm alg_;
  const PKeyPtr key_;
  const Kind kind_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Operation>> free_;
};

struct ECDSASigDeleter {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, ECDSASigDeleter>;

// The DER form OpenSSL checks, from the JWS form r || s; nullopt when the
// signature is not exactly two coordinates wide (a DER signature among
// them).
std::optional<std::string> ToDER(std::string_view signature, std::size_t width) {
  if (signature.size() != 2 * width) return std::nullopt;
  ECDSASigPtr sig(ECDSA_SIG_new());
  auto r = openssl::BytesToBN(signature.substr(0, width));
  auto s = openssl::BytesToBN(signature.substr(width));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  (void)r.release();  // owned by sig now
  (void)s.release();
  unsigned char* der = nullptr;
  const int size = i2d_ECDSA_SIG(sig.get(), &der);
  if (size <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// The JWS form r || s, each left-padded to width, of a DER signature.
Result<std::string> FromDER(std::string_view der, std::size_t width) {
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &data, static_cast<long>(der.size())));
  if (!sig) return Fail(openssl::LastError("crypto/ecdsa: cannot read signature"));
  std::string out(2 * width, '\0');
  auto bytes = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes, static_cast<int>(width)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes + width, static_cast<int>(width)) < 0) {
    return Fail(openssl::LastError("crypto/ecdsa: signature too wide"));
  }
  return out;
}

// The prefix of the algorithm's error texts.
std::string_view Family(Algorithm alg) {
  switch (KindOf(alg)) {
    case KeyKind::RSA: return "crypto/rsa";
    case KeyKind::P256:
    case KeyKind::P384: return "crypto/ecdsa";
    case KeyKind::Ed25519: return "crypto/ed25519";
  }
  return "crypto";
}

}  // namespace

void PKeyDeleter::operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }

PKeyPtr ShareKey(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(const_cast<EVP_PKEY*>(key)) != 1) return PKeyPtr();
  return PKeyPtr(const_cast<EVP_PKEY*>(key));
}

struct KeyVerifier::Pool {
  // Set when the key cannot be used: every check then fails with it.
  std::optional<Error> unusable;
  std::optional<OperationPool> operations;
};

KeyVerifier::KeyVerifier(jose::Algorithm alg, std::string key_id, PKeyPtr public_key)
    : alg_(alg), key_id_(std::move(key_id)), pool_(std::make_unique<Pool>()) {
  if (!public_key) {
    pool_->unusable = Errorf("{}: unusable public key", Family(alg));
  } else {
    pool_->operations.emplace(alg, std::move(public_key), Kind::Verify);
  }
}

KeyVerifier::~KeyVerifier() = default;

Status KeyVerifier::Verify(std::string_view signature, std::string_view data) const {
  auto checked = Check(signature, data);
  if (!checked) return Fail(checked.error());
  return *checked;
}

Result<Status> KeyVerifier::Check(std::string_view signature, std::string_view data) const {
  const std::string_view family = Family(alg_);
  auto mismatch = [family](std::string_view why) {
    return Result<Status>(std::in_place, Fail(openssl::LastError(fmt::format("{}: {}", family, why))));
  };
  // No signature is one of a key that cannot be used.
  if (pool_->unusable) return Result<Status>(std::in_place, Fail(*pool_->unusable));
  std::optional<std::string> der;
  if (const std::size_t width = CoordinateSize(alg_); width > 0) {
    der = ToDER(signature, width);
    if (!der) return mismatch(fmt::format("signature is not r || s of {} bytes", 2 * width));
    signature = *der;
  }
  auto op = pool_->operations->Take();
  if (!op) return Fail(op.error());
  int verified = 0;
  if (alg_ == jose::Algorithm::EdDSA) {
    // Ed25519 hashes inside its one-shot call, set up afresh on each.
    verified = EVP_DigestVerifyInit_ex((*op)->md, nullptr, nullptr, nullptr, nullptr, (*op)->key.get(), nullptr);
    if (verified == 1) {
      verified = EVP_DigestVerify((*op)->md, reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    } else {
      verified = -1;
    }
  } else {
    auto digest = (*op)->Hash(data);
    if (!digest) {
      op->Discard();
      return Fail(digest.error());
    }
    verified = EVP_PKEY_verify((*op)->ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(), digest->first.data(), digest->second);
  }
  // 1 is a match and 0 a mismatch; anything else means the check itself
  // could not be made, which says nothing about the token. An Ed25519
  // signature of the wrong length is a mismatch, which OpenSSL reports so.
  if (verified == 1) return Result<Status>(std::in_place);
  if (verified == 0) return mismatch("verification error");
  op->Discard();
  return Fail(openssl::LastError(fmt::format("{}: verification failed ({})", family, verified)));
}

struct KeySigner::Pool {
  Pool(jose::Algorithm alg, PKeyPtr key) : operations(alg, std::move(key), Kind::Sign) {}
  OperationPool operations;
};

namespace {
PKeyPtr CopyKey(const PKeyPtr& key) { return PKeyPtr(key ? EVP_PKEY_dup(key.get()) : nullptr); }
}  // namespace

KeySigner::KeySigner(jose::Algorithm alg, std::string key_id, PKeyPtr private_key)
    : pool_(std::make_unique<Pool>(alg, CopyKey(private_key))),
      verifier_(alg, std::move(key_id), std::move(private_key)) {}

KeySigner::~KeySigner() = default;

Result<std::string> KeySigner::Sign(std::string_view data) const {
  const jose::Algorithm alg = verifier_.algorithm();
  const std::string_view family = Family(alg);
  if (pool_->operations.key() == nullptr) return Failf("{}: missing private key", family);
  auto op = pool_->operations.Take();
  if (!op) return Fail(op.error());
  auto failed = [&op, family]() {
    op->Discard();
    return Fail(openssl::LastError(fmt::format("{}: signing failed", family)));
  };
  std::size_t size = 0;
  std::string signature;
  if (alg == jose::Algorithm::EdDSA) {
    auto input = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSignInit_ex((*op)->md, nullptr, nullptr, nullptr, nullptr, (*op)->key.get(), nullptr) != 1 ||
        EVP_DigestSign((*op)->md, nullptr, &size, input, data.size()) != 1) {
      return failed();
    }
    signature.resize(size);
    if (EVP_DigestSign((*op)->md, reinterpret_cast<unsigned char*>(signature.data()), &size, input, data.size()) !=
        1) {
      return failed();
    }
    signature.resize(size);
    return signature;
  }
  auto digest = (*op)->Hash(data);
  if (!digest) {
    op->Discard();
    return Fail(digest.error());
  }
  if (EVP_PKEY_sign((*op)->ctx.get(), nullptr, &size, digest->first.data(), digest->second) != 1) return failed();
  signature.resize(size);
  if (EVP_PKEY_sign((*op)->ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                    digest->first.data(), digest->second) != 1) {
    return failed();
  }
  signature.resize(size);
  if (const std::size_t width = CoordinateSize(alg); width > 0) return FromDER(signature, width);
  return signature;
}

namespace {

Status CheckKeyFits(jose::Algorithm alg, const EVP_PKEY* key) {
  auto kind = KindOfKey(key);
  if (!kind) return Fail(kind.error());
  if (*kind != KindOf(alg)) {
    return Failf("key of type {} cannot verify {} signatures", KindName(*kind), AlgorithmName(alg));
  }
  if (*kind == KeyKind::RSA) return CheckRSAKeyBits(EVP_PKEY_get_bits(key));
  return {};
}

}  // namespace

Result<std::unique_ptr<KeyVerifier>> NewVerifier(jose::Algorithm alg, std::string key_id, PKeyPtr key) {
  if (auto fits = CheckKeyFits(alg, key.get()); !fits) return Fail(fits.error());
  return std::make_unique<KeyVerifier>(alg, std::move(key_id), std::move(key));
}

Result<std::unique_ptr<KeySigner>> NewSigner(std::string key_id, PKeyPtr key) {
  auto kind = KindOfKey(key.get());
  if (!kind) return Fail(kind.error());
  const jose::Algorithm alg = DefaultAlgorithm(*kind);
  if (auto fits = CheckKeyFits(alg, key.get()); !fits) return Fail(fits.error());
  return std::make_unique<KeySigner>(alg, std::move(key_id), std::move(key));
}

}  // namespace sealpost::jose
