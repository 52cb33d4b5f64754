#pragma once
// Loopback peers for proxy tests, each serving on 127.0.0.1 with a port of
// the system's choice from a thread of its own:
// - RecordingOrigin: an HTTP or HTTPS origin that records every request and
//   answers 200 with the body "origin saw <target>";
// - UpstreamConnectProxy: a plain or TLS HTTP proxy that serves CONNECT only,
//   either relaying to the target or refusing with a given status and body.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sealpost::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (names without regard to case), or "".
  std::string Header(const std::string& name) const;
  int Count(const std::string& name) const;
};

struct TlsIdentity {
  std::string cert_pem;  // chain, leaf first
  std::string key_pem;
};

class RecordingOrigin {
 public:
  // Plain HTTP without an identity, HTTPS with one.
  explicit RecordingOrigin(const TlsIdentity* tls = nullptr);
  ~RecordingOrigin();
  RecordingOrigin(const RecordingOrigin&) = delete;
  RecordingOrigin& operator=(const RecordingOrigin&) = delete;

  std::uint16_t port() const;
  std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far.
  int Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class UpstreamConnectProxy {
 public:
  struct Options {
    const TlsIdentity* tls = nullptr;  // a TLS proxy when set
    int refuse_status = 0;             // answer CONNECT with this status instead of relaying
    std::string refuse_body;
  };
  explicit UpstreamConnectProxy(Options options);
  ~UpstreamConnectProxy();
  UpstreamConnectProxy(const UpstreamConnectProxy&) = delete;
  UpstreamConnectProxy& operator=(const UpstreamConnectProxy&) = delete;

  std::uint16_t port() const;
  // The CONNECT requests received, in order.
  std::vector<RecordedRequest> Connects() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sealpost::testsupport
