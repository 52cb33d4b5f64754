// A client session and a server session wired to each other in memory: what
// one side submits is what the other side's consumer sees, with windows
// that open only as the consumers take bytes.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/http2/clientsession.h"
#include "ostrel/http2/serversession.h"
#include "peer.h"

namespace sealpost::ostrel::http2 {
namespace {

using test::Pump;
using test::Recorder;

Head Post(std::string path = "/") {
  return {.method = "POST", .scheme = "http", .authority = "upstream.test", .path = std::move(path)};
}

class Sessions : public ::testing::Test {
 protected:
  explicit Sessions(const SessionOptions& options = {})
      : server(server_events, options), client(client_events, options) {
    server_events.session = &server;
    client_events.session = &client;
  }
  Recorder server_events;
  Recorder client_events;
  ServerSession server;
  ClientSession client;
};

TEST_F(Sessions, UnaryExchangeCarriesHeadsBodiesAndTrailers) {
  server_events.on_end = [&](StreamId id) {
    Header fields;
    fields.Add("Content-Type", "application/grpc");
    ASSERT_TRUE(server.Respond(id, {.status = 200, .fields = fields}));
    ASSERT_TRUE(server.SendBody(id, "pong", false));
    Header trailers;
    trailers.Add("grpc-status", "0");
    ASSERT_TRUE(server.SendTrailers(id, trailers));
  };
  Head request = Post("/svc/Call?x=1");
  request.fields.Add("TE", "trailers");
  auto id = client.Request(request);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.SendBody(*id, "pi", false));
  ASSERT_TRUE(client.SendBody(*id, "ng", false));
  Header request_trailers;
  request_trailers.Add("x-checksum", "abc");
  ASSERT_TRUE(client.SendTrailers(*id, request_trailers));
  ASSERT_TRUE(Pump(client, server));

  const test::StreamLog& seen = server_events.streams.at(*id);
  ASSERT_TRUE(seen.head);
  EXPECT_EQ(seen.head->method, "POST");
  EXPECT_EQ(seen.head->scheme, "http");
  EXPECT_EQ(seen.head->authority, "upstream.test");
  EXPECT_EQ(seen.head->path, "/svc/Call?x=1");
  EXPECT_EQ(seen.head->fields.Get("te"), "trailers");
  EXPECT_FALSE(seen.head->end_stream);
  EXPECT_EQ(seen.data, "ping");
  ASSERT_TRUE(seen.trailers);
  EXPECT_EQ(seen.trailers->Get("x-checksum"), "abc");
  EXPECT_EQ(seen.closed, kNoError);

  const test::StreamLog& answer = client_events.streams.at(*id);
  ASSERT_TRUE(answer.head);
  EXPECT_EQ(answer.head->status, 200);
  // HTTP/2 names are lower case on the wire, whatever the consumer wrote.
  ASSERT_EQ(answer.head->fields.Fields().size(), 1u);
  EXPECT_EQ(answer.head->fields.Fields()[0].name, "content-type");
  EXPECT_EQ(answer.data, "pong");
  ASSERT_TRUE(answer.trailers);
  EXPECT_EQ(answer.trailers->Get("grpc-status"), "0");
  EXPECT_TRUE(answer.ended);
  EXPECT_EQ(answer.closed, kNoError);
  EXPECT_EQ(server.Streams(), 0u);
  EXPECT_EQ(client.Streams(), 0u);
}

// A bidirectional stream: each piece the client sends is echoed before the
// client sends the next, both bodies open at once.
TEST_F(Sessions, BodiesFlowBothWaysAtOnce) {
  server_events.on_head = [&](StreamId id, const Head&) { ASSERT_TRUE(server.Respond(id, {.status = 200})); };
  server_events.on_data = [&](StreamId id, std::string_view piece) {
    ASSERT_TRUE(server.SendBody(id, "echo:" + std::string(piece) + ";", false));
  };
  server_events.on_end = [&](StreamId id) { ASSERT_TRUE(server.SendBody(id, "", true)); };
  auto id = client.Request(Post());
  ASSERT_TRUE(id);
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    const std::string piece = "m" + std::to_string(i);
    ASSERT_TRUE(client.SendBody(*id, piece, false));
    ASSERT_TRUE(Pump(client, server));
    expected += "echo:" + piece + ";";
    EXPECT_EQ(client_events.streams[*id].data, expected);
    EXPECT_FALSE(client_events.streams[*id].ended);
  }
  ASSERT_TRUE(client.SendBody(*id, "", true));
  ASSERT_TRUE(Pump(client, server));
  EXPECT_TRUE(client_events.streams[*id].ended);
  EXPECT_EQ(client_events.streams[*id].closed, kNoError);
}

