#include "support/redisserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/reservedport.h"

namespace sealpost::support {
namespace {

using namespace std::chrono_literals;

const std::string kServer = "/usr/bin/redis-server";
const std::string kCli = "/usr/bin/redis-cli";
const std::string kSentinel = "/usr/bin/redis-sentinel";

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
                                   "--logfile", "", "--enable-debug-command", "local"};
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
                             "--cluster-node-timeout", std::to_string(options_.node_timeout_ms)});
  }
  if (!options_.replica_of.empty()) {
    args.insert(args.end(), {"--replicaof", options_.replica_of});
    if (!options_.password.empty()) args.insert(args.end(), {"--masterauth", options_.password});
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

void RedisServer::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  process_->Wait(20s);
  process_.reset();
}

std::vector<std::string> RedisServer::SendTogether(const std::vector<std::vector<std::string>>& commands) const {
  std::string bytes;
  for (const auto& command : commands) {
    bytes += "*" + std::to_string(command.size()) + "\r\n";
    for (const auto& arg : command) bytes += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::string> replies;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    // Each of these commands answers with one line (+OK, -ERR ...).
    std::string received;
    char buffer[4096];
    while (std::count(received.begin(), received.end(), '\n') < static_cast<long>(commands.size())) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0, end; (end = received.find("\r\n", at)) != std::string::npos; at = end + 2) {
      replies.push_back(received.substr(at, end - at));
    }
  }
  ::close(fd);
  return replies;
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

RedisCluster::RedisCluster(Options options) {
  std::vector<std::string> args = {"--cluster", "create"};
  for (int i = 0; i < 3 * (1 + options.replicas); ++i) {
    nodes_.push_back(std::make_unique<RedisServer>(
        RedisServer::Options{.cluster = true, .node_timeout_ms = options.node_timeout_ms}));
    args.push_back("127.0.0.1:" + std::to_string(nodes_.back()->port()));
  }
  args.insert(args.end(), {"--cluster-replicas", std::to_string(options.replicas), "--cluster-yes"});
  nodes_[0]->Cli(args);
  if (!WaitUntilSettled()) throw std::runtime_error("the redis cluster did not come up");
}

namespace {

// A field of INFO's "name:value" lines.
std::string InfoField(const std::string& info, const std::string& name) {
  const auto at = info.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  std::string value = info.substr(start, info.find('\n', start) - start);
  while (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

}  // namespace

bool RedisCluster::WaitUntilSettled() {
  for (int attempt = 0; attempt < 600; ++attempt) {
    bool ok = true;
    for (const auto& node : nodes_) {
      if (node->Cli({"PING"}) != "PONG") continue;  // a node the test killed
      ok = ok && node->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
      const std::string info = "\n" + node->Cli({"INFO", "replication"});
      ok = ok && (InfoField(info, "role") == "master" || InfoField(info, "master_link_status") == "up");
    }
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<RedisServer*> RedisCluster::Primaries() {
  std::vector<RedisServer*> primaries;
  for (const auto& node : nodes_) {
    const std::string info = "\n" + node->Cli({"INFO", "replication"});
    if (InfoField(info, "role") == "master") primaries.push_back(node.get());
  }
  return primaries;
}

std::vector<RedisServer*> RedisCluster::ReplicasOf(const RedisServer& primary) {
  std::vector<RedisServer*> replicas;
  for (const auto& node : nodes_) {
    const std::string info = "\n" + node->Cli({"INFO", "replication"});
    if (InfoField(info, "role") == "slave" && InfoField(info, "master_port") == std::to_string(primary.port())) {
      replicas.push_back(node.get());
    }
  }
  return replicas;
}

RedisSentinels::RedisSentinels(int primary_port, Options options) : options_(std::move(options)) {
  for (int i = 0; i < options_.count; ++i) {
    const int port = FreeLoopbackPort();
    ports_.push_back(port);
    std::string conf = "port " + std::to_string(port) + "\nbind 127.0.0.1\ndaemonize no\nlogfile \"\"\n" +
                       "dir " + dir_.path().string() + "\n" + "sentinel monitor mymaster 127.0.0.1 " +
                       std::to_string(primary_port) + " 2\n" +
                       "sentinel down-after-milliseconds mymaster 1000\n"
                       "sentinel failover-timeout mymaster 10000\n";
    if (!options_.password.empty()) {
      conf += "requirepass " + options_.password + "\nsentinel sentinel-pass " + options_.password + "\n";
    }
    if (!options_.primary_password.empty()) conf += "sentinel auth-pass mymaster " + options_.primary_password + "\n";
    // Sentinel rewrites its file as it learns: each its own.
    const std::string path = dir_.Write("sentinel" + std::to_string(i) + ".conf", conf);
    processes_.push_back(std::make_unique<Process>(kSentinel, std::vector<std::string>{path}));
  }
  for (int i = 0; i < options_.count; ++i) {
    bool up = false;
    for (int attempt = 0; attempt < 200 && !up; ++attempt) {
      up = Cli(i, {"PING"}) == "PONG";
      if (!up) std::this_thread::sleep_for(25ms);
    }
    if (!up) throw std::runtime_error("redis-sentinel did not start: " + processes_[i]->Stderr());
  }
  // Each must know the others before a failover can reach its quorum.
  for (int attempt = 0; attempt < 400; ++attempt) {
    bool all = true;
    for (int i = 0; i < options_.count; ++i) {
      const std::string info = "\n" + Cli(i, {"SENTINEL", "MASTER", "mymaster"});
      all = all && info.find("\nnum-other-sentinels\n" + std::to_string(options_.count - 1)) != std::string::npos;
    }
    if (all) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("the redis sentinels did not find each other");
}

RedisSentinels::~RedisSentinels() {
  for (auto& process : processes_) {
    process->Signal(SIGTERM);
    process->Wait(20s);
  }
}

std::string RedisSentinels::Hosts() const {
  std::string hosts;
  for (int port : ports_) hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  return hosts;
}

int RedisSentinels::PrimaryPort() const {
  for (int i = 0; i < options_.count; ++i) {
    const std::string answer = Cli(i, {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", "mymaster"});
    const auto line = answer.find('\n');
    if (line != std::string::npos) return std::stoi(answer.substr(line + 1));
  }
  return 0;
}

bool RedisSentinels::WaitUntilReplicasKnown(int n) const {
  for (int attempt = 0; attempt < 600; ++attempt) {
    bool all = true;
    for (int i = 0; i < options_.count; ++i) {
      const std::string replicas = "\n" + Cli(i, {"SENTINEL", "REPLICAS", "mymaster"}) + "\n";
      int healthy = 0;
      for (auto at = replicas.find("\nflags\nslave\n"); at != std::string::npos;
           at = replicas.find("\nflags\nslave\n", at + 1)) {
        ++healthy;
      }
      all = all && healthy >= n;
    }
    if (all) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string RedisSentinels::Cli(int i, const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kCli, "-h", "127.0.0.1", "-p", std::to_string(ports_[i])};
  if (!options_.password.empty()) argv.insert(argv.end(), {"-a", options_.password, "--no-auth-warning"});
  argv.insert(argv.end(), args.begin(), args.end());
  return Trim(RunQuick(argv));
}

}  // namespace sealpost::support
