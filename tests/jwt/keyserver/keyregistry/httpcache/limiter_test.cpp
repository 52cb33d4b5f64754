// The limiter on one io_context, driven step by step: who holds a slot, who
// waits, who is refused, in which order slots pass on.

#include "jwt/keyserver/keyregistry/httpcache/limiter.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace sealpost::jwt::keyserver::keyregistry::httpcache {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One holder: takes a slot (or not), then keeps it until its release timer
// is cancelled. What happened goes into the shared log.
struct Holder {
  std::string name;
  std::shared_ptr<asio::steady_timer> release;
};

asio::awaitable<void> Hold(Limiter& limiter, Holder holder, std::vector<std::string>& log) {
  auto slot = co_await limiter.Acquire();
  if (!slot) {
    log.push_back(holder.name + " refused");
    co_return;
  }
  log.push_back(holder.name + " holds");
  boost::system::error_code ignored;
  co_await holder.release->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  log.push_back(holder.name + " gives back");
}

class LimiterTest : public ::testing::Test {
 protected:
  Holder Start(const std::string& name) {
    Holder holder{name, std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max())};
    asio::co_spawn(io_, Hold(limiter_, holder, log_), asio::detached);
    io_.poll();
    return holder;
  }
  void Release(const Holder& holder) {
    holder.release->cancel();
    io_.poll();
  }

  asio::io_context io_;
  Limiter limiter_{2, 2};
  std::vector<std::string> log_;
};

TEST_F(LimiterTest, SlotsPassOnInOrderOfArrivalAndAFullQueueRefuses) {
  Holder a = Start("a"), b = Start("b"), c = Start("c"), d = Start("d"), e = Start("e");
  EXPECT_EQ(log_, (std::vector<std::string>{"a holds", "b holds", "e refused"}));
  EXPECT_EQ(limiter_.InUse(), 2u);
  EXPECT_EQ(limiter_.Waiting(), 2u);
  log_.clear();
  Release(b);
  Release(a);
  EXPECT_EQ(log_, (std::vector<std::string>{"b gives back", "c holds", "a gives back", "d holds"}));
  Release(c);
  Release(d);
  EXPECT_EQ(limiter_.InUse(), 0u);
  EXPECT_EQ(limiter_.Waiting(), 0u);
}

// A waiter whose wait is cancelled (its lookup's time limit) leaves the
// queue, and the slot goes to the one after it.
TEST_F(LimiterTest, ACancelledWaiterLeavesTheQueue) {
  Holder a = Start("a"), b = Start("b");
  auto timed_out = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    boost::system::error_code ignored;
    auto outcome = co_await (limiter_.Acquire() ||
                             timed_out->async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    log_.push_back(outcome.index() == 1 ? "timed out" : "got a slot");
  }, asio::detached);
  io_.poll();
  Holder c = Start("c");
  EXPECT_EQ(limiter_.Waiting(), 2u);
  timed_out->cancel();
  io_.poll();
  EXPECT_EQ(limiter_.Waiting(), 1u);
  log_.clear();
  Release(a);
  EXPECT_EQ(log_, (std::vector<std::string>{"a gives back", "c holds"}));
  Release(b);
  Release(c);
  EXPECT_EQ(limiter_.InUse(), 0u);
}

// Holders and waiters still pending when their context goes give their
// slots back and leave the queue; nothing is left behind.
TEST(Limiter, AContextDestroyedWithWaitersLeavesItClean) {
  Limiter limiter(1, 4);
  std::vector<std::string> log;
  {
    asio::io_context io;
    for (const char* name : {"a", "b", "c"}) {
      Holder holder{name, std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max())};
      asio::co_spawn(io, Hold(limiter, holder, log), asio::detached);
    }
    io.poll();
    EXPECT_EQ(limiter.Waiting(), 2u);
  }
  EXPECT_EQ(limiter.InUse(), 0u);
  EXPECT_EQ(limiter.Waiting(), 0u);
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
