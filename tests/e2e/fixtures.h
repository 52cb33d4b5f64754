#pragma once
// What the end-to-end test files share: the key material of a run, the
// example upstream, a sealpost process with a configuration text, curl, the
// configuration sections of a signer and a verifier, and tokens made by
// python3-jwt.
//
//   Sealpost sealpost(dir, "name", Config(SignerSection(port), VerifierSection(...)), {port});
//   Http http = Curl({"--proxy", proxy, url});

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/tunnelclient.h"

namespace sealpost::e2e {

inline const std::string kPython = "/usr/bin/python3";

// Key material shared by every test of a run: made once.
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

// One sealpost process with the given configuration text; waits until it
// listens on each of ports.
class Sealpost {
 public:
  Sealpost(const TempDir& dir, const std::string& name, const std::string& yaml, std::vector<int> ports = {});
  Process& process() { return process_; }
  std::string Stderr() const { return process_.Stderr(); }

 private:
  Process process_;
};

struct Http {
  int status = 0;
  std::string body;
};

// curl, with the status code on the last line of its output.
Http Curl(std::vector<std::string> args);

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
// id "k1"), or a section that disables it.
std::string SignerSection(int port, bool enabled = true);
// The verifier trusting the signer's key; extra goes into verifier_proxy.
std::string VerifierSection(const std::string& listen, const std::string& upstream, const std::string& audience,
                            const std::string& extra = "");
std::string Config(const std::string& signer, const std::string& verifier, const std::string& claims = "");

std::int64_t Now();

// A token made by python3-jwt, an implementation independent of ours.
std::string PythonToken(const nlohmann::json& claims, const std::vector<std::string>& flags = {},
                        const std::string& key = "signer.key");
// Claims the verifier accepts for the audience, with a fresh jti.
nlohmann::json ClaimsFor(const std::string& audience);
// What the upstream saw, from its 200 answer.
nlohmann::json Seen(const Http& http);

}  // namespace sealpost::e2e
