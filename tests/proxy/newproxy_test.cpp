// The signer's forward proxy end to end: real curl clients through the proxy
// to loopback origins, a test CA for the minted certificates and a second
// one for the origin, listed among the trusted certificates.

#include "proxy/newproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/stream/bytestream.h"
#include "ostrel/listener/listener.h"
#include "ostrel/transport/transport.h"
#include "support/client.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "support/testca.h"
#include "support/tunnelclient.h"
#include "support/upstream.h"

namespace sealpost::proxy {
namespace {

using ::testing::HasSubstr;
using testsupport::TestCA;
using testsupport::TunnelClient;

const TestCA& proxyCA() {
  static const auto ca = TestCA::Make("Signer interception CA");
  return ca;
}
const TestCA& originCA() {
  static const auto ca = TestCA::Make("Origin CA");
  return ca;
}
const testsupport::TlsIdentity& originIdentity() {
  static const auto issued = originCA().Issue({"127.0.0.1", "localhost"});
  static const testsupport::TlsIdentity identity{issued.cert_pem, issued.key_pem};
  return identity;
}

class SignerProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("HTTPS_PROXY");
    unsetenv("https_proxy");
    ca_crt_ = dir_.Write("ca.crt", proxyCA().cert_pem());
    ca_key_ = dir_.Write("ca.key", proxyCA().key_pem());
    origin_ca_ = dir_.Write("origin-ca.crt", originCA().cert_pem());
  }
  void TearDown() override {
    if (listener_) {
      listener_->Shutdown(std::chrono::seconds(2));
      serving_.join();
    }
  }

  // Adds "X-Signed: yes" to every request it sees and counts them.
  Handler hook() {
    return [hooked = hooked_](const ostrel::RequestPtr& r, ostrel::ProxyCtx&) -> ostrel::ReqResult {
      ++*hooked;
      r->header.Add("X-Signed", "yes");
      if (r->header.Has("X-Answer-Here")) return {r, ostrel::NewResponse(r, "text/plain", 200, "hook answered")};
      return {r, nullptr};
    };
  }

  void Start(const std::string& key, const std::string& crt, std::vector<std::string> trusted) {
    auto made = NewProxy(hook(), key, crt, trusted);
    ASSERT_TRUE(made) << made.error().message();
    proxy_ = *made;
    auto listener = ostrel::Listener::Listen(
        "127.0.0.1:0", nullptr, [p = proxy_](ostrel::ResponseWriter& w, ostrel::RequestPtr r) {
          return p->server().ServeHTTP(w, std::move(r));
        });
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = *listener;
    serving_ = std::thread([this] { (void)listener_->Serve(); });
    const auto address = listener_->Address();
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }
  void StartWithCA() { Start(ca_key_, ca_crt_, {origin_ca_}); }

  support::CommandResult curl(const std::string& args) {
    return support::Run(fmt::format(
        "env -u NO_PROXY -u no_proxy -u HTTPS_PROXY -u https_proxy -u ALL_PROXY -u all_proxy "
        "curl -sS --max-time 20 -x http://127.0.0.1:{} {}",
        port_, args));
  }

  support::TempDir dir_;
  std::string ca_crt_, ca_key_, origin_ca_;
  std::shared_ptr<std::atomic<int>> hooked_ = std::make_shared<std::atomic<int>>(0);
  ProxyListenerPtr proxy_;
  std::shared_ptr<ostrel::Listener> listener_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(SignerProxyTest, HttpsRequestsAreInterceptedAndHookedOncePerRequestOnOneTunnel) {
  testsupport::RecordingOrigin origin(&originIdentity());
  StartWithCA();
  const auto base = fmt::format("https://127.0.0.1:{}", origin.port());
  auto result = curl(fmt::format("--cacert {} {}/a {}/b?x=1 -w '\\n%{{http_code}} %{{num_connects}}\\n'", ca_crt_,
                                 base, base));
  ASSERT_EQ(result.exit_code, 0) << result.out;
  // The second transfer reuses the tunnel: no new connection.
  EXPECT_EQ(result.out, "origin saw /a\n200 1\norigin saw /b?x=1\n200 0\n");
  auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.Count("X-Signed"), 1);
    EXPECT_EQ(r.Count("Proxy-Connection"), 0);
  }
  EXPECT_EQ(requests[0].target, "/a");
  EXPECT_EQ(requests[1].target, "/b?x=1");
  EXPECT_EQ(hooked_->load(), 2);
}

TEST_F(SignerProxyTest, RequestBodiesPassThroughTheTunnel) {
  testsupport::RecordingOrigin origin(&originIdentity());
  StartWithCA();
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += fmt::format("{:08}\n", i);
  const auto path = dir_.Write("body.txt", body);
  // curl sends a body this size with "Expect: 100-continue" and waits for it.
  auto result = curl(fmt::format("--cacert {} --data-binary @{} https://127.0.0.1:{}/upload -w ' %{{http_code}}'",
                                 ca_crt_, path, origin.port()));
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out, "origin saw /upload 200");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].method, "POST");
  EXPECT_EQ(origin.Requests()[0].body, body);
}

