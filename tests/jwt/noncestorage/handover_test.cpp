#include "jwt/noncestorage/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "jwt/noncestorage/local/local.h"

namespace sealpost::jwt::noncestorage {
namespace {

using namespace std::chrono_literals;

// A local storage that counts its stops.
class Counted : public local::Local {
 public:
  explicit Counted(Clock clock) : Local({}, std::move(clock)) {}
  stop::Done Stop() override {
    ++stops;
    return stop::AlreadyDone();
  }
  std::atomic<int> stops{0};
};

struct HandoverFixture {
  TimePoint now = TimePoint(1000s);
  Clock clock = [this] { return now; };
  std::shared_ptr<Counted> previous = std::make_shared<Counted>(clock);
  std::shared_ptr<Counted> next = std::make_shared<Counted>(clock);
  Handover storage{next, previous, now + 300s, clock};
  TimePoint expiry = now + 600s;
};

TEST(HandoverTest, NonceSeenBeforeTheChangeIsRefusedUntilTheEnd) {
  HandoverFixture f;
  ASSERT_TRUE(f.previous->Verify("before", f.expiry));
  EXPECT_FALSE(f.storage.Verify("before", f.expiry));
  bool answer = true;
  f.storage.VerifyAsync("before", f.expiry, [&](Ticket fresh) { answer = static_cast<bool>(fresh); });
  EXPECT_FALSE(answer);

  // A new nonce is recorded in both, so either refuses it from now on.
  EXPECT_TRUE(f.storage.Verify("after", f.expiry));
  EXPECT_FALSE(f.next->Verify("after", f.expiry));
  EXPECT_FALSE(f.previous->Verify("after", f.expiry));
}

TEST(HandoverTest, RemoveGivesBackWhatItsOwnCheckRecorded) {
  HandoverFixture f;
  Ticket forged = f.storage.Verify("forged", f.expiry);
  ASSERT_TRUE(forged);
  f.storage.Remove("forged", forged);
  EXPECT_TRUE(f.storage.Verify("forged", f.expiry));

  // A record the same nonce got since, in either storage, is not the
  // removing check's to give back.
  Ticket stale = f.storage.Verify("taken", f.expiry);
  f.storage.Remove("taken", stale);
  Ticket genuine = f.storage.Verify("taken", f.expiry);
  ASSERT_TRUE(genuine);
  f.storage.Remove("taken", stale);
  EXPECT_FALSE(f.storage.Verify("taken", f.expiry));
  EXPECT_FALSE(f.previous->Verify("taken", f.expiry));
}

TEST(HandoverTest, AfterTheOverlapOnlyTheNewStorageIsAskedAndTheOldOneIsStopped) {
  HandoverFixture f;
  ASSERT_TRUE(f.previous->Verify("old", f.expiry));
  f.now += 300s;
  EXPECT_TRUE(f.storage.Verify("old", f.expiry));
  EXPECT_FALSE(f.storage.Overlapping());
  EXPECT_EQ(f.previous->stops, 1);
  EXPECT_TRUE(f.storage.Verify("later", f.expiry));
  EXPECT_EQ(f.previous->stops, 1);
  f.storage.Stop();
  EXPECT_EQ(f.next->stops, 1);
  EXPECT_EQ(f.previous->stops, 1);
}

TEST(HandoverTest, StopDuringTheOverlapStopsBoth) {
  HandoverFixture f;
  f.storage.Stop();
  EXPECT_EQ(f.next->stops, 1);
  EXPECT_EQ(f.previous->stops, 1);
}

}  // namespace
}  // namespace sealpost::jwt::noncestorage