// A consumer that takes nothing stops the sender at the stream's window,
// and each byte it takes lets one more through.
TEST_F(Sessions, UnconsumedBytesStopTheSenderAtTheStreamWindow) {
  server_events.consume = false;
  auto id = client.Request(Post());
  ASSERT_TRUE(id);
  ASSERT_TRUE(client.SendBody(*id, std::string(200 * 1024, 'x'), true));
  ASSERT_TRUE(Pump(client, server));
  EXPECT_EQ(server_events.streams[*id].data.size(), 64u * 1024);
  EXPECT_EQ(client.Queued(*id), 200u * 1024 - 64 * 1024);

  // nghttp2 opens a window again once half of it was taken, not per byte.
  server.Consume(*id, 40 * 1024);
  ASSERT_TRUE(Pump(client, server));
  EXPECT_EQ(server_events.streams[*id].data.size(), 104u * 1024);

  server.Consume(*id, 200 * 1024);
  for (int i = 0; i < 10 && !server_events.streams[*id].ended; ++i) {
    ASSERT_TRUE(Pump(client, server));
    server.Consume(*id, 200 * 1024);
  }
  EXPECT_EQ(server_events.streams[*id].data.size(), 200u * 1024);
  EXPECT_TRUE(server_events.streams[*id].ended);
}

// Many streams that are never read fill the connection's window and no more.
TEST_F(Sessions, UnconsumedStreamsStopAtTheConnectionWindow) {
  server_events.consume = false;
  for (int i = 0; i < 20; ++i) {
    auto id = client.Request(Post());
    ASSERT_TRUE(id);
    ASSERT_TRUE(client.SendBody(*id, std::string(100 * 1024, 'x'), true));
  }
  ASSERT_TRUE(Pump(client, server));
  EXPECT_EQ(server_events.Received(), 1024u * 1024);
  for (const auto& [id, log] : server_events.streams) EXPECT_LE(log.data.size(), 64u * 1024) << id;
}

// Reset streams give back what their consumer never took: the other
// streams go on.
TEST_F(Sessions, ResetStreamsReturnTheirUnconsumedBytesToTheConnection) {
  server_events.consume = false;
  std::vector<StreamId> ids;
  for (int i = 0; i < 17; ++i) {
    auto id = client.Request(Post());
    ASSERT_TRUE(id);
    ASSERT_TRUE(client.SendBody(*id, std::string(64 * 1024, 'x'), true));
    ids.push_back(*id);
  }
  ASSERT_TRUE(Pump(client, server));
  ASSERT_EQ(server_events.Received(), 1024u * 1024);
  // Half the streams go: more than half the connection's window comes back,
  // enough for nghttp2 to open it again.
  const std::vector<StreamId> survivors(ids.begin() + 9, ids.end());
  auto survivors_received = [&] {
    std::size_t total = 0;
    for (const StreamId id : survivors) total += server_events.streams[id].data.size();
    return total;
  };
  ASSERT_LT(survivors_received(), survivors.size() * 64 * 1024);
  for (std::size_t i = 0; i < 9; ++i) server.ResetStream(ids[i], kCancel);
  ASSERT_TRUE(Pump(client, server));
  EXPECT_EQ(survivors_received(), survivors.size() * 64 * 1024);
  EXPECT_EQ(client_events.streams[ids.front()].closed, kCancel);
  EXPECT_EQ(server.Streams(), survivors.size());
}