TEST_F(SignerProxyTest, MintedCertificateNamesTheHostAndComesWithTheCA) {
  testsupport::RecordingOrigin origin(&originIdentity());
  StartWithCA();
  // A DNS name this time: the certificate must carry it.
  auto result = curl(fmt::format("--cacert {} https://localhost:{}/dns -w ' %{{http_code}}'", ca_crt_, origin.port()));
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out, "origin saw /dns 200");

  TunnelClient client(port_, fmt::format("127.0.0.1:{}", origin.port()));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(client.StartTls(proxyCA().cert_pem(), "127.0.0.1")) << client.error();
  EXPECT_EQ(client.PeerChainLength(), 2);
}

TEST_F(SignerProxyTest, PlainRequestsAreHookedOnceWithOrWithoutPort80) {
  support::Upstream upstream;
  StartWithCA();
  auto result = curl(fmt::format("{}/plain -w ' %{{http_code}}'", upstream.Url()));
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out, "hello 200");
  ASSERT_EQ(upstream.Requests().size(), 1u);
  EXPECT_EQ(upstream.Requests()[0].values("X-Signed").size(), 1u);
  EXPECT_EQ(hooked_->load(), 1);

  // Port 80 written out, and no port at all: the hook answers itself, so
  // nothing is dialled; it runs exactly once either way.
  for (const char* host : {"example.test:80", "example.test"}) {
    SCOPED_TRACE(host);
    *hooked_ = 0;
    support::RawConn conn(port_);
    ASSERT_TRUE(conn.Send(fmt::format("GET http://{}/x HTTP/1.1\r\nHost: {}\r\nX-Answer-Here: 1\r\n\r\n", host, host)));
    auto response = conn.Read();
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.body, "hook answered");
    EXPECT_EQ(hooked_->load(), 1);
  }
}

// A tunnel that carries plain HTTP is intercepted whatever its port, 80
// included: each request in it is hooked and addressed to the tunnel's
// target; what is neither TLS nor HTTP is closed, nothing relayed (HTTP/2
// in clear text is served too: tests/e2e/http2_test.cpp).
TEST_F(SignerProxyTest, ConnectTunnelsCarryingPlainHttpAreHookedOnEveryPort) {
  support::Upstream upstream;
  StartWithCA();
  std::vector<std::string> dialled;
  // The tunnel's target is "port 80"; the test's dialer sends it to the upstream.
  (*proxy_)->ConnectDial = [port = upstream.Port(), &dialled](std::string network, std::string address)
      -> boost::asio::awaitable<Result<ostrel::ByteStreamPtr>> {
    dialled.push_back(address);
    boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) co_return Failf("dial {} {}: {}", network, address, ec.message());
    co_return ostrel::ByteStream::FromTcp(std::move(socket));
  };
  for (const char* target : {"plain.test:80", "plain.test:8080"}) {
    SCOPED_TRACE(target);
    *hooked_ = 0;
    TunnelClient client(port_, target);
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.Send("GET /p HTTP/1.1\r\nHost: plain.test\r\n\r\n"));
      const std::string answer = client.ReadUntil("hello");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n\r\nhello")) << answer;
    }
    EXPECT_EQ(hooked_->load(), 2);
  }
  EXPECT_THAT(dialled, ::testing::ElementsAre("plain.test:80", "plain.test:8080"));
  const auto requests = upstream.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_EQ(r.values("X-Signed").size(), 1u);

  ::testing::internal::CaptureStderr();
  {
    TunnelClient client(port_, "plain.test:80");
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(client.Send("SSH-2.0-OpenSSH_9.2\r\n"));
    EXPECT_EQ(client.ReadToClose(), "");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Closing the CONNECT tunnel to plain.test:80: it carries neither TLS nor HTTP, which"));
  EXPECT_EQ(dialled.size(), 2u);
}

