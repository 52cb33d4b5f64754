#include "allocator/idletrim.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "allocator/release.h"

namespace sealpost::allocator {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kInterval = std::chrono::milliseconds(500);
// A period with less CPU than this counts as idle: an engine serving
// anything at all uses more.
constexpr nanoseconds kIdleBelow = kInterval / 20;

nanoseconds ProcessCPUTime() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

[[noreturn]] void Run() {
  // The trim runs mostly in time the engine leaves over, as the mint and key
  // rotation threads do; at nice 19 a core kept busy by other processes
  // could hold it off for many seconds. (On Linux the nice value is per
  // thread.)
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  nanoseconds last = ProcessCPUTime();
  // Whether anything worth trimming may have been freed since the last trim.
  bool busySinceTrim = true;
  while (true) {
    std::this_thread::sleep_for(kInterval);
    const nanoseconds now = ProcessCPUTime();
    const bool idle = now - last < kIdleBelow;
    last = now;
    if (!idle) {
      busySinceTrim = true;
    } else if (busySinceTrim) {
      ReleaseFreeMemory();
      busySinceTrim = false;
      // What the trim itself used does not count as work.
      last = ProcessCPUTime();
    }
  }
}

}  // namespace

void StartIdleTrim() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(Run).detach(); });
}

}  // namespace sealpost::allocator
