#include "support/registry_standin.h"

#include <strings.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace sealpost::support {

using nlohmann::json;

std::string RegistryRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) return value;
  }
  return "";
}

bool RegistryRequest::has(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) return true;
  }
  return false;
}

std::vector<std::string> RegistryRequest::names() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) out.push_back(key);
  return out;
}

std::string RegistryRequest::path() const { return target.substr(0, target.find('?')); }

std::string RegistryRequest::query() const {
  auto cut = target.find('?');
  return cut == std::string::npos ? "" : target.substr(cut + 1);
}

RegistryStandin::RegistryStandin()
    : script_path_(dir_.File("script.json")), record_path_(dir_.File("record.jsonl")) {
  dir_.Write("script.json", "{}");
  dir_.Write("record.jsonl", "");
  process_ = std::make_unique<Process>(
      "/usr/bin/python3", std::vector<std::string>{std::string(SEALPOST_SOURCE_DIR) + "/tests/support/registry_standin.py",
                                                   "--script", script_path_, "--record", record_path_});
  const std::string prefix = "listening on 127.0.0.1:";
  for (int i = 0; i < 1000; ++i) {
    std::string out = process_->Stdout();
    if (auto at = out.find(prefix); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = std::stoi(out.substr(at + prefix.size()));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("registry stand-in did not start: " + process_->Stderr());
}

RegistryStandin::~RegistryStandin() { process_->Wait(std::chrono::milliseconds(0)); }

std::string RegistryStandin::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void RegistryStandin::SetScript(const json& script) {
  // Written beside and renamed over, so the stand-in never reads half a script.
  std::string next = dir_.Write(fmt::format("script.{}.json", ++script_version_), script.dump());
  std::filesystem::rename(next, script_path_);
}

void RegistryStandin::Open(const std::string& gate) const { dir_.Write("gate-" + gate, ""); }

std::vector<RegistryRequest> RegistryStandin::Requests() const {
  std::ifstream in(record_path_);
  std::vector<RegistryRequest> out;
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written has no end yet; it is read next time.
    if (in.eof()) break;
    json entry = json::parse(line);
    RegistryRequest request;
    request.method = entry["method"];
    request.target = entry["target"];
    request.version = entry["version"];
    for (const auto& pair : entry["headers"]) request.headers.emplace_back(pair[0], pair[1]);
    request.body = entry["body"];
    request.time = entry["time"];
    request.active = entry["active"];
    request.connections = entry["connections"];
    out.push_back(std::move(request));
  }
  return out;
}

bool RegistryStandin::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Requests().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

json RegistryStandin::JWKAnswer(std::string jwk_json, std::string cache_control) {
  json answer = {{"status", 200},
                 {"headers", json::array({json::array({"Content-Type", "application/json"})})},
                 {"body", std::move(jwk_json)}};
  if (!cache_control.empty()) answer["headers"].push_back(json::array({"Cache-Control", std::move(cache_control)}));
  return answer;
}

json RegistryStandin::Route(std::string method, std::string path, json answers) {
  return {{"method", std::move(method)}, {"path", std::move(path)}, {"answers", std::move(answers)}};
}

}  // namespace sealpost::support