TEST_F(SignerProxyTest, WithoutCaTunnelsAreClosedWithNothingWritten) {
  support::Upstream upstream;
  Start("", "", {});
  // Each refusal says why; the logger's repeat filter holds a flood back.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    TunnelClient client(port_, "127.0.0.1:443");
    EXPECT_EQ(client.ReadToClose(), "");
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string warning = "level=warning msg=\"Refused a CONNECT: HTTPS interception is off because no CA is "
                              "configured (signer_proxy.ca_key_file and ca_crt_file)\"";
  EXPECT_THAT(log, HasSubstr(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
  // Only one of the two files counts as none.
  auto half = NewProxy(hook(), ca_key_, "", {});
  ASSERT_TRUE(half);
  // Plain requests are still hooked and forwarded.
  auto result = curl(fmt::format("{}/p -w ' %{{http_code}}'", upstream.Url()));
  EXPECT_EQ(result.out, "hello 200");
  EXPECT_EQ(upstream.Requests().at(0).values("X-Signed").size(), 1u);
}

TEST_F(SignerProxyTest, CaWithEcKeyAnswers502InsideTheTunnel) {
  auto ec = TestCA::Make("EC interception CA", testsupport::KeyKind::ECP256);
  Start(dir_.Write("ec.key", ec.key_pem()), dir_.Write("ec.crt", ec.cert_pem()), {});
  TunnelClient client(port_, "127.0.0.1:443");
  EXPECT_EQ(client.ReadToClose(), "HTTP/1.0 200 OK\r\n\r\nHTTP/1.1 502 Bad Gateway\r\n\r\n");
}

TEST_F(SignerProxyTest, BrokenCaFilesFailConstruction) {
  struct Case {
    const char* name;
    std::string key, crt;
    const char* want;
  } cases[] = {
      {"both missing: the certificate is read first", dir_.path().string() + "/nokey",
       dir_.path().string() + "/nocrt", "nocrt: no such file or directory"},
      {"key missing", dir_.path().string() + "/nokey", ca_crt_, "nokey: no such file or directory"},
      {"key of another CA", dir_.Write("other.key", originCA().key_pem()), ca_crt_, "does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewProxy(hook(), c.key, c.crt, {});
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().message(), HasSubstr(c.want));
  }
  auto untrusted = NewProxy(hook(), ca_key_, ca_crt_, {dir_.path().string() + "/missing.pem"});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("Could not load certificate"));
}

TEST_F(SignerProxyTest, RelayedTunnelsGoThroughTheUpstreamProxyOfTheEnvironment) {
  testsupport::UpstreamConnectProxy upstream_proxy({.tls = nullptr, .refuse_status = 502, .refuse_body = ""});
  setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", upstream_proxy.port()).c_str(), 1);
  StartWithCA();
  unsetenv("HTTPS_PROXY");
  TunnelClient client(port_, "far.test:80");
  // The tunnel carries plain HTTP, so its target is dialled for the first
  // request; the upstream proxy refuses, which is a failed dial: the bare 502.
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: far.test\r\n\r\n"));
  EXPECT_EQ(client.ReadToClose(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  auto connects = upstream_proxy.Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].target, "far.test:80");
  EXPECT_EQ(connects[0].Header("Host"), "far.test:80");
  EXPECT_EQ(connects[0].Count("Proxy-Authorization"), 0);
}

TEST_F(SignerProxyTest, BadClientsEndOnlyTheirOwnTunnel) {
  testsupport::RecordingOrigin origin(&originIdentity());
  StartWithCA();
  const std::string target = fmt::format("127.0.0.1:{}", origin.port());
  // Warm up (mint, pool) before counting descriptors.
  ASSERT_EQ(curl(fmt::format("--cacert {} https://{}/warm -o /dev/null", ca_crt_, target)).exit_code, 0);
  // Idle pooled upstream connections are not the tunnels' business.
  auto transport = std::dynamic_pointer_cast<ostrel::transport::Transport>((*proxy_)->Tr);
  ASSERT_TRUE(transport);
  auto settled = [&] {
    transport->CloseIdleConnections();
    int open = support::OpenDescriptors();
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      transport->CloseIdleConnections();
      const int now = support::OpenDescriptors();
      if (now == open && transport->IdleConnections() == 0) break;
      open = now;
    }
    return open;
  };
  const int baseline = settled();

  for (int round = 0; round < 5; ++round) {
    {  // garbage instead of a TLS handshake
      TunnelClient client(port_, target);
      client.ReadUntil("\r\n\r\n");
      client.Send("this is not TLS\r\n\r\n");
      client.ReadToClose();
    }
    {  // a handshake that stops halfway
      TunnelClient client(port_, target);
      client.ReadUntil("\r\n\r\n");
      client.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    }
    {  // a request cut off in its body
      TunnelClient client(port_, target);
      client.ReadUntil("\r\n\r\n");
      ASSERT_TRUE(client.StartTls(proxyCA().cert_pem(), "127.0.0.1")) << client.error();
      client.Send("POST /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly some");
    }
    {  // a request cut off in its head
      TunnelClient client(port_, target);
      client.ReadUntil("\r\n\r\n");
      ASSERT_TRUE(client.StartTls(proxyCA().cert_pem(), "127.0.0.1")) << client.error();
      client.Send("GET /cut HTTP/1.1\r\nHo");
    }
  }
  // The proxy still serves.
  auto result = curl(fmt::format("--cacert {} https://{}/after -w ' %{{http_code}}'", ca_crt_, target));
  EXPECT_EQ(result.out, "origin saw /after 200");
  // Every tunnel's descriptors go once its client has gone (bounded wait).
  int open = settled();
  for (int i = 0; i < 200 && open > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    open = settled();
  }
  EXPECT_LE(open, baseline);
}

}  // namespace
}  // namespace sealpost::proxy
