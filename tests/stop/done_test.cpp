#include "stop/done.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sealpost::stop {
namespace {

using namespace std::chrono_literals;

TEST(DoneTest, ClosingReleasesPresentAndLaterWaiters) {
  Done done;
  EXPECT_FALSE(done.IsClosed());
  EXPECT_FALSE(done.WaitFor(1ms));
  std::atomic<int> released{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([done, &released] {
      done.Wait();
      ++released;
    });
  }
  Done copy = done;
  copy.Close();
  copy.Close();  // a second close does nothing
  waiters.clear();
  EXPECT_EQ(released, 8);
  EXPECT_TRUE(done.WaitFor(0ms));
  EXPECT_TRUE(done == copy);
  EXPECT_FALSE(done == Done());
}

TEST(DoneTest, CallbacksRunOnceOnCloseOrAtOnceWhenClosed) {
  Done done;
  int calls = 0;
  done.OnClose([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  done.Close();
  done.Close();
  EXPECT_EQ(calls, 1);
  done.OnClose([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

// A component whose own thread closes its stop signal, as a key provider's
// task or a storage's I/O loop does, and whose destructor joins that thread.
// The thread closes the signal only once the test releases it.
class OwnThread {
 public:
  OwnThread(Done destroyed, std::thread::id& destroyed_on)
      : destroyed_(std::move(destroyed)), destroyed_on_(destroyed_on), thread_([this] { run(); }) {}
  ~OwnThread() {
    destroyed_on_ = std::this_thread::get_id();
    thread_.join();  // on thread_ itself: std::system_error, and the process ends
    destroyed_.Close();
  }

  Done Stop() {
    stopping_.Close();
    return stopped_;
  }
  void Release() { release_.Close(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    stopping_.Wait();
    release_.Wait();
    stopped_.Close();
  }

  const Done stopping_, release_, stopped_;
  const Done destroyed_;
  std::thread::id& destroyed_on_;
  std::thread thread_;
};

// The last owner hands the component over to the signal and lets go; the
// component is destroyed once it has stopped, never on its own thread.
TEST(DoneTest, KeepUntilClosedLetsGoOffTheComponentsOwnThread) {
  const struct {
    const char* name;
    bool closed_first;  // the signal is closed before it is handed over
  } cases[] = {
      {"closed afterwards by the component's own thread", false},
      {"closed already", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Done destroyed;
    std::thread::id destroyed_on;
    auto component = std::make_shared<OwnThread>(destroyed, destroyed_on);
    OwnThread& stopping = *component;
    const std::thread::id own = stopping.id();
    const Done stopped = stopping.Stop();
    if (c.closed_first) {
      stopping.Release();
      ASSERT_TRUE(stopped.WaitFor(10s));
    }
    KeepUntilClosed(stopped, std::move(component));
    if (!c.closed_first) {
      // Kept: only its own thread, released now, closes the signal.
      EXPECT_FALSE(destroyed.IsClosed());
      stopping.Release();
    }
    ASSERT_TRUE(destroyed.WaitFor(10s));
    EXPECT_NE(destroyed_on, own);
  }
}

TEST(DoneTest, AlreadyDoneIsOneClosedSignal) {
  EXPECT_TRUE(AlreadyDone().IsClosed());
  EXPECT_TRUE(AlreadyDone() == AlreadyDone());
}

}  // namespace
}  // namespace sealpost::stop
