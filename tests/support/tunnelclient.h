#pragma once
// A blocking client for CONNECT tunnels through a proxy on 127.0.0.1: asks
// for the tunnel, then speaks raw bytes or TLS inside it. Every read is bounded
// by the timeout.
//
//   testsupport::TunnelClient c(proxy_port, "127.0.0.1:8443");
//   c.ReadUntil("\r\n\r\n");                  // the proxy's answer to CONNECT
//   c.StartTls(ca_pem, "127.0.0.1");
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   c.ReadUntil("0\r\n\r\n");

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <thread>

namespace sealpost::testsupport {

class TunnelClient {
 public:
  // Connects and sends "CONNECT target HTTP/1.1" (with a Host header) unless
  // send_connect is false.
  TunnelClient(int proxy_port, const std::string& target, int timeout_ms = 10000, bool send_connect = true);
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // The TLS client handshake inside the tunnel, trusting only ca_pem and
  // checking server_name (an IP literal or a DNS name, sent as SNI when a
  // name). False with the reason in error() when it fails.
  bool StartTls(const std::string& ca_pem, const std::string& server_name);
  // The number of certificates the server presented.
  int PeerChainLength() const;
  X509* PeerCertificate() const;

  bool Send(std::string_view bytes);
  // Reads until marker has arrived; returns everything up to and including
  // it (what follows stays for the next read), or "" on timeout/close.
  std::string ReadUntil(std::string_view marker);
  // Reads exactly n bytes, or "" on timeout/close before they arrived.
  std::string ReadBytes(std::size_t n);
  // Reads until the peer closes or the timeout passes.
  std::string ReadToClose();
  // True when the peer closes without sending anything more.
  bool PeerClosed();
  void ShutdownWrite();
  void Close();

  const std::string& error() const { return error_; }

 private:
  // Receives more bytes into pending_; false on close, timeout or error.
  bool receive();

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  std::string error_;
};

// Accepts connections on 127.0.0.1 and echoes every byte back until the
// peer closes, one connection at a time.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace sealpost::testsupport
