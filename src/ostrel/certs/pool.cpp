#include "ostrel/certs/pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "log/logger.h"

namespace sealpost::ostrel::certs {

namespace {

int CoresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

MintPool::MintPool(int threads, std::size_t max_waiting)
    : queue_(std::make_shared<Queue>(max_waiting)) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([queue = queue_] { work(queue); });
}

MintPool::~MintPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  for (std::thread& thread : threads_) {
    // The last owner may be a job of this pool itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::shared_ptr<MintPool> MintPool::Shared() {
  // Never destroyed: mints may still run while the process ends.
  static auto* const pool =
      new std::shared_ptr<MintPool>(std::make_shared<MintPool>(CoresAvailable() / 2, kMaxWaiting));
  return *pool;
}

bool MintPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->jobs.size() >= queue_->max_waiting) return false;
    queue_->jobs.push_back(std::move(job));
  }
  queue_->wake.notify_one();
  return true;
}

std::size_t MintPool::Waiting() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->jobs.size();
}

void MintPool::work(const std::shared_ptr<Queue>& queue) {
  // A low priority: a mint yields its cores to the engine threads, so other
  // connections' requests seldom wait on a key generation's time slice, yet
  // keeps about a tenth of a busy core, so a tunnel's certificate still comes
  // within a second or so when the engine is saturated (at nice 19 it could
  // take many seconds). (On Linux the nice value is per thread.)
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::Errorf("Host certificate mint failed: {}", e.what());
    }
  }
}

}  // namespace sealpost::ostrel::certs
