#pragma once
// Real redis-server processes for tests, on loopback ports of their own,
// stopped by pid; and a three-node Redis Cluster made of them.
//
//   support::RedisServer redis({.password = "s3cret"});
//   redis.Cli({"GET", "k"});            // redis-cli's answer, trimmed
//   redis.Stop(); redis.Start();        // down and back on the same port

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace sealpost::support {

class RedisServer {
 public:
  struct Options {
    std::string password{};   // requirepass
    bool cluster = false;     // a cluster node, not yet in a cluster
    bool unix_socket = false; // listens on a socket in its folder instead of TCP
    // When set, the port speaks TLS only, with this certificate chain and key
    // (PEM); clients are not asked for certificates.
    std::string tls_cert_pem{};
    std::string tls_key_pem{};
  };
  explicit RedisServer(Options options);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (again, on the same port) and waits until it answers.
  void Start();
  // Ends it with SIGTERM and waits for it to exit.
  void Stop();

  int port() const { return port_; }
  std::string socket_path() const { return dir_.File("redis.sock"); }
  // "redis://127.0.0.1:<port>" ("rediss://" with TLS, or "unix:<path>").
  std::string Url() const;
  // Runs redis-cli against this server; its standard output without the
  // trailing line end.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  const Options options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// Three cluster nodes holding every slot between them, no replicas.
class RedisCluster {
 public:
  RedisCluster();
  RedisServer& node(int i) { return *nodes_[i]; }
  const std::vector<std::unique_ptr<RedisServer>>& nodes() const { return nodes_; }

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

// A free loopback TCP port, reserved for this test program until it ends
// (support/reservedport.h).
int FreeLoopbackPort();

}  // namespace sealpost::support
