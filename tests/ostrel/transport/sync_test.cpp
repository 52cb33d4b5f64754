// The blocking client over the transport.

#include "ostrel/transport/sync.h"

#include "transport_fixtures.h"

namespace sealpost::ostrel::transport {
namespace {

TEST(SyncClientTest, AnswersBlockingCallersFromSeveralThreads) {
  TestUpstream upstream(EchoTarget());
  auto client = SyncClient::Create({});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string target = fmt::format("/t{}/{}", t, i);
        auto reply = (*client)->Do(NewRequest("GET", "http://" + upstream.Address() + target));
        if (reply && reply->body == "GET " + target && reply->response->status_code == 200) ++good;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_LE(upstream.Connections(), 4);

  auto too_long = (*client)->Do(NewRequest("GET", "http://" + upstream.Address() + "/0123456789"), 5);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "http: response body longer than 5 bytes");
}

}  // namespace
}  // namespace sealpost::ostrel::transport
