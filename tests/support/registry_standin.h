#pragma once
// The key registry stand-in (registry_standin.py beside this file) started as
// a child process on a free loopback port for the lifetime of the value, and
// killed by its pid when the value goes. Every request it receives is
// recorded as received; every answer comes from the script the test sets.
//
//   support::RegistryStandin registry;
//   registry.SetScript({{"routes", json::array({
//       {{"method", "GET"}, {"path", "/services/svc/keys/k1"},
//        {"answers", json::array({support::RegistryStandin::JWKAnswer(jwk_json, "max-age=60")})}}})}});
//   ... a client sends to registry.Url() ...
//   auto seen = registry.Requests();   // method, raw target, headers, body
//
// The script's form (routes, answer sequences, delays, resets, cut bodies)
// is described at the top of registry_standin.py.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/tempdir.h"

namespace sealpost::support {

struct RegistryRequest {
  std::string method;
  std::string target;   // as received, nothing decoded
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as written
  std::string body;
  double time = 0;  // when it had arrived whole, seconds since the epoch
  int active = 0;       // requests being answered then, this one included
  int connections = 0;  // connections open then

  // The first value of a header ("" when absent), names without regard to case.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  // The header names in arrival order.
  std::vector<std::string> names() const;
  // The target without its query.
  std::string path() const;
  std::string query() const;
};

class RegistryStandin {
 public:
  // Starts the stand-in with an empty script (every request answered 404).
  RegistryStandin();
  ~RegistryStandin();
  RegistryStandin(const RegistryStandin&) = delete;
  RegistryStandin& operator=(const RegistryStandin&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string Url() const;

  // Replaces the script (answer counters start again).
  void SetScript(const nlohmann::json& script);
  // Every request received so far, in arrival order.
  std::vector<RegistryRequest> Requests() const;
  // Waits (bounded) until at least n requests were received.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets the answers with "gate": name go (those waiting and those to come).
  void Open(const std::string& gate) const;

  // An answer 200 carrying a key's JWK JSON, with optional Cache-Control.
  static nlohmann::json JWKAnswer(std::string jwk_json, std::string cache_control = "");
  // A route answering requests of this method and raw path in turn.
  static nlohmann::json Route(std::string method, std::string path, nlohmann::json answers);

  pid_t pid() const { return process_->pid(); }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  TempDir dir_;
  std::string script_path_;
  std::string record_path_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  int script_version_ = 0;
};

}  // namespace sealpost::support
