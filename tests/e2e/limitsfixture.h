#pragma once
// What the tests of time limits, connection limits and streaming share: the
// demo key material, a scripted origin (tests/e2e/origin.py), the binary
// with both proxies in front of it, a raw client socket and curl.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace sealpost::e2e {

// scripts/demo-state's files, made once per test program.
std::filesystem::path DemoFile(const std::string& name);

// origin.py on a free loopback port, plain or with the demo's service
// certificate (for 127.0.0.1 and localhost), or on a Unix socket.
class Origin {
 public:
  Origin(const TempDir& dir, bool tls);
  explicit Origin(const std::filesystem::path& socket);
  int port() const { return port_; }
  // Lets /events/N/stream send event index.
  void Open(const std::string& stream, int index) const;

 private:
  void Start(std::vector<std::string> argv, const std::filesystem::path& logs);

  std::filesystem::path gates_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The binary with the given configuration, once its ports accept.
// launcher: words put before the binary (a resource limit, say).
class Sealpost {
 public:
  Sealpost(const TempDir& dir, const std::string& yaml, const std::vector<int>& ports,
           std::vector<std::string> launcher = {});
  Process& process() { return *process_; }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  std::unique_ptr<Process> process_;
};

// A signer proxy section on port: the demo's preshared key, interception
// CA and trusted service CA; extra lines go in at the proxy's level.
std::string SignerSection(int port, const std::string& extra = "");
// A verifier proxy section on port in front of upstream, with the
// audience "http://127.0.0.1:<port>".
std::string VerifierSection(int port, const std::string& upstream, const std::string& extra = "");

// A fresh token of the demo signer for the audience, made by python3-jwt.
std::string TokenFor(const std::string& audience);

// A plain TCP connection to 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads until text has come at or after from in what was received (true),
  // or the peer closed or bound passed.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds bound, std::size_t from = 0);
  // Reads until the peer closes (true) or bound passes.
  bool ReadUntilClosed(std::chrono::milliseconds bound);
  // Everything read so far.
  const std::string& received() const { return received_; }

 private:
  // One read of what is there within bound; false when the peer closed.
  bool ReadSome(std::chrono::milliseconds bound, bool& closed);
  int fd_ = -1;
  std::string received_;
};

struct CurlResult {
  int exit = -1;     // curl's exit status (-1 when it had to be killed)
  int status = 0;    // HTTP status
  std::string body;
};
// curl -sS with the given arguments (at most 20 s).
CurlResult Curl(std::vector<std::string> args);

}  // namespace sealpost::e2e
