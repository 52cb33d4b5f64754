// The local nonce storage with 1, 2, 4 and 8 threads recording distinct
// nonces: throughput, its ratio to one thread, and the same figures for a
// single-lock table as the baseline that sharding is meant to beat.
//
// Usage: nonce_bench [nonces per thread]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "jwt/noncestorage/local/local.h"

namespace {

using namespace sealpost::jwt::noncestorage;
using Clock = std::chrono::steady_clock;

// The plain form: one map behind one lock.
class SingleLock : public NonceStorage {
 public:
  Ticket Verify(std::string_view nonce, TimePoint expiry) override {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = table_.try_emplace(std::string(nonce), expiry, Ticket(++last_));
    return inserted ? entry->second.second : Ticket();
  }
  void Remove(std::string_view nonce, Ticket ticket) override {
    std::lock_guard lock(mutex_);
    if (auto entry = table_.find(std::string(nonce)); entry != table_.end() && entry->second.second == ticket) {
      table_.erase(entry);
    }
  }
  sealpost::stop::Done Stop() override { return sealpost::stop::AlreadyDone(); }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<TimePoint, Ticket>> table_;
  std::uint64_t last_ = 0;
};

// Nonces like the signer's: 43 characters of base64url.
std::vector<std::vector<std::string>> MakeNonces(int threads, int per_thread) {
  std::vector<std::vector<std::string>> nonces(threads);
  for (int t = 0; t < threads; ++t) {
    nonces[t].reserve(per_thread);
    for (int i = 0; i < per_thread; ++i) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "n%02d-%08d-Xq7Zk3mX1b9Vw0cT8pLr2nY6aH4sDf5", t, i);
      nonces[t].emplace_back(buffer);
    }
  }
  return nonces;
}

double Throughput(NonceStorage& storage, const std::vector<std::vector<std::string>>& nonces) {
  const auto expiry = std::chrono::system_clock::now() + std::chrono::minutes(5);
  std::vector<std::thread> workers;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (const auto& mine : nonces) {
    workers.emplace_back([&, &mine = mine] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (const auto& nonce : mine) {
        if (!storage.Verify(nonce, expiry)) std::abort();
      }
    });
  }
  while (ready.load() != static_cast<int>(nonces.size())) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return nonces.size() * static_cast<double>(nonces[0].size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::printf("cores %u, %d nonces per thread\n", std::thread::hardware_concurrency(), per_thread);
  std::printf("%-8s %14s %8s %14s %8s\n", "threads", "local ops/s", "vs 1", "1-lock ops/s", "vs 1");
  double local_one = 0;
  double single_one = 0;
  for (int threads : {1, 2, 4, 8}) {
    const auto nonces = MakeNonces(threads, per_thread);
    // Two rounds each, alternating, keeping the better: the first run after a
    // large free gets recycled memory while the other pays for fresh pages,
    // and other load on the machine comes and goes.
    double local_rate = 0;
    double single_rate = 0;
    for (int round = 0; round < 2; ++round) {
      auto local = local::New({"local", {}});
      if (!local) return 1;
      local_rate = std::max(local_rate, Throughput(**local, nonces));
      local->reset();
      SingleLock single;
      single_rate = std::max(single_rate, Throughput(single, nonces));
    }
    if (threads == 1) local_one = local_rate, single_one = single_rate;
    std::printf("%-8d %14.0f %8.2f %14.0f %8.2f\n", threads, local_rate, local_rate / local_one, single_rate,
                single_rate / single_one);
  }
  return 0;
}
