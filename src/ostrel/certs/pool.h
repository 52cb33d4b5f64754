#pragma once
// MintPool: the threads that mint host certificates, apart from the engine's.
// A mint is an RSA key generation, tens of milliseconds of CPU; on the
// engine's threads a burst of CONNECTs to new hosts would stall every
// connection those threads serve, the verifier's included. Here a burst
// waits in a short queue instead, and what does not fit is refused at once.
// The threads run at a low priority (nice 10), so on cores shared with the
// engine a mint runs mostly in the time the engine leaves over, but still
// gets about a tenth of a saturated core.
//
//   auto pool = MintPool::Shared();
//   if (!pool->Submit([] { ... })) ...;  // queue full: answer the tunnel 502

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sealpost::ostrel::certs {

class MintPool {
 public:
  // The most mints that wait for a thread, beyond the ones running.
  static constexpr std::size_t kMaxWaiting = 64;

  MintPool(int threads, std::size_t max_waiting);
  // Runs what was submitted, then joins the threads.
  ~MintPool();
  MintPool(const MintPool&) = delete;
  MintPool& operator=(const MintPool&) = delete;

  // The process's pool: one thread per two cores of the process's CPU
  // affinity set (at least one), kMaxWaiting places in its queue. Lives for
  // the whole process, as the engine's threads do.
  static std::shared_ptr<MintPool> Shared();

  // Queues job for a thread of the pool; false (and job dropped) when
  // max_waiting jobs are already waiting.
  bool Submit(std::function<void()> job);
  // Jobs submitted and not yet started.
  std::size_t Waiting() const;
  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  // Shared with the threads, so that one detached by its own job can finish.
  struct Queue {
    const std::size_t max_waiting;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };

  static void work(const std::shared_ptr<Queue>& queue);

  const std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace sealpost::ostrel::certs
