#include "jwt/noncestorage/local/local.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace sealpost::jwt::noncestorage::local {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told.
struct ManualClock {
  std::shared_ptr<std::atomic<TimePoint::rep>> now =
      std::make_shared<std::atomic<TimePoint::rep>>(TimePoint(std::chrono::seconds(1'700'000'000)).time_since_epoch().count());
  TimePoint Now() const { return TimePoint(TimePoint::duration(now->load())); }
  void Advance(TimePoint::duration d) const { *now += d.count(); }
  Clock AsClock() const {
    return [now = now] { return TimePoint(TimePoint::duration(now->load())); };
  }
};

std::unique_ptr<Local> MakeLocal(const std::string& options, const ManualClock& clock) {
  auto storage = NewWithClock({"local", YAML::Load(options)}, clock.AsClock());
  EXPECT_TRUE(storage) << storage.error().message();
  return std::unique_ptr<Local>(static_cast<Local*>(storage->release()));
}

TEST(Local, NonceAcceptedOnceUntilExpiry) {
  ManualClock clock;
  auto storage = MakeLocal("{}", clock);
  const TimePoint exp = clock.Now() + 5min;
  EXPECT_TRUE(storage->Verify("n1", exp));
  EXPECT_FALSE(storage->Verify("n1", exp));
  EXPECT_TRUE(storage->Verify("n2", exp));
  clock.Advance(5min);
  EXPECT_FALSE(storage->Verify("n1", exp + 5min));  // still present at its expiry instant
  clock.Advance(1ns);
  EXPECT_TRUE(storage->Verify("n1", clock.Now() + 1min));  // expired: accepted and recorded afresh
  EXPECT_FALSE(storage->Verify("n1", clock.Now() + 1min));
  EXPECT_EQ(storage->Stop(), stop::AlreadyDone());
}

TEST(Local, PastExpiryRecordsForGood) {
  ManualClock clock;
  auto storage = MakeLocal("{}", clock);
  EXPECT_TRUE(storage->Verify("old", clock.Now() - 1s));
  EXPECT_TRUE(storage->Verify("now", clock.Now()));
  clock.Advance(std::chrono::hours(24 * 365));
  storage->Purge();
  EXPECT_FALSE(storage->Verify("old", clock.Now() + 1s));
  EXPECT_FALSE(storage->Verify("now", clock.Now() + 1s));
}

TEST(Local, PurgeThreadOnlyForPositiveInterval) {
  ManualClock clock;
  const struct {
    std::string options;
    bool purging;
  } cases[] = {{"{}", false}, {"", false}, {"{purge_interval: 0}", false}, {"{purge_interval: -1s}", false},
               {"{purge_intervall: 30s}", false}, {"{purge_interval: 30s}", true}, {"{purge_interval: 1000}", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(MakeLocal(c.options, clock)->Purging(), c.purging);
  }
  auto bad = NewWithClock({"local", YAML::Load("{purge_interval: soon}")}, clock.AsClock());
  EXPECT_FALSE(bad);
}

TEST(Local, PurgeDropsExpiredEntries) {
  ManualClock clock;
  auto storage = MakeLocal("{purge_interval: 1ms}", clock);
  storage->Verify("short", clock.Now() + 1s);
  storage->Verify("long", clock.Now() + 1h);
  EXPECT_EQ(storage->Size(), 2u);
  clock.Advance(2s);
  // The purge thread runs every millisecond; wait for it, with a bound.
  for (int i = 0; i < 5000 && storage->Size() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(storage->Size(), 1u);
  EXPECT_FALSE(storage->Verify("long", clock.Now() + 1h));
}

TEST(Local, ConcurrentSameNonceAcceptedExactlyOnce) {
  ManualClock clock;
  auto storage = MakeLocal("{}", clock);
  constexpr int kThreads = 8;
  constexpr int kNonces = 200;
  std::atomic<int> accepted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int n = 0; n < kNonces; ++n) {
        if (storage->Verify("nonce-" + std::to_string(n), clock.Now() + 1min)) ++accepted;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), kNonces);
  EXPECT_EQ(storage->Size(), static_cast<std::size_t>(kNonces));
}

// A check gives back only the record it made. A forged token's record that
// expired while its key lookup waited must not take with it the record the
// genuine token made meanwhile.
TEST(Local, RemoveGivesBackOnlyItsOwnRecord) {
  ManualClock clock;
  auto storage = MakeLocal("{}", clock);
  const Ticket forged = storage->Verify("n", clock.Now() + 1s);
  ASSERT_TRUE(forged);
  clock.Advance(2s);
  const Ticket genuine = storage->Verify("n", clock.Now() + 1min);
  ASSERT_TRUE(genuine);
  EXPECT_NE(forged, genuine);
  storage->Remove("n", forged);
  EXPECT_FALSE(storage->Verify("n", clock.Now() + 1min));
  storage->Remove("n", Ticket());
  EXPECT_FALSE(storage->Verify("n", clock.Now() + 1min));
  storage->Remove("n", genuine);
  EXPECT_EQ(storage->Size(), 0u);
  EXPECT_TRUE(storage->Verify("n", clock.Now() + 1min));
}

TEST(Local, RegisteredAsLocal) {
  Register();
  EXPECT_TRUE(noncestorage::New({"local", YAML::Node()}));
  EXPECT_EQ(noncestorage::New({"Local", YAML::Node()}).error().message(),
            R"(server: unknown NonceStorage "Local" (forgotten import?); known: local)");
}

}  // namespace
}  // namespace sealpost::jwt::noncestorage::local
