#pragma once
// Real redis-server processes for tests, on loopback ports of their own,
// stopped by pid; a Redis Cluster made of them (three primaries, with or
// without a replica each); and Sentinels watching a primary.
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
    int node_timeout_ms = 5000;  // cluster-node-timeout: how long until a silent node counts as failed
    std::string replica_of{};    // "127.0.0.1 <port>": starts as that primary's replica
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
  // Ends it with SIGKILL at once: a crash, with nothing handed over.
  void Kill();

  int port() const { return port_; }
  std::string socket_path() const { return dir_.File("redis.sock"); }
  // "redis://127.0.0.1:<port>" ("rediss://" with TLS, or "unix:<path>").
  std::string Url() const;
  // Runs redis-cli against this server; its standard output without the
  // trailing line end.
  std::string Cli(const std::vector<std::string>& args) const;
  // Sends the commands in one write on one connection and waits (at most
  // 30 s) for as many replies; the replies' first lines.
  std::vector<std::string> SendTogether(const std::vector<std::vector<std::string>>& commands) const;

 private:
  const Options options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// Three cluster primaries holding every slot between them, each with as
// many replicas as asked, in sync before the constructor returns.
class RedisCluster {
 public:
  struct Options {
    int replicas = 0;  // per primary
    int node_timeout_ms = 5000;
  };
  explicit RedisCluster(Options options);
  RedisCluster() : RedisCluster(Options{}) {}
  RedisServer& node(int i) { return *nodes_[i]; }
  const std::vector<std::unique_ptr<RedisServer>>& nodes() const { return nodes_; }
  // The nodes that serve slots now, and the replicas of one of them, as the
  // nodes report their roles.
  std::vector<RedisServer*> Primaries();
  std::vector<RedisServer*> ReplicasOf(const RedisServer& primary);
  // Until every live node calls the cluster whole and every replica is
  // linked to its primary, at most 30 s; false when that did not happen.
  bool WaitUntilSettled();

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

// Redis Sentinels, each on a loopback port of its own, all watching the
// primary "mymaster" at the given port (quorum 2, a primary counts as down
// after 1 s of silence).
class RedisSentinels {
 public:
  struct Options {
    int count = 3;
    std::string password{};         // requirepass of the Sentinels
    std::string primary_password{}; // what they log in to the primary with
  };
  RedisSentinels(int primary_port, Options options);
  ~RedisSentinels();
  // "127.0.0.1:p1,127.0.0.1:p2,...".
  std::string Hosts() const;
  // The primary's port the Sentinels agree on (asking the first that answers).
  int PrimaryPort() const;
  // Runs redis-cli against Sentinel i.
  std::string Cli(int i, const std::vector<std::string>& args) const;
  // Until every Sentinel knows n replicas in good health, at most 30 s.
  bool WaitUntilReplicasKnown(int n) const;

 private:
  const Options options_;
  TempDir dir_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<Process>> processes_;
};

// A free loopback TCP port, reserved for this test program until it ends
// (support/reservedport.h).
int FreeLoopbackPort();

}  // namespace sealpost::support
