#include "limitsfixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace sealpost::e2e {

namespace fs = std::filesystem;

fs::path DemoFile(const std::string& name) {
  static const TempDir* const keys = [] {
    auto* dir = new TempDir();
    auto made = Run({"bash", SourcePath("scripts/demo-state").string(), dir->path().string()}, 60s);
    if (made.status != 0) throw std::runtime_error("demo-state failed: " + made.err);
    return dir;
  }();
  return *keys / name;
}

Origin::Origin(const TempDir& dir, bool tls) : gates_(dir / (tls ? "tls-gates" : "gates")) {
  fs::create_directories(gates_);
  std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/e2e/origin.py").string(), "--gates",
                                   gates_.string()};
  if (tls) argv.insert(argv.end(), {"--tls", DemoFile("verifier.crt").string(), DemoFile("verifier.key").string()});
  Start(std::move(argv), dir / (tls ? "tls-origin" : "origin"));
  const std::string line = process_->Stdout();
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
}

Origin::Origin(const fs::path& socket) : gates_(socket.parent_path() / "socket-gates") {
  fs::create_directories(gates_);
  Start({"/usr/bin/python3", SourcePath("tests/e2e/origin.py").string(), "--gates", gates_.string(), "--unix",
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

Sealpost::Sealpost(const TempDir& dir, const std::string& yaml, const std::vector<int>& ports,
                   std::vector<std::string> launcher) {
  const fs::path config = dir / "sealpost.yaml";
  WriteFile(config, yaml);
  launcher.insert(launcher.end(), {SEALPOST_BINARY, "-config", config.string()});
  process_ = std::make_unique<Process>(launcher, dir / "sealpost.out", dir / "sealpost.err");
  for (int port : ports) {
    const bool up = WaitUntil([&] { return !process_->Running() || WaitForPort(port, 0ms); }) && process_->Running();
    if (!up) throw std::runtime_error(fmt::format("sealpost does not listen on {}: {}", port, Stderr()));
  }
}

std::string SignerSection(int port, const std::string& extra) {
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
                     port, DemoFile("intercept-ca.key").string(), DemoFile("intercept-ca.crt").string(),
                     DemoFile("service-ca.crt").string(), extra, DemoFile("signer.key").string());
}

std::string VerifierSection(int port, const std::string& upstream, const std::string& extra) {
  return fmt::format(R"(  verifier_proxy:
    listen_addr: 127.0.0.1:{0}
{1}    verifier:
      upstream: {2}
      audience: http://127.0.0.1:{0}
      key_server:
        type: preshared
        options:
          issuer: client
          key_id: k1
          public_key_path: {3}
)",
                     port, extra, upstream, DemoFile("signer.pub").string());
}

std::string TokenFor(const std::string& audience) {
  static int made = 0;
  const auto now = static_cast<long long>(std::time(nullptr));
  const std::string claims = fmt::format(
      R"({{"iss": "client", "aud": "{}", "iat": {}, "nbf": {}, "exp": {}, "jti": "limits-{}-{}"}})", audience, now,
      now - 5, now + 60, ::getpid(), ++made);
  auto ran = Run({"/usr/bin/python3", SourcePath("tests/e2e/jwt_tool.py").string(), "make",
                  DemoFile("signer.key").string(), claims, "--kid", "k1"});
  if (ran.status != 0) throw std::runtime_error("jwt_tool failed: " + ran.err);
  while (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
  return ran.out;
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

CurlResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = Run(argv, 30s);
  CurlResult result;
  result.exit = ran.status;
  const auto cut = ran.out.rfind('\n');
  if (cut == std::string::npos) {
    result.body = ran.err;
    return result;
  }
  result.status = std::atoi(ran.out.substr(cut + 1).c_str());
  result.body = ran.out.substr(0, cut);
  return result;
}

}  // namespace sealpost::e2e
