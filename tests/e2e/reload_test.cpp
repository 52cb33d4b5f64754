// Reloads of the real binary on SIGHUP: a key replaced on disk, broken
// configurations, replays across a reload, a moved listener, and fifty
// reloads under load from a Python client.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "harness.h"
#include "support/files.h"

namespace sealpost::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// How often text occurs in whole.
std::size_t Count(const std::string& whole, const std::string& text) {
  std::size_t n = 0;
  for (auto at = whole.find(text); at != std::string::npos; at = whole.find(text, at + text.size())) ++n;
  return n;
}

// One line of /proc/PID/status ("VmRSS", "Threads") as a number.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
  return n;
}

// What the descriptors are, for a failure's message.
std::string DescriptorList(pid_t pid) {
  std::map<std::string, int> kinds;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    ++kinds[target.substr(0, target.find(':'))];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += fmt::format("{} x{}; ", kind, n);
  return out;
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The verifier's key is a file of the test's own, replaced on disk.
    fs::copy_file(Keys::Get() / "signer.pub", dir_ / "verifier.pub");
    auto pub = e2e::Run({"openssl", "rsa", "-in", (Keys::Get() / "other.key").string(), "-pubout", "-out",
                    (dir_ / "other.pub").string()});
    ASSERT_EQ(pub.status, 0) << pub.err;
  }

  std::string KeyServer() const { return PresharedKeyServer((dir_ / "verifier.pub").string()); }

  // The verifier on port (extra lines at the proxy's level) and the admin
  // listener; nonceExtra goes under the verifier's nonce storage options.
  std::string Yaml(int port, const std::string& upstream, const std::string& extra = "",
                   const std::string& nonceOptions = "") const {
    std::string verifier = VerifierSection(fmt::format("127.0.0.1:{}", port), upstream, audience_, extra, KeyServer());
    if (!nonceOptions.empty()) verifier += "      nonce_storage:\n        type: local\n        options:\n" + nonceOptions;
    return Config(AdminSection(adminPort_) + kNoSigner, verifier);
  }

  void Start(const std::string& yaml, std::vector<int> ports) {
    sealpost_ = std::make_unique<Sealpost>(dir_, "reload", yaml, ports);
  }

  // Writes the configuration and sends SIGHUP; true once the reload's line
  // (success or refusal) has been written.
  bool Reload(const std::string& yaml) {
    WriteFile(dir_ / "reload.yaml", yaml);
    const std::size_t before = Lines();
    sealpost_->process().Signal(SIGHUP);
    return WaitUntil([&] { return Lines() > before; }, 30s);
  }
  std::size_t Lines() const {
    const std::string err = sealpost_->Stderr();
    return Count(err, "Configuration reloaded") + Count(err, "Configuration not reloaded");
  }

  Http Get(int port, const std::string& token, const std::string& path = "/direct") {
    return Curl({"-H", "Authorization: Bearer " + token, fmt::format("http://127.0.0.1:{}{}", port, path)});
  }
  std::string OldKeyToken() const { return PythonToken(ClaimsFor(audience_)); }
  std::string NewKeyToken() const { return PythonToken(ClaimsFor(audience_), {}, "other.key"); }

  std::map<std::string, std::string> Scrape() {
    Http scraped = Curl({fmt::format("http://127.0.0.1:{}/metrics", adminPort_)});
    EXPECT_EQ(scraped.status, 200) << scraped.body;
    return Samples(scraped.body);
  }

  static std::string RawGet(int port, const std::string& path, const std::string& token) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", path, port, token);
  }

  TempDir dir_;
  const int port_ = FreePort();
  const int adminPort_ = FreePort();
  const std::string audience_ = fmt::format("http://127.0.0.1:{}", port_);
  std::unique_ptr<Sealpost> sealpost_;
};

