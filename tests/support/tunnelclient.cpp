#include "support/tunnelclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <utility>

namespace sealpost::testsupport {

TunnelClient::TunnelClient(int proxy_port, const std::string& target, int timeout_ms, bool send_connect) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(proxy_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  if (send_connect) Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
}

TunnelClient::~TunnelClient() { Close(); }

bool TunnelClient::StartTls(const std::string& ca_pem, const std::string& server_name) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  ssl_ = SSL_new(ctx_);
  unsigned char ip[16];
  if (inet_pton(AF_INET, server_name.c_str(), ip) == 1 || inet_pton(AF_INET6, server_name.c_str(), ip) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set1_host(ssl_, server_name.c_str());
  }
  // Bytes already read past the CONNECT answer would belong to TLS; there
  // are none, since the proxy says nothing more before the client speaks.
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    error_ = std::string("TLS handshake: ") + buf + " verify=" +
             X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
    ERR_clear_error();
    return false;
  }
  return true;
}

int TunnelClient::PeerChainLength() const {
  STACK_OF(X509)* chain = ssl_ ? SSL_get_peer_cert_chain(ssl_) : nullptr;
  return chain ? sk_X509_num(chain) : 0;
}

X509* TunnelClient::PeerCertificate() const { return ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr; }

bool TunnelClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                        : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TunnelClient::receive() {
  if (fd_ < 0) return false;
  char buf[16384];
  const long n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ERR_clear_error();
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string TunnelClient::ReadUntil(std::string_view marker) {
  for (;;) {
    if (auto at = pending_.find(marker); at != std::string::npos) {
      std::string out = pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return out;
    }
    if (!receive()) return "";
  }
}

std::string TunnelClient::ReadBytes(std::size_t n) {
  while (pending_.size() < n) {
    if (!receive()) return "";
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string TunnelClient::ReadToClose() {
  while (receive()) {
  }
  return std::exchange(pending_, std::string());
}

bool TunnelClient::PeerClosed() {
  if (!pending_.empty()) return false;
  return !receive() && pending_.empty();
}

void TunnelClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TunnelClient::Close() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

EchoServer::EchoServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char buf[4096];
      long n;
      while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) ::send(peer, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      ::close(peer);
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

}  // namespace sealpost::testsupport
