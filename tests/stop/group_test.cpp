#include "stop/group.h"

#include <chrono>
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

TEST(GroupDeathTest, NilChannelEndsTheProcess) {
  Group group;
  group.AddFunc([]() -> std::optional<Done> { return std::nullopt; });
  EXPECT_DEATH(group.Stop(), "Someone returned a nil chan from Stop");
}

}  // namespace
}  // namespace sealpost::stop
