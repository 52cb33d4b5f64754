// Host certificates for intercepted tunnels are minted on the mint pool: the
// engine goes on serving other connections while mints run or wait, and a
// tunnel that finds the pool's queue full is answered 502 inside the tunnel.

#include "ostrel/certs/tlsconfig.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/listener/listener.h"
#include "ostrel/serving.h"
#include "ostrel/engine.h"
#include "support/client.h"
#include "support/testca.h"
#include "support/tunnelclient.h"

namespace sealpost::ostrel::certs {
namespace {

using ::testing::HasSubstr;
using testsupport::TunnelClient;

// Waits, boundedly, until the pool's queue holds n jobs.
bool WaitingReaches(const MintPool& pool, std::size_t n) {
  for (int i = 0; i < 1000 && pool.Waiting() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pool.Waiting() == n;
}

TEST(MintOnPoolTest, EngineServesOthersWhileMintsWaitAndRefusesTheOneTooMany) {
  // One engine thread for both proxies: a mint on it would stall the other.
  SetEngineThreads(1);
  auto pool = std::make_shared<MintPool>(1, MintPool::kMaxWaiting);
  // A mint that takes as long as the test wants holds the pool's one thread.
  std::promise<void> started, release;
  auto released = release.get_future().share();
  ASSERT_TRUE(pool->Submit([&started, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();

  const auto ca_keys = testsupport::TestCA::Make("Mint Pool Test CA");
  auto ca = CAFromPEM(ca_keys.cert_pem(), ca_keys.key_pem());
  ASSERT_TRUE(ca);
  auto signer = NewProxyHttpServer();
  auto lines = std::make_shared<EngineLines>();
  signer->Logger = EngineLines::LoggerOf(lines);
  auto settings = TLSConfigFromCA(*ca, pool);
  signer->OnRequest().HandleConnectFunc([settings](const std::string& host, ProxyCtx&) {
    return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptTLS, {}, settings}), host};
  });
  Serving signing(signer);
  auto other = NewProxyHttpServer();
  other->OnRequest().DoFunc([](const RequestPtr& r, ProxyCtx&) {
    return ReqResult{r, NewResponse(r, "text/plain", 200, "still here")};
  });
  Serving answering(other);

  auto tunnel = [&](const std::string& target) {
    auto client = std::make_unique<TunnelClient>(signing.Port(), target);
    EXPECT_EQ(client->ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    return client;
  };
  // Two tunnels' mints wait; the other places of the queue are taken by
  // mints that stand for further hosts' (as cheap to release as to hold).
  auto a = tunnel("a.example:443");
  auto b = tunnel("b.example:443");
  ASSERT_TRUE(WaitingReaches(*pool, 2));
  for (std::size_t i = 2; i < MintPool::kMaxWaiting; ++i) ASSERT_TRUE(pool->Submit([] {}));
  ASSERT_EQ(pool->Waiting(), MintPool::kMaxWaiting);

  support::RawConn conn(answering.Port());
  ASSERT_TRUE(conn.Send("GET http://upstream.example/ HTTP/1.1\r\nHost: upstream.example\r\n\r\n"));
  auto answer = conn.Read();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "still here");

  // The 65th waiting mint: refused at once, inside the tunnel.
  auto refused = tunnel("c.example:443");
  EXPECT_EQ(refused->ReadToClose(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_THAT(lines->Get(),
              HasSubstr("WARN: Cannot sign host certificate with provided CA: "
                        "too many host certificates waiting to be minted"));
  // A host whose mint is already waiting needs no place of its own.
  auto joined = tunnel("a.example:8443");

  release.set_value();
  for (auto* client : {a.get(), joined.get(), b.get()}) {
    EXPECT_TRUE(client->StartTls(ca_keys.cert_pem(), client == b.get() ? "b.example" : "a.example"))
        << client->error();
  }
  // The refused host was not stored as failed: asked again, it is minted.
  auto again = tunnel("c.example:443");
  EXPECT_TRUE(again->StartTls(ca_keys.cert_pem(), "c.example")) << again->error();
}

}  // namespace
}  // namespace sealpost::ostrel::certs
