// The engine's thread pool: one single-threaded io_context per thread.

#include "ostrel/listener/enginepool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/logger.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::mutex pool_mutex;
int pool_threads = 0;
// One single-threaded io_context per pool thread: a connection lives on one
// of them for its whole life, so its handlers never need a strand, and
// threads never contend for one scheduler queue.
std::vector<asio::io_context*>* pool_contexts = nullptr;
std::vector<asio::executor_work_guard<asio::io_context::executor_type>>* pool_guards = nullptr;
std::atomic<std::size_t> pool_next{0};
thread_local asio::io_context* current_engine_context = nullptr;

int CoresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Lives for the whole process: connections may outlive every listener.
std::vector<asio::io_context*>& Pool() {
  std::lock_guard lock(pool_mutex);
  if (pool_contexts == nullptr) {
    const int threads = pool_threads > 0 ? pool_threads : CoresAvailable();
    pool_threads = threads;
    pool_contexts = new std::vector<asio::io_context*>();
    pool_guards = new std::vector<asio::executor_work_guard<asio::io_context::executor_type>>();
    for (int i = 0; i < threads; ++i) {
      auto* context = new asio::io_context(1);
      // The reactor's descriptors come with the first socket; open one now so
      // that the process's descriptor count does not grow later on its own.
      {
        asio::ip::tcp::socket warm(*context);
        error_code ignored;
        warm.open(asio::ip::tcp::v4(), ignored);
      }
      pool_contexts->push_back(context);
      pool_guards->push_back(asio::make_work_guard(*context));
      std::thread([context] {
        current_engine_context = context;
        for (;;) {
          try {
            context->run();
            return;
          } catch (const std::exception& e) {
            log::Errorf("Engine task failed: {}", e.what());
          }
        }
      }).detach();
    }
  }
  return *pool_contexts;
}

}  // namespace

asio::io_context& NextEngineContext() {
  auto& pool = Pool();
  return *pool[pool_next.fetch_add(1, std::memory_order_relaxed) % pool.size()];
}

void SetEngineThreads(int threads) {
  std::lock_guard lock(pool_mutex);
  pool_threads = threads;
}

int EngineThreads() {
  Pool();
  std::lock_guard lock(pool_mutex);
  return pool_threads;
}

asio::io_context& EngineContext() { return *Pool().front(); }

asio::io_context* CurrentEngineContext() { return current_engine_context; }

}  // namespace sealpost::ostrel