TEST_F(ReloadTest, KeyReplacedOnDiskTakesEffectWithoutDroppingRequestsOrConnections) {
  Origin origin(dir_, false);
  const std::string upstream = fmt::format("http://127.0.0.1:{}", origin.port());
  Start(Yaml(port_, upstream), {port_, adminPort_});
  ASSERT_EQ(Get(port_, OldKeyToken()).status, 200);

  // A kept-alive connection that has carried one request, and a request
  // admitted before the reload whose answer is still coming.
  RawClient kept(port_);
  kept.Send(RawGet(port_, "/direct", OldKeyToken()));
  ASSERT_TRUE(kept.ReadUntil("ok\n", 20s)) << kept.received();
  RawClient inFlight(port_);
  inFlight.Send(RawGet(port_, "/events/2/across", OldKeyToken()));
  ASSERT_TRUE(inFlight.ReadUntil("event 1\n", 20s)) << inFlight.received();

  fs::copy_file(dir_ / "other.pub", dir_ / "verifier.pub", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(Reload(Yaml(port_, upstream))) << sealpost_->Stderr();
  EXPECT_THAT(sealpost_->Stderr(), HasSubstr("Configuration reloaded"));

  origin.Open("across", 2);
  ASSERT_TRUE(inFlight.ReadUntil("0\r\n\r\n", 20s)) << inFlight.received();
  EXPECT_THAT(inFlight.received(), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(inFlight.received(), HasSubstr("event 2\n"));

  Http old = Get(port_, OldKeyToken());
  EXPECT_EQ(old.status, 403) << old.body;
  EXPECT_THAT(old.body, HasSubstr("Invalid JWT signature"));
  EXPECT_EQ(Get(port_, NewKeyToken()).status, 200);

  // The same connection, now with a token of the new key.
  const std::size_t seen = kept.received().size();
  kept.Send(RawGet(port_, "/direct", NewKeyToken()));
  ASSERT_TRUE(kept.ReadUntil("ok\n", 20s, seen)) << kept.received();
  EXPECT_THAT(kept.received().substr(seen), HasSubstr("HTTP/1.1 200"));

  auto samples = Scrape();
  EXPECT_EQ(samples["sealpost_config_reload_total{result=\"success\"}"], "1");
  EXPECT_EQ(samples["sealpost_config_reload_total{result=\"failure\"}"], "0");
  EXPECT_GT(std::stod(samples["sealpost_config_last_reload_success_timestamp_seconds"]), 1e9);
}

TEST_F(ReloadTest, ConfigurationThatCannotBeAppliedLeavesTheRunningOneServing) {
  Upstream upstream(dir_);
  const std::string good = Yaml(port_, upstream.url());
  Start(good, {port_, adminPort_});
  struct Case {
    std::string name;
    std::string yaml;
    std::string logged;
  } cases[] = {
      {"not YAML", "sealpost: [\n", "Failed to load configuration: yaml: line"},
      {"unreadable file", "", "Failed to load configuration: open "},
      {"missing key file", Yaml(port_, upstream.url()) , "Failed to create JWT verifier: "},
      {"unknown nonce storage", Config(AdminSection(adminPort_) + kNoSigner,
                                       VerifierSection(fmt::format("127.0.0.1:{}", port_), upstream.url(), audience_,
                                                       "", KeyServer()) +
                                           "      nonce_storage:\n        type: nowhere\n"),
       "Failed to create JWT verifier: "},
      {"bad upstream URL", Config(AdminSection(adminPort_) + kNoSigner,
                                  VerifierSection(fmt::format("127.0.0.1:{}", port_), "http://[::1", audience_, "",
                                                  KeyServer())),
       "Failed to load configuration: "},
      {"TLS certificate missing", Yaml(port_, upstream.url(), fmt::format("    crt_file: {}\n    key_file: {}\n",
                                                                         (dir_ / "none.crt").string(),
                                                                         (dir_ / "none.key").string())),
       "Failed to start reverse proxy: open "},
      {"no proxy enabled", Config(AdminSection(adminPort_) + kNoSigner, kNoVerifier), "No proxy is enabled."},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "missing key file") fs::rename(dir_ / "verifier.pub", dir_ / "moved.pub");
    if (c.name == "unreadable file") {
      fs::remove(dir_ / "reload.yaml");
      const std::size_t before = Lines();
      sealpost_->process().Signal(SIGHUP);
      ASSERT_TRUE(WaitUntil([&] { return Lines() > before; }, 30s)) << sealpost_->Stderr();
    } else {
      ASSERT_TRUE(Reload(c.yaml)) << sealpost_->Stderr();
    }
    if (c.name == "missing key file") fs::rename(dir_ / "moved.pub", dir_ / "verifier.pub");
    ++refused;
    const std::string err = sealpost_->Stderr();
    const std::string last = err.substr(err.rfind("Configuration not reloaded"));
    EXPECT_THAT(last.substr(0, last.find('\n')), HasSubstr(c.logged));
    EXPECT_THAT(err.substr(err.rfind('\n', err.rfind("Configuration not reloaded"))), HasSubstr("level=error"));
    EXPECT_EQ(Count(err, "Configuration reloaded"), 0u);
    EXPECT_EQ(Get(port_, OldKeyToken()).status, 200);
  }
  auto samples = Scrape();
  EXPECT_EQ(samples["sealpost_config_reload_total{result=\"failure\"}"], std::to_string(refused));
  EXPECT_EQ(samples["sealpost_config_reload_total{result=\"success\"}"], "0");

  // A good file again is taken, and the process still stops as it should.
  ASSERT_TRUE(Reload(good));
  EXPECT_EQ(Count(sealpost_->Stderr(), "Configuration reloaded"), 1u);
  sealpost_->process().Signal(SIGTERM);
  EXPECT_EQ(sealpost_->process().Wait(30s), 0);
}

TEST_F(ReloadTest, TokenSeenBeforeAReloadIsRefusedAfterIt) {
  Upstream upstream(dir_);
  // The storage's settings as they are in turn: unchanged (its table is
  // kept), then changed (the old table is still asked).
  struct Case {
    std::string name;
    std::string nonceOptions;
  } cases[] = {
      {"storage unchanged", "          purge_interval: 1m\n"},
      {"storage changed", "          purge_interval: 2m\n"},
  };
  Start(Yaml(port_, upstream.url(), "", "          purge_interval: 1m\n"), {port_, adminPort_});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = OldKeyToken();
    ASSERT_EQ(Get(port_, token).status, 200);
    ASSERT_TRUE(Reload(Yaml(port_, upstream.url(), "", c.nonceOptions))) << sealpost_->Stderr();
    EXPECT_EQ(Count(sealpost_->Stderr(), "Configuration not reloaded"), 0u) << sealpost_->Stderr();
    Http replayed = Get(port_, token);
    EXPECT_EQ(replayed.status, 403) << replayed.body;
    EXPECT_THAT(replayed.body, HasSubstr("Missing or invalid 'jti' claim"));
    EXPECT_EQ(Get(port_, OldKeyToken()).status, 200);
  }
  EXPECT_THAT(sealpost_->Stderr(), HasSubstr("verifier=\"handler,nonce_storage\""));
}

