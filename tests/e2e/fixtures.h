#pragma once
// What the end-to-end test files share: the key material of a run, the
// example upstream, a scripted origin (tests/e2e/origin.py), a sealpost
// process with a configuration text, curl and a raw client socket, the
// configuration sections of a signer and a verifier, and tokens made by
// python3-jwt.
//
//   Sealpost sealpost(dir, "name", Config(SignerSection(port), VerifierSection(...)), {port});
//   Http http = Curl({"--proxy", proxy, url});

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/tunnelclient.h"

namespace sealpost::e2e {

inline const std::string kPython = "/usr/bin/python3";

// Key material shared by every test of a run, made once: scripts/demo-state's
// files (signer.key/.pub, intercept-ca.*, service-ca.crt, verifier.crt/.key)
// and other.key, a second signing key.
class Keys {
 public:
  static const Keys& Get();
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  Keys();
  TempDir dir_;
};

// examples/upstream.py on a TCP port or a Unix socket.
class Upstream {
 public:
  explicit Upstream(const TempDir& dir, std::optional<std::filesystem::path> socket = std::nullopt);
  int port() const { return port_; }
  std::string url() const;
  std::string Stdout() const { return process_.Stdout(); }

 private:
  Process process_;
  int port_ = 0;
};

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

// One sealpost process with the given configuration text (in <name>.yaml,
// its output in <name>.out and .err); waits until it listens on each of
// ports. launcher: words put before the binary (a resource limit, say).
class Sealpost {
 public:
  Sealpost(const TempDir& dir, const std::string& name, const std::string& yaml, std::vector<int> ports = {},
           std::vector<std::string> launcher = {});
  Process& process() { return process_; }
  std::string Stderr() const { return process_.Stderr(); }

 private:
  Process process_;
};

struct Http {
  int status = 0;    // 0: no answer arrived
  std::string body;  // when curl failed, its error text follows
  int exit = 0;      // curl's exit status (-1 when it had to be killed)
};

// curl -sS (at most 20 s), with the status code on the last line of its output.
Http Curl(std::vector<std::string> args);

// A plain TCP connection to 127.0.0.1:port that keeps all it received.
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

// "name{labels}" -> value, for every sample line of a Prometheus scrape.
std::map<std::string, std::string> Samples(const std::string& scrape);

// One answer read off a raw connection: the head, then the body by its
// Content-Length or up to the last chunk.
struct Answer {
  int status = 0;  // 0: no whole head arrived
  std::string head;
  std::string body;
};
Answer ReadAnswer(testsupport::TunnelClient& client);

// The signer on 127.0.0.1:port with the run's keys (issuer "client", key
// id "k1"), its interception CA and trusting the service CA; extra lines go
// in at the proxy's level.
std::string SignerSection(int port, const std::string& extra = "");
// A verifier's key server trusting the signer's key (or the key in
// publicKeyPath), as the lines under "key_server:".
std::string PresharedKeyServer(const std::string& publicKeyPath = "");
// The verifier; extra lines go in at the proxy's level.
std::string VerifierSection(const std::string& listen, const std::string& upstream, const std::string& audience,
                            const std::string& extra = "", const std::string& keyServer = PresharedKeyServer());
// A verifier's "redis" nonce storage with these options, one "name: value"
// a line, as lines under "verifier:" (to follow VerifierSection).
std::string RedisNonceStorage(const std::string& options);
// The admin listener on 127.0.0.1:port.
std::string AdminSection(int port);
// Sections that turn a proxy off.
inline const std::string kNoSigner = "  signer_proxy:\n    enabled: false\n";
inline const std::string kNoVerifier = "  verifier_proxy:\n    enabled: false\n";
// The verifier's claims verifiers, for Config: the static one, which wants
// "aud" to be the audience text exactly (the audience check itself ignores
// letter case).
std::string ExactAudienceClaims(const std::string& audience);
std::string Config(const std::string& signer, const std::string& verifier, const std::string& claims = "");

// Both proxies on free loopback ports in front of the example upstream, for
// fixtures of tests that go through the whole chain.
class ChainFixture : public ::testing::Test {
 protected:
  // Starts them; claims as for Config.
  void StartChain(const std::string& name, const std::string& claims = "");

  TempDir dir_;
  std::unique_ptr<Upstream> upstream_;
  std::unique_ptr<Sealpost> sealpost_;
  const int signerPort_ = FreePort();
  const int verifierPort_ = FreePort();
  const std::string audience_ = "http://127.0.0.1:" + std::to_string(verifierPort_);  // the verifier's
};

std::int64_t Now();

// A token made by python3-jwt, an implementation independent of ours.
std::string PythonToken(const nlohmann::json& claims, const std::vector<std::string>& flags = {},
                        const std::string& key = "signer.key");
// The signer's public key as JWK JSON under the key id, made by python3-jwt.
std::string SignerJwk(const std::string& kid);
// Claims the verifier accepts for the audience, with a fresh jti.
nlohmann::json ClaimsFor(const std::string& audience);
// What the upstream saw, from its 200 answer.
nlohmann::json Seen(const Http& http);

}  // namespace sealpost::e2e
