#include "stop/group.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sealpost::stop {
namespace {

using namespace std::chrono_literals;

TEST(GroupTest, EmptyGroupClosesPromptly) {
  Group group;
  EXPECT_TRUE(group.Stop().WaitFor(1s));
}

TEST(GroupTest, ClosesOnlyAfterLastEntryWhateverTheOrder) {
  Group group;
  std::vector<Done> entries(3);
  std::vector<int> called;
  for (int i = 0; i < 3; ++i) {
    group.AddFunc([&, i]() -> std::optional<Done> {
      called.push_back(i);
      return entries[i];
    });
  }
  Done all = group.Stop();
  EXPECT_EQ(called, (std::vector<int>{0, 1, 2}));
  entries[2].Close();
  entries[0].Close();
  EXPECT_FALSE(all.IsClosed());
  entries[1].Close();
  EXPECT_TRUE(all.WaitFor(1s));
}

TEST(GroupTest, SecondStopFindsNothingAndLaterAddsStartANewList) {
  Group group;
  int stops = 0;
  group.AddFunc([&]() -> std::optional<Done> { ++stops; return AlreadyDone(); });
  EXPECT_TRUE(group.Stop().WaitFor(1s));
  EXPECT_TRUE(group.Stop().WaitFor(1s));
  EXPECT_EQ(stops, 1);
  group.AddFunc([&]() -> std::optional<Done> { ++stops; return AlreadyDone(); });
  EXPECT_TRUE(group.Stop().WaitFor(1s));
  EXPECT_EQ(stops, 2);
}

TEST(GroupTest, NestedGroupIsAwaitedAsOneEntry) {
  Group inner;
  Done slow;
  inner.AddFunc([&]() -> std::optional<Done> { return slow; });
  Group outer;
  outer.AddFunc([&]() -> std::optional<Done> { return inner.Stop(); });
  Done all = outer.Stop();
  EXPECT_FALSE(all.WaitFor(20ms));
  slow.Close();
  EXPECT_TRUE(all.WaitFor(1s));
}

TEST(GroupTest, AlreadyDoneEntriesCountAsFinished) {
  Group group;
  Done slow;
  group.AddFunc([] { return AlreadyDone(); });
  group.AddFunc([&] { return slow; });
  group.AddFunc([] { return AlreadyDone(); });
  Done all = group.Stop();
  EXPECT_FALSE(all.IsClosed());
  slow.Close();
  EXPECT_TRUE(all.WaitFor(1s));
}

class Component : public Stoppable {
 public:
  explicit Component(int& stops) : stops_(stops) {}
  Done Stop() override {
    ++stops_;
    return stopped;
  }
  Done stopped;

 private:
  int& stops_;
};

TEST(GroupTest, StoppablesAreStoppedInRegistrationOrderWithFunctions) {
  Group group;
  std::vector<std::string> order;
  int stops = 0;
  Component borrowed(stops);
  auto shared = std::make_shared<Component>(stops);
  std::weak_ptr<Component> watch = shared;
  group.AddFunc([&] { order.push_back("func"); return AlreadyDone(); });
  group.Add(borrowed);
  group.Add(std::move(shared));
  group.AddFunc([&] { order.push_back("last"); return AlreadyDone(); });
  Done all = group.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"func", "last"}));
  EXPECT_EQ(stops, 2);
  // The shared one lives on while its stop may still be running.
  ASSERT_FALSE(watch.expired());
  borrowed.stopped.Close();
  EXPECT_FALSE(all.IsClosed());
  watch.lock()->stopped.Close();
  EXPECT_TRUE(all.WaitFor(1s));
}

// Start-up tasks add entries while the main loop may be stopping the group:
// every entry is stopped exactly once, by the Stop that found it.
TEST(GroupTest, AddAndStopFromManyThreads) {
  Group group;
  std::atomic<int> stopped{0};
  constexpr int kThreads = 4;
  constexpr int kEntries = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEntries; ++i) group.AddFunc([&] { ++stopped; return AlreadyDone(); });
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(group.Stop().WaitFor(1s));
    });
  }
  EXPECT_TRUE(group.Stop().WaitFor(1s));
  EXPECT_EQ(stopped, kThreads * kEntries);
}

TEST(GroupDeathTest, NilChannelEndsTheProcessWithAPanicEntry) {
  Group group;
  group.AddFunc([]() -> std::optional<Done> { return std::nullopt; });
  EXPECT_DEATH(group.Stop(), "level=panic msg=\"Someone returned a nil chan from Stop\"");
}

}  // namespace
}  // namespace sealpost::stop