TEST_F(ReloadTest, ChangedListenAddressMovesTheListenerAndDrainsTheOldOne) {
  Origin origin(dir_, false);
  const std::string upstream = fmt::format("http://127.0.0.1:{}", origin.port());
  Start(Yaml(port_, upstream, "    shutdown_timeout: 10s\n"), {port_, adminPort_});
  RawClient inFlight(port_);
  inFlight.Send(RawGet(port_, "/events/2/moving", OldKeyToken()));
  ASSERT_TRUE(inFlight.ReadUntil("event 1\n", 20s)) << inFlight.received();

  // An address already in use keeps everything as it was.
  ASSERT_TRUE(Reload(Yaml(adminPort_, upstream)));
  EXPECT_THAT(sealpost_->Stderr(), HasSubstr("Failed to start reverse proxy: "));
  EXPECT_EQ(Get(port_, OldKeyToken()).status, 200);

  const int moved = FreePort();
  ASSERT_TRUE(Reload(Yaml(moved, upstream, "    shutdown_timeout: 10s\n")));
  EXPECT_THAT(sealpost_->Stderr(), HasSubstr("verifier=\"handler,listen_addr\""));
  EXPECT_EQ(Get(moved, OldKeyToken()).status, 200);
  // The old address takes no new connection, while the exchange on it ends.
  EXPECT_TRUE(WaitUntil([&] { return Curl({fmt::format("http://127.0.0.1:{}/direct", port_)}).status == 0; }));
  origin.Open("moving", 2);
  ASSERT_TRUE(inFlight.ReadUntil("0\r\n\r\n", 20s)) << inFlight.received();
  EXPECT_THAT(inFlight.received(), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(inFlight.received(), HasSubstr("event 2\n"));
}

// A proxy turned on and off, its key file replaced, and the admin listener
// moved, each by a reload.
TEST_F(ReloadTest, ProxiesAndTheAdminListenerFollowTheFile) {
  Upstream upstream(dir_);
  const int signerPort = FreePort(), movedAdmin = FreePort();
  fs::copy_file(Keys::Get() / "signer.key", dir_ / "signer.key");
  auto withSigner = [&](int admin) {
    std::string signer = SignerSection(signerPort);
    const std::string shared = (Keys::Get() / "signer.key").string();
    signer.replace(signer.find(shared), shared.size(), (dir_ / "signer.key").string());
    return Config(AdminSection(admin) + signer,
                  VerifierSection(fmt::format("127.0.0.1:{}", port_), upstream.url(), audience_, "", KeyServer()));
  };
  auto throughSigner = [&] {
    return Curl({"--proxy", fmt::format("http://127.0.0.1:{}", signerPort), audience_ + "/signed"});
  };
  Start(Yaml(port_, upstream.url()), {port_, adminPort_});
  EXPECT_EQ(throughSigner().status, 0);

  ASSERT_TRUE(Reload(withSigner(adminPort_)));
  EXPECT_THAT(sealpost_->Stderr(), HasSubstr("signer=started"));
  EXPECT_EQ(throughSigner().status, 200);
  EXPECT_EQ(Scrape()["sealpost_open_connections{proxy=\"signer\"}"], "0");

  // The signer's key replaced on disk: its tokens are now refused by a
  // verifier that trusts only the first key.
  fs::copy_file(Keys::Get() / "other.key", dir_ / "signer.key", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(Reload(withSigner(movedAdmin)));
  EXPECT_THAT(sealpost_->Stderr(), HasSubstr("admin=\"listen_addr\" signer=\"handler,private_key\""));
  Http refused = throughSigner();
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("Invalid JWT signature"));
  EXPECT_EQ(Curl({fmt::format("http://127.0.0.1:{}/healthz", movedAdmin)}).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return Curl({fmt::format("http://127.0.0.1:{}/healthz", adminPort_)}).status == 0; }));

  ASSERT_TRUE(Reload(Yaml(port_, upstream.url())));
  EXPECT_THAT(sealpost_->Stderr(), HasSubstr("signer=stopped"));
  EXPECT_TRUE(WaitUntil([&] { return throughSigner().status == 0; }));
  EXPECT_EQ(Get(port_, OldKeyToken()).status, 200);
}