// A producer that waits for OnSendRoom holds at most about one queue's
// worth while the reader does not read, and finishes once it does.
TEST_F(Sessions, ASlowReaderSlowsTheProducer) {
  client_events.consume = false;
  constexpr std::size_t kTotal = 1024 * 1024;
  test::Producer producer{.session = server, .total = kTotal};
  server_events.on_head = [&](StreamId id, const Head&) {
    producer.stream = id;
    ASSERT_TRUE(server.Respond(id, {.status = 200}));
    producer.Fill();
  };
  server_events.on_room = [&](StreamId) { producer.Fill(); };
  Head get = Post();
  get.method = "GET";
  get.end_stream = true;
  auto id = client.Request(get);
  ASSERT_TRUE(id);
  ASSERT_TRUE(Pump(client, server));
  // The stream's window, and the queue behind it.
  EXPECT_EQ(client_events.streams[*id].data.size(), 64u * 1024);
  EXPECT_LE(producer.produced, 64u * 1024 + SessionOptions{}.send_queue_bytes + producer.piece);

  for (int i = 0; i < 200 && !client_events.streams[*id].ended; ++i) {
    client.Consume(*id, kTotal);
    ASSERT_TRUE(Pump(client, server));
  }
  EXPECT_EQ(client_events.streams[*id].data.size(), kTotal);
  EXPECT_TRUE(client_events.streams[*id].ended);
  EXPECT_GT(server_events.streams[*id].rooms, 0);
}

// The client knows the server's stream limit: a pool asks HasRoom before
// it opens another stream here.
TEST_F(Sessions, HasRoomFollowsThePeersStreamLimit) {
  ASSERT_TRUE(Pump(client, server));
  Head get = Post();
  get.end_stream = true;
  std::vector<StreamId> ids;
  while (client.HasRoom() && ids.size() < 1000) {
    auto id = client.Request(get);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_EQ(ids.size(), 100u);
  ASSERT_TRUE(Pump(client, server));
  EXPECT_EQ(server_events.streams.size(), 100u);
  for (const StreamId id : ids) ASSERT_TRUE(server.Respond(id, {.status = 204, .end_stream = true}));
  ASSERT_TRUE(Pump(client, server));
  for (const StreamId id : ids) EXPECT_EQ(client_events.streams[id].closed, kNoError) << id;
  EXPECT_TRUE(client.HasRoom());
}

// A graceful stop: the client hears GOAWAY and opens nothing more, the open
// stream still completes, then the server has nothing left to do.
TEST_F(Sessions, ShutdownLetsOpenStreamsFinish) {
  auto id = client.Request(Post());
  ASSERT_TRUE(id);
  ASSERT_TRUE(Pump(client, server));
  server.Shutdown();
  ASSERT_TRUE(Pump(client, server));
  ASSERT_FALSE(client_events.goaways.empty());
  EXPECT_EQ(client_events.goaways.back(), std::make_pair(*id, std::uint32_t{kNoError}));
  EXPECT_FALSE(client.HasRoom());
  EXPECT_FALSE(client.Request(Post()));
  EXPECT_TRUE(server.Alive());

  ASSERT_TRUE(client.SendBody(*id, "last", true));
  ASSERT_TRUE(Pump(client, server));
  ASSERT_TRUE(server.Respond(*id, {.status = 200, .end_stream = true}));
  ASSERT_TRUE(Pump(client, server));
  EXPECT_EQ(server_events.streams[*id].data, "last");
  EXPECT_EQ(client_events.streams[*id].closed, kNoError);
  EXPECT_FALSE(server.Alive());
}

}  // namespace
}  // namespace sealpost::ostrel::http2
