#include "fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

std::vector<std::string> SealpostArgs(const TempDir& dir, const std::string& name, const std::string& yaml,
                                      std::vector<std::string> launcher) {
  WriteFile(dir / (name + ".yaml"), yaml);
  launcher.insert(launcher.end(), {SEALPOST_BINARY, "-config", (dir / (name + ".yaml")).string()});
  return launcher;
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

Origin::Origin(const TempDir& dir, bool tls) : gates_(dir / (tls ? "tls-gates" : "gates")) {
  fs::create_directories(gates_);
  std::vector<std::string> argv = {kPython, SourcePath("tests/e2e/origin.py").string(), "--gates",
                                   gates_.string()};
  if (tls) argv.insert(argv.end(), {"--tls", (Keys::Get() / "verifier.crt").string(),
                                  (Keys::Get() / "verifier.key").string()});
  Start(std::move(argv), dir / (tls ? "tls-origin" : "origin"));
  const std::string line = process_->Stdout();
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
}

Origin::Origin(const fs::path& socket) : gates_(socket.parent_path() / "socket-gates") {
  fs::create_directories(gates_);
  Start({kPython, SourcePath("tests/e2e/origin.py").string(), "--gates", gates_.string(), "--unix",
         socket.string()},
        socket.parent_path() / "socket-origin");
}

void Origin::Start(std::vector<std::string> argv, const fs::path& logs) {
  process_ = std::make_unique<Process>(std::move(argv), logs.string() + ".out", logs.string() + ".err");
  const bool up = WaitUntil([&] { return process_->Stdout().find("listening on") != std::string::npos; });
  if (!up) throw std::runtime_error("origin did not start: " + process_->Stderr());
}

void Origin::Open(const std::string& stream, int index) const {
  WriteFile(gates_ / fmt::format("go-{}-{}", stream, index), "");
}

Sealpost::Sealpost(const TempDir& dir, const std::string& name, const std::string& yaml, std::vector<int> ports,
                   std::vector<std::string> launcher)
    : process_(SealpostArgs(dir, name, yaml, std::move(launcher)), dir / (name + ".out"), dir / (name + ".err")) {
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
  http.exit = result.status;
  if (auto cut = result.out.rfind('\n'); cut != std::string::npos) {
    http.status = std::atoi(result.out.substr(cut + 1).c_str());
    http.body = result.out.substr(0, cut);
  }
  if (result.status != 0) http.body += "curl failed: " + result.err;
  return http;
}

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::Send(const std::string& bytes) {
  for (std::size_t sent = 0; fd_ >= 0 && sent < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

bool RawClient::ReadSome(std::chrono::milliseconds bound, bool& closed) {
  closed = false;
  if (fd_ < 0) {
    closed = true;
    return false;
  }
  pollfd wait{fd_, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(bound.count())) <= 0) return false;
  char buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed = true;  // the end of the stream, or a reset
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool RawClient::ReadUntil(const std::string& text, std::chrono::milliseconds bound, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (received_.find(text, from) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    bool closed = false;
    ReadSome(left, closed);
    if (closed) return received_.find(text, from) != std::string::npos;
  }
  return true;
}

bool RawClient::ReadUntilClosed(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    bool closed = false;
    ReadSome(left, closed);
    if (closed) return true;
  }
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

std::string SignerSection(int port, const std::string& extra) {
  const Keys& keys = Keys::Get();
  return fmt::format(R"(  signer_proxy:
    listen_addr: 127.0.0.1:{}
    ca_key_file: {}
    ca_crt_file: {}
    trusted_certificates: [{}]
{}    signer:
      issuer: client
      private_key:
        type: preshared
        options:
          key_id: k1
          private_key_path: {}
)",
                     port, (keys / "intercept-ca.key").string(), (keys / "intercept-ca.crt").string(),
                     (keys / "service-ca.crt").string(), extra, (keys / "signer.key").string());
}

std::string PresharedKeyServer(const std::string& publicKeyPath) {
  return fmt::format(R"(        type: preshared
        options:
          issuer: client
          key_id: k1
          public_key_path: {}
)",
                     publicKeyPath.empty() ? (Keys::Get() / "signer.pub").string() : publicKeyPath);
}

std::string VerifierSection(const std::string& listen, const std::string& upstream, const std::string& audience,
                            const std::string& extra, const std::string& keyServer) {
  return fmt::format(R"(  verifier_proxy:
    listen_addr: {}
    shutdown_timeout: 5s
{}    verifier:
      upstream: {}
      audience: {}
      key_server:
{})",
                     listen, extra, upstream, audience, keyServer);
}

std::string RedisNonceStorage(const std::string& options) {
  std::string section = "      nonce_storage:\n        type: redis\n        options:\n";
  for (std::size_t start = 0; start < options.size();) {
    const std::size_t end = std::min(options.find('\n', start), options.size());
    section += "          " + options.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return section;
}

std::string AdminSection(int port) { return fmt::format("  admin:\n    listen_addr: 127.0.0.1:{}\n", port); }

std::string ExactAudienceClaims(const std::string& audience) {
  return fmt::format(R"(      claims_verifiers:
        - type: static
          options:
            aud: "{}"
)",
                     audience);
}

std::string Config(const std::string& signer, const std::string& verifier, const std::string& claims) {
  return "sealpost:\n" + signer + verifier + claims;
}

void ChainFixture::StartChain(const std::string& name, const std::string& claims) {
  upstream_ = std::make_unique<Upstream>(dir_);
  sealpost_ = std::make_unique<Sealpost>(
      dir_, name,
      Config(SignerSection(signerPort_),
             VerifierSection(fmt::format("127.0.0.1:{}", verifierPort_), upstream_->url(), audience_), claims),
      std::vector<int>{signerPort_, verifierPort_});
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

std::string SignerJwk(const std::string& kid) {
  auto made = Run({kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "jwk", (Keys::Get() / "signer.pub").string(), kid});
  EXPECT_EQ(made.status, 0) << made.err;
  return made.out.substr(0, made.out.find('\n'));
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