// The certificate's SHA-256 (of its DER form), as tls_keepalive.py prints it.
std::string Fingerprint(const std::string& crt) {
  auto made = e2e::Run({"bash", "-c", "openssl x509 -in \"$0\" -outform DER | sha256sum | cut -d' ' -f1", crt});
  EXPECT_EQ(made.status, 0) << made.err;
  return made.out.substr(0, made.out.find('\n'));
}

TEST_F(ReloadTest, CertificateReplacedUnderTheSamePathServesNewHandshakes) {
  Origin origin(dir_, false);
  const std::string upstream = fmt::format("http://127.0.0.1:{}", origin.port());
  const auto first = support::MakeCertificate(dir_.path().string(), "first");
  const auto second = support::MakeCertificate(dir_.path().string(), "second");
  fs::copy_file(first.crt, dir_ / "live.crt");
  fs::copy_file(first.key, dir_ / "live.key");
  const std::string tls =
      fmt::format("    crt_file: {}\n    key_file: {}\n", (dir_ / "live.crt").string(), (dir_ / "live.key").string());
  Start(Yaml(port_, upstream, tls), {port_, adminPort_});

  auto client = [&](const std::string& name) {
    return std::make_unique<Process>(
        std::vector<std::string>{kPython, SourcePath("tests/e2e/tls_keepalive.py").string(), std::to_string(port_),
                                 OldKeyToken(), (dir_ / (name + ".gate")).string(), OldKeyToken()},
        dir_ / (name + ".out"), dir_ / (name + ".err"));
  };
  auto kept = client("kept");
  ASSERT_TRUE(WaitUntil([&] { return Count(kept->Stdout(), "\n") >= 2; })) << kept->Stderr();

  fs::copy_file(second.crt, dir_ / "live.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(second.key, dir_ / "live.key", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(Reload(Yaml(port_, upstream, tls))) << sealpost_->Stderr();
  EXPECT_THAT(sealpost_->Stderr(), HasSubstr("verifier=\"handler,tls\""));

  WriteFile(dir_ / "kept.gate", "");
  WriteFile(dir_ / "fresh.gate", "");
  auto fresh = client("fresh");
  ASSERT_EQ(kept->Wait(30s), 0) << kept->Stderr();
  ASSERT_EQ(fresh->Wait(30s), 0) << fresh->Stderr();
  // The connection open across the reload kept its handshake and goes on.
  EXPECT_EQ(kept->Stdout(), Fingerprint(first.crt) + "\nHTTP/1.1 200 OK\nHTTP/1.1 200 OK\n");
  EXPECT_EQ(fresh->Stdout(), Fingerprint(second.crt) + "\nHTTP/1.1 200 OK\nHTTP/1.1 200 OK\n");
}

// Requests through both proxies while the configuration is reloaded fifty
// times: none fails, no connection is dropped, and descriptors, threads and
// memory come back to where they were.
TEST(ReloadLoadTest, FiftyReloadsUnderLoadLoseNothing) {
  TempDir dir;
  Upstream upstream(dir);
  const int signerPort = FreePort(), verifierPort = FreePort();
  const std::string audience = fmt::format("http://127.0.0.1:{}", verifierPort);
  // Every other reload changes a limit, so the engine servers are swapped
  // too; the handlers are made anew each time.
  auto yaml = [&](int i) {
    const std::string limit = fmt::format("    upstream_timeout: {}s\n    shutdown_timeout: 1s\n", 50 + i % 2);
    return Config(SignerSection(signerPort, limit),
                  VerifierSection(fmt::format("127.0.0.1:{}", verifierPort), upstream.url(), audience, limit));
  };
  // Memory freed is reused at once rather than held back by the address
  // sanitizer (which would grow the resident set by up to 256 MB).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (asanBefore.empty() ? "" : asanBefore + ":").append("quarantine_size_mb=0").c_str(), 1);
  Sealpost sealpost(dir, "load", yaml(0), {signerPort, verifierPort});
  if (asan) {
    ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  const fs::path stop = dir / "stop";
  Process client({kPython, SourcePath("tests/e2e/reload_load.py").string(), std::to_string(signerPort),
                  audience + "/load", stop.string(), "--workers", "4"},
                 dir / "client.out", dir / "client.err");
  ASSERT_TRUE(WaitUntil([&] { return client.Stdout().find("running") != std::string::npos; }, 60s))
      << client.Stderr() << sealpost.Stderr();

  auto reloads = [&] { return Count(sealpost.Stderr(), "Configuration reloaded"); };
  auto reloadTo = [&](int i) {
    WriteFile(dir / "load.yaml", yaml(i));
    sealpost.process().Signal(SIGHUP);
    return WaitUntil([&] { return reloads() >= static_cast<std::size_t>(i); }, 30s);
  };
  // Settled: what ten reloads leave behind is the baseline.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(reloadTo(i)) << sealpost.Stderr();
  const pid_t pid = sealpost.process().pid();
  auto settled = [&](long fds, long threads) {
    return OpenDescriptors(pid) <= fds && StatusField(pid, "Threads") <= threads;
  };
  // Retired handlers are stopped after the shutdown timeout.
  std::this_thread::sleep_for(1500ms);
  const long fds = OpenDescriptors(pid), threads = StatusField(pid, "Threads"), rss = StatusField(pid, "VmRSS");
  const std::string fdsBefore = DescriptorList(pid);
  for (int i = 11; i <= 50; ++i) ASSERT_TRUE(reloadTo(i)) << sealpost.Stderr();
  EXPECT_EQ(Count(sealpost.Stderr(), "Configuration not reloaded"), 0u) << sealpost.Stderr();
  // Bounded: what forty reloads made must be gone once they retired. The
  // idle connections kept for reuse vary with the load, up to one per client
  // worker in each of four places (the signer's pool, the verifier's two
  // pools of the two limits in turn, the verifier's end of the signer's), so
  // up to 16 more sockets may be open; a leak of one per reload makes 40.
  EXPECT_TRUE(WaitUntil([&] { return settled(fds + 16, threads + 2); }, 30s))
      << "descriptors " << fds << " -> " << OpenDescriptors(pid) << ", threads " << threads << " -> "
      << StatusField(pid, "Threads") << "\nbefore: " << fdsBefore << "\nafter: " << DescriptorList(pid)
      << e2e::Run({"bash", "-c", fmt::format("ss -tanp | grep 'pid={},' | awk '{{print $1, $4, $5}}' | sort | uniq -c", pid)}).out
      << "verifier " << verifierPort << " signer " << signerPort << " upstream " << upstream.url();
  // A leak of an engine server or a handler per reload would pass this.
  EXPECT_LT(StatusField(pid, "VmRSS") - rss, 16 * 1024) << "kB";

  ::testing::Test::RecordProperty("descriptors", fmt::format("{} -> {}", fds, OpenDescriptors(pid)));
  ::testing::Test::RecordProperty("rss_kb", fmt::format("{} -> {}", rss, StatusField(pid, "VmRSS")));
  WriteFile(stop, "");
  ASSERT_EQ(client.Wait(60s), 0) << client.Stderr();
  const std::string out = client.Stdout();
  const json totals = json::parse(out.substr(out.find('{')));
  EXPECT_EQ(totals["failed"], 0) << totals.dump();
  EXPECT_EQ(totals["reconnects"], 0) << totals.dump();
  EXPECT_GT(totals["ok"].get<int>(), 50) << totals.dump();
  ::testing::Test::RecordProperty("requests", totals["ok"].get<int>());
  EXPECT_THAT(sealpost.Stderr(), HasSubstr("signer=\"handler,private_key,engine\" verifier=\"handler,engine\""));
}

}  // namespace
}  // namespace sealpost::e2e
