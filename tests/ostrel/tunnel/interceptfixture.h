#pragma once
// The interception tests' server: every CONNECT intercepted as TLS under a
// test CA, forwarding through a transport that trusts the origin's CA.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <utility>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include "ostrel/certs/tlsconfig.h"
#include "ostrel/engine.h"
#include "ostrel/transport/transport.h"
#include "ostrel/serving.h"
#include "support/loopback.h"
#include "support/plainlines.h"
#include "support/recorded.h"
#include "support/testca.h"
#include "support/tunnelclient.h"
#include "support/upstream.h"

namespace sealpost::ostrel {

using ::testing::HasSubstr;
using testsupport::TunnelClient;

inline const testsupport::TestCA& mitmCA() {
  static const auto ca = testsupport::TestCA::Make("Interception CA");
  return ca;
}

inline const testsupport::TestCA& originCA() {
  static const auto ca = testsupport::TestCA::Make("Origin CA");
  return ca;
}

// A server that intercepts every CONNECT as TLS under the test CA and
// forwards through a transport that trusts the origin's CA.
class InterceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("HTTPS_PROXY");
    unsetenv("https_proxy");
    server_ = NewProxyHttpServer();
    server_->Verbose = true;
    server_->Logger = EngineLines::LoggerOf(lines_);
    transport::Options options;
    options.tls = *transport::NewTlsConfig({originCA().cert_pem()});
    server_->Tr = *transport::NewTransport(options);
    auto ca = certs::CAFromPEM(mitmCA().cert_pem(), mitmCA().key_pem());
    ASSERT_TRUE(ca);
    auto settings = certs::TLSConfigFromCA(*ca);
    server_->OnRequest().HandleConnectFunc([settings, peer = connect_peer_](const std::string& host, ProxyCtx& ctx) {
      *peer = ctx.Req->remote_addr;
      return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptTLS, {}, settings}),
                           host};
    });
  }

  // Opens an intercepted tunnel to target and completes the TLS handshake.
  std::unique_ptr<TunnelClient> Tunnel(int port, const std::string& target) {
    auto client = std::make_unique<TunnelClient>(port, target);
    EXPECT_EQ(client->ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_TRUE(client->StartTls(mitmCA().cert_pem(), "127.0.0.1")) << client->error();
    return client;
  }

  ProxyHttpServerPtr server_;
  std::shared_ptr<EngineLines> lines_ = std::make_shared<EngineLines>();
  std::shared_ptr<std::string> connect_peer_ = std::make_shared<std::string>();
};

}  // namespace sealpost::ostrel
