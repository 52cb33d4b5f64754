#include "ostrel/certs/tlsconfig.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/registry.h"
#include "ostrel/certs/openssl.h"
#include "ostrel/tunnel/connect.h"

namespace sealpost::ostrel::certs {

namespace asio = boost::asio;

namespace {

Result<TLSConfigPtr> presenting(const Minted& minted) {
  auto settings = defaultTLSConfig();
  SSL_CTX* native = settings->native_handle();
  if (SSL_CTX_use_certificate(native, minted.certificates.at(0).get()) != 1 ||
      SSL_CTX_add1_chain_cert(native, minted.certificates.at(1).get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, minted.key.get()) != 1) {
    return Fail(OpenSSLError("tls: cannot use minted certificate"));
  }
  return settings;
}

// Keyed like the serial number: the sorted names, each closed by a comma.
std::string cacheKey(const std::string& name) { return name + ","; }

// Starts the mint of name on the pool, or joins the one in progress, and
// hands the outcome to waiter (on a thread of the pool, or at once).
void mintOnPool(const std::shared_ptr<const CA>& ca, const std::string& name, MintPool& pool,
                MintCache::Waiter waiter) {
  // A full queue answers at once: a tunnel waiting behind it would wait for
  // seconds of key generation, and its client would rather be told.
  auto full = [] { return Failf("too many host certificates waiting to be minted"); };
  if (!ca->cache) {
    if (!pool.Submit([ca, name, waiter] { waiter(mintHost(*ca, name)); })) waiter(full());
    return;
  }
  const std::string key = cacheKey(name);
  if (!ca->cache->Join(key, waiter)) return;
  if (!pool.Submit([ca, key, name] { ca->cache->Finish(key, mintHost(*ca, name)); })) ca->cache->Finish(key, full());
}

// Awaits the outcome of mintOnPool; the awaiting coroutine resumes on its
// own executor, which is kept from running out of work until then.
asio::awaitable<Result<MintCache::Value>> awaitMint(std::shared_ptr<const CA> ca, std::string name,
                                                    std::shared_ptr<MintPool> pool) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<MintCache::Value>)>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        using Resume = std::pair<decltype(handler), decltype(work)>;
        auto resume = std::make_shared<Resume>(std::move(handler), std::move(work));
        mintOnPool(ca, name, *pool, [resume](const Result<MintCache::Value>& outcome) {
          // Never inline: the waiter may be called before the initiation returns.
          asio::post(resume->second.get_executor(),
                     [resume, outcome]() mutable { std::move(resume->first)(std::move(outcome)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

Result<MintCache::Value> mintHost(const CA& ca, const std::string& name) {
  // Minting takes tens of milliseconds: counting it costs nothing to speak of.
  static const metrics::Counter mintedCertificates = metrics::Default().NewCounter(
      "sealpost_minted_certificates_total", "Host certificates minted for intercepted TLS tunnels.");
  auto minted = signHost(ca, {name});
  if (!minted) return Fail(minted.error());
  mintedCertificates.Inc();
  auto settings = presenting(*minted);
  if (!settings) return Fail(settings.error());
  return std::make_shared<const HostTLS>(HostTLS{std::move(*minted), std::move(*settings)});
}

asio::awaitable<Result<TLSConfigPtr>> hostTLSConfig(std::shared_ptr<const CA> ca, std::string name,
                                                    std::shared_ptr<MintPool> pool) {
  if (ca->cache) {
    if (auto cached = ca->cache->Get(cacheKey(name))) co_return cached->context;
  }
  auto host = co_await awaitMint(std::move(ca), std::move(name), std::move(pool));
  if (!host) co_return Fail(host.error());
  co_return (*host)->context;
}

}  // namespace sealpost::ostrel::certs
