// The pool of idle connections, through the transport that uses it.

#include "ostrel/transport/pool.h"

#include "transport_fixtures.h"

namespace sealpost::ostrel::transport {
namespace {

TEST(TransportTest, KeepsNoMoreIdleConnectionsThanAllowed) {
  TestUpstream first(EchoTarget());
  TestUpstream second(EchoTarget());
  Options options;
  options.max_idle_per_host = 2;
  options.max_idle_total = 3;
  auto transport = Plain(options);
  // Four exchanges open at once on each upstream, then all finished.
  std::vector<std::string> urls;
  for (const TestUpstream* upstream : {&first, &second}) {
    for (int i = 0; i < 4; ++i) urls.push_back("http://" + upstream->Address() + "/");
  }
  auto finished = RunAwaitable(OpenAllThenFinish(transport, urls));
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(first.Connections(), 4);
  EXPECT_EQ(second.Connections(), 4);
  EXPECT_EQ(transport->IdleConnections(), 3u);
  // The survivors are reused.
  auto again = RunAwaitable(Send(transport, NewRequest("GET", "http://" + second.Address() + "/")));
  ASSERT_TRUE(again.body.has_value());
  EXPECT_EQ(second.Connections(), 4);
}

TEST(TransportTest, ReusesConnectionsThatCameBackAfterTheirHostWasEmptied) {
  TestUpstream upstream(EchoTarget());
  TestUpstream other(EchoTarget());
  Options options;
  options.max_idle_total = 2;
  auto transport = Plain(options);
  const std::string url = "http://" + upstream.Address() + "/";
  const std::string other_url = "http://" + other.Address() + "/";
  // Each round takes every idle connection of the host (which empties its
  // place in the pool) before any comes back; the second round also makes
  // room for the other host's connection by closing one of them.
  for (const auto& urls : std::vector<std::vector<std::string>>{{url, url}, {url, url}, {url, other_url}}) {
    auto finished = RunAwaitable(OpenAllThenFinish(transport, urls));
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
  }
  EXPECT_EQ(upstream.Connections(), 2);
  EXPECT_EQ(other.Connections(), 1);
  EXPECT_EQ(transport->IdleConnections(), 2u);
  auto again = RunAwaitable(OpenAllThenFinish(transport, {url, other_url}));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(upstream.Connections(), 2);
  EXPECT_EQ(other.Connections(), 1);
}

TEST(TransportTest, PoolsHostsWithLongNamesSharingAPrefixApart) {
  TestUpstream first(EchoTarget());
  TestUpstream second(EchoTarget());
  std::string prefix;
  for (int i = 0; i < 6; ++i) prefix += "label-0123456789.";
  const std::string one = prefix + "one.test";
  const std::string two = prefix + "two.test";
  auto direct = Plain();
  std::vector<std::string> dialled;
  Options options;
  options.dial = [&](std::string network, std::string address) -> asio::awaitable<Result<Stream>> {
    dialled.push_back(address);
    std::string upstream = address.starts_with(one) ? first.Address() : second.Address();
    co_return co_await direct->Dial(std::move(network), std::move(upstream));
  };
  auto transport = Plain(options);
  for (const std::string& host : {one, two, one, two}) {
    SCOPED_TRACE(host);
    auto got = RunAwaitable(Send(transport, NewRequest("GET", "http://" + host + ":8080/")));
    ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
  }
  EXPECT_THAT(dialled, ::testing::ElementsAre(one + ":8080", two + ":8080"));
  EXPECT_EQ(first.Connections(), 1);
  EXPECT_EQ(second.Connections(), 1);
  EXPECT_EQ(transport->IdleConnections(), 2u);
}

TEST(TransportTest, MakesRoomByClosingTheOldestIdleConnectionOfTheSameHost) {
  TestUpstream upstream(EchoTarget());
  Options options;
  options.max_idle_total = 1;
  auto transport = Plain(options);
  std::string url = "http://" + upstream.Address() + "/";
  // Two exchanges open at once; the second to finish takes the only place.
  auto finished = RunAwaitable(OpenAllThenFinish(transport, {url, url}));
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(upstream.Connections(), 2);
  EXPECT_EQ(transport->IdleConnections(), 1u);
  auto again = RunAwaitable(Send(transport, NewRequest("GET", url)));
  ASSERT_TRUE(again.body.has_value()) << again.body.error().message();
  EXPECT_EQ(upstream.Connections(), 2);
}

TEST(TransportTest, DropsPooledConnectionsIdleLongerThanItsLimit) {
  TestUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    while (auto request = co_await conn.ReadRequest()) co_await conn.Write(Ok(fmt::format("conn {}", conn.index())));
  });
  Options options;
  options.idle_timeout = std::chrono::milliseconds(100);
  auto transport = Plain(options);
  const std::string url = "http://" + upstream.Address() + "/";
  auto first = RunAwaitable(Send(transport, NewRequest("POST", url)));
  ASSERT_TRUE(first.body.has_value());
  EXPECT_EQ(*first.body, "conn 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A request that could not be sent twice never meets a connection that
  // has sat idle past the limit.
  auto second = RunAwaitable(Send(transport, NewRequest("POST", url)));
  ASSERT_TRUE(second.body.has_value());
  EXPECT_EQ(*second.body, "conn 1");
}

TEST(TransportTest, ClosesIdleConnectionsOfAContextThatGoesAway) {
  TestUpstream upstream(EchoTarget());
  auto transport = Plain();
  {
    asio::io_context io;
    auto future = asio::co_spawn(io, Send(transport, NewRequest("GET", "http://" + upstream.Address() + "/")),
                                 asio::use_future);
    io.run();
    ASSERT_TRUE(future.get().body.has_value());
    EXPECT_EQ(transport->IdleConnections(), 1u);
  }
  // The connection went with its context; the transport still works on
  // another one.
  EXPECT_EQ(transport->IdleConnections(), 0u);
  auto again = RunAwaitable(Send(transport, NewRequest("GET", "http://" + upstream.Address() + "/2")));
  ASSERT_TRUE(again.body.has_value());
  EXPECT_EQ(upstream.Connections(), 2);
}

}  // namespace
}  // namespace sealpost::ostrel::transport
