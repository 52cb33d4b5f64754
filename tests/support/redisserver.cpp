#include "support/redisserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/reservedport.h"

namespace sealpost::support {
namespace {

using namespace std::chrono_literals;

const std::string kServer = "/usr/bin/redis-server";
const std::string kCli = "/usr/bin/redis-cli";

// Runs a short command and gives its standard output.
std::string RunQuick(const std::vector<std::string>& argv) {
  Process process(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (process.Wait(30s).timed_out) throw std::runtime_error("redis-cli did not end");
  return process.Stdout();
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A cluster node also listens on its port + 10000 (the cluster bus), so
// its port must be at most 55535 and both must be free; both stay reserved.
int FreeClusterPort() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = 20000 + (::getpid() * 7919 + attempt * 104729) % 25000;
    if (ReserveLoopbackPort(port) && ReserveLoopbackPort(port + 10000)) return port;
  }
  throw std::runtime_error("no free port pair for a cluster node");
}

}  // namespace

int FreeLoopbackPort() { return ReservedLoopbackPort(); }

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  port_ = options_.unix_socket ? 0 : options_.cluster ? FreeClusterPort() : FreeLoopbackPort();
  Start();
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  std::vector<std::string> args = {"--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", dir_.path().string(),
                                   "--logfile", ""};
  if (!options_.password.empty()) args.insert(args.end(), {"--requirepass", options_.password});
  if (options_.unix_socket) args.insert(args.end(), {"--unixsocket", socket_path()});
  if (!options_.tls_cert_pem.empty()) {
    args[1] = "0";  // no plain port
    args.insert(args.end(), {"--tls-port", std::to_string(port_), "--tls-cert-file",
                             dir_.Write("cert.pem", options_.tls_cert_pem), "--tls-key-file",
                             dir_.Write("key.pem", options_.tls_key_pem), "--tls-auth-clients", "no"});
  }
  if (options_.cluster) {
    args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file", dir_.File("nodes.conf"),
                             "--cluster-node-timeout", "5000"});
  }
  process_ = std::make_unique<Process>(kServer, args);
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string answer = Cli({"PING"});
    if (answer == "PONG") return;
    std::this_thread::sleep_for(25ms);
  }
  throw std::runtime_error("redis-server did not start: " + process_->Stdout() + process_->Stderr());
}

void RedisServer::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  auto exit = process_->Wait(20s);
  process_.reset();
  if (exit.timed_out) throw std::runtime_error("redis-server did not stop");
}

std::string RedisServer::Url() const {
  if (options_.unix_socket) return "unix:" + socket_path();
  const char* scheme = options_.tls_cert_pem.empty() ? "redis" : "rediss";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kCli};
  if (options_.unix_socket) {
    argv.insert(argv.end(), {"-s", socket_path()});
  } else {
    argv.insert(argv.end(), {"-h", "127.0.0.1", "-p", std::to_string(port_)});
  }
  if (!options_.password.empty()) argv.insert(argv.end(), {"-a", options_.password, "--no-auth-warning"});
  // The chain's own CA (its last certificate) is what redis-cli trusts.
  if (!options_.tls_cert_pem.empty()) argv.insert(argv.end(), {"--tls", "--cacert", dir_.File("cert.pem")});
  argv.insert(argv.end(), args.begin(), args.end());
  return Trim(RunQuick(argv));
}

RedisCluster::RedisCluster() {
  std::vector<std::string> args = {"--cluster", "create"};
  for (int i = 0; i < 3; ++i) {
    nodes_.push_back(std::make_unique<RedisServer>(RedisServer::Options{.cluster = true}));
    args.push_back("127.0.0.1:" + std::to_string(nodes_.back()->port()));
  }
  args.insert(args.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  nodes_[0]->Cli(args);
  // Every node must agree that the cluster is whole before it serves.
  for (int attempt = 0; attempt < 400; ++attempt) {
    bool ok = true;
    for (const auto& node : nodes_) {
      ok = ok && node->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
    }
    if (ok) return;
    std::this_thread::sleep_for(25ms);
  }
  throw std::runtime_error("the redis cluster did not come up");
}

}  // namespace sealpost::support
