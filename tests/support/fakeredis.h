#pragma once
// A Redis stand-in on 127.0.0.1 (a port of the system's choice) that answers
// each command as the test's script says, in the protocol's bytes, and
// records every command it got; for replies no real server gives on cue
// (a redirect to an address of the test's choosing, say).
//
//   support::FakeRedis fake([](const std::vector<std::string>& command) {
//     return command[0] == "SET" ? std::string("-MOVED 3999 10.0.0.9:6379\r\n") : std::string("+OK\r\n");
//   });
//   ... a client talks to fake.address() ...
//   fake.Commands();   // each command as its words

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sealpost::support {

class FakeRedis {
 public:
  using Script = std::function<std::string(const std::vector<std::string>& command)>;
  explicit FakeRedis(Script script);
  ~FakeRedis();  // stops serving and joins its threads
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // The commands received so far, each as its words.
  std::vector<std::vector<std::string>> Commands() const;

 private:
  void Accept();
  void Serve(int fd);

  const Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> serving_;  // touched by the acceptor only, then joined
  mutable std::mutex mutex_;          // guards commands_
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace sealpost::support
