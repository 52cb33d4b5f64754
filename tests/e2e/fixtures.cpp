#include "fixtures.h"

#include <unistd.h>

#include <cctype>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sealpost::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

const Keys& Keys::Get() {
  static const Keys keys;
  return keys;
}

Keys::Keys() {
  auto made = Run({"bash", SourcePath("scripts/demo-state").string(), dir_.path().string()}, 60s);
  if (made.status != 0) throw std::runtime_error("demo-state failed: " + made.err);
  auto other = Run({"openssl", "genrsa", "-traditional", "-out", (dir_ / "other.key").string(), "2048"});
  if (other.status != 0) throw std::runtime_error("openssl genrsa failed: " + other.err);
}

namespace {

std::vector<std::string> UpstreamArgs(const std::optional<fs::path>& socket) {
  std::vector<std::string> args = {kPython, SourcePath("examples/upstream.py").string(), "--quiet"};
  if (socket) {
    args.insert(args.end(), {"--unix", socket->string()});
  } else {
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  }
  return args;
}

std::string UpstreamFile(const std::optional<fs::path>& socket, const std::string& what) {
  return (socket ? "unix-upstream." : "upstream.") + what;
}

std::vector<std::string> SealpostArgs(const TempDir& dir, const std::string& name, const std::string& yaml) {
  WriteFile(dir / (name + ".yaml"), yaml);
  return {SEALPOST_BINARY, "-config", (dir / (name + ".yaml")).string()};
}

}  // namespace

Upstream::Upstream(const TempDir& dir, std::optional<fs::path> socket)
    : process_(UpstreamArgs(socket), dir / UpstreamFile(socket, "out"), dir / UpstreamFile(socket, "err")) {
  bool up = WaitUntil([&] { return process_.Stdout().find("listening on") != std::string::npos; });
  if (!up) throw std::runtime_error("upstream did not start: " + process_.Stderr());
  std::string line = process_.Stdout();
  if (!socket) port_ = std::stoi(line.substr(line.rfind(':') + 1));
}

std::string Upstream::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

Sealpost::Sealpost(const TempDir& dir, const std::string& name, const std::string& yaml, std::vector<int> ports)
    : process_(SealpostArgs(dir, name, yaml), dir / (name + ".out"), dir / (name + ".err")) {
  for (int port : ports) {
    bool up = WaitUntil([&] { return !process_.Running() || WaitForPort(port, 0ms); }) && process_.Running();
    if (!up) throw std::runtime_error(fmt::format("{} does not listen on {}: {}", name, port, Stderr()));
  }
}

Http Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = Run(argv, 30s);
  Http http;
  auto cut = result.out.rfind('\n');
  if (result.status != 0 || cut == std::string::npos) {
    http.body = "curl failed: " + result.err;
    return http;
  }
  http.status = std::stoi(result.out.substr(cut + 1));
  http.body = result.out.substr(0, cut);
  return http;
}

std::map<std::string, std::string> Samples(const std::string& scrape) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto cut = line.rfind(' ');
    samples[line.substr(0, cut)] = line.substr(cut + 1);
  }
  return samples;
}

Answer ReadAnswer(testsupport::TunnelClient& client) {
  Answer answer;
  answer.head = client.ReadUntil("\r\n\r\n");
  if (answer.head.size() < 12 || !answer.head.starts_with("HTTP/1.")) return answer;
  answer.status = std::stoi(answer.head.substr(9, 3));
  std::string lower = answer.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    answer.body = client.ReadBytes(std::stoul(lower.substr(at + 18)));
  } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    answer.body = client.ReadUntil("0\r\n\r\n");
  }
  return answer;
}

std::string SignerSection(int port, bool enabled) {
  if (!enabled) return "  signer_proxy:\n    enabled: false\n";
  const Keys& keys = Keys::Get();
  return fmt::format(R"(  signer_proxy:
    listen_addr: 127.0.0.1:{}
    ca_key_file: {}
    ca_crt_file: {}
    trusted_certificates: [{}]
    signer:
      issuer: client
      private_key:
        type: preshared
        options:
          key_id: k1
          private_key_path: {}
)",
                     port, (keys / "intercept-ca.key").string(), (keys / "intercept-ca.crt").string(),
                     (keys / "service-ca.crt").string(), (keys / "signer.key").string());
}

std::string VerifierSection(const std::string& listen, const std::string& upstream, const std::string& audience,
                            const std::string& extra) {
  const Keys& keys = Keys::Get();
  return fmt::format(R"(  verifier_proxy:
    listen_addr: {}
    shutdown_timeout: 5s
{}    verifier:
      upstream: {}
      audience: {}
      key_server:
        type: preshared
        options:
          issuer: client
          key_id: k1
          public_key_path: {}
)",
                     listen, extra, upstream, audience, (keys / "signer.pub").string());
}

std::string Config(const std::string& signer, const std::string& verifier, const std::string& claims) {
  return "sealpost:\n" + signer + verifier + claims;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string PythonToken(const json& claims, const std::vector<std::string>& flags, const std::string& key) {
  std::vector<std::string> argv = {kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "make",
                                   (Keys::Get() / key).string(), claims.dump(), "--kid", "k1"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto made = Run(argv);
  EXPECT_EQ(made.status, 0) << made.err;
  std::string token = made.out;
  while (!token.empty() && (token.back() == '\n')) token.pop_back();
  return token;
}

json ClaimsFor(const std::string& audience) {
  static int nextJti = 0;
  std::int64_t now = Now();
  return {{"iss", "client"}, {"aud", audience}, {"iat", now}, {"nbf", now - 5}, {"exp", now + 60},
          {"jti", fmt::format("py-{}-{}", getpid(), ++nextJti)}};
}

json Seen(const Http& http) {
  EXPECT_EQ(http.status, 200) << http.body;
  auto parsed = json::parse(http.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << http.body;
  return parsed;
}

}  // namespace sealpost::e2e
