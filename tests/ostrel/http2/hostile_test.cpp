// A server session fed frames written by hand, as a careless or hostile
// client would send them: each must end as the limits say, holding no more
// than the limits allow.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "ostrel/http2/serversession.h"
#include "peer.h"

namespace sealpost::ostrel::http2 {
namespace {

using test::Fields;
using test::Frame;
using test::RawPeer;

// A server session and the raw client talking to it.
struct Connection {
  explicit Connection(const SessionOptions& options = {}) : server(events, options) { events.session = &server; }

  // Feeds bytes and returns the frames the session answers with.
  std::vector<Frame> Feed(const std::string& bytes) {
    received = server.Receive(bytes);
    std::string out;
    EXPECT_TRUE(server.Send(out));
    return RawPeer::Parse(out);
  }

  test::Recorder events;
  ServerSession server;
  RawPeer peer;
  Status received;
};

const Frame* FindFrame(const std::vector<Frame>& frames, std::uint8_t type, std::int32_t stream = -1) {
  for (const Frame& frame : frames) {
    if (frame.type == type && (stream < 0 || frame.stream == stream)) return &frame;
  }
  return nullptr;
}

Fields Request(Fields extra = {}) {
  Fields fields = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// What nghttp2 checks and what the session adds: a head either reaches the
// consumer or its stream is reset, and the connection stays up either way.
TEST(Hostile, RequestHeadsAreValidatedBeforeTheConsumerSeesThem) {
  struct Case {
    const char* name;
    Fields fields;
    std::optional<std::string> want_authority;  // none: the stream is reset
  };
  const Case cases[] = {
      {"authority", Request(), "a.test"},
      {"host alone names the host", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "b.test"}}, "b.test"},
      {"authority wins over host", Request({{"host", "b.test"}}), "a.test"},
      {"te trailers", Request({{"te", "trailers"}}), "a.test"},
      {"no host at all", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}}, std::nullopt},
      {"two host fields",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "b.test"}, {"host", "c.test"}},
       std::nullopt},
      {"connection field", Request({{"connection", "keep-alive"}}), std::nullopt},
      {"transfer-encoding", Request({{"transfer-encoding", "chunked"}}), std::nullopt},
      {"te other than trailers", Request({{"te", "gzip"}}), std::nullopt},
      {"upper-case name", Request({{"X-Upper", "1"}}), std::nullopt},
      {"no path", {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}}, std::nullopt},
      {"pseudo field after a regular one", {{":method", "GET"}, {"x", "1"}, {":scheme", "http"}, {":path", "/"}},
       std::nullopt},
      {"line end in a value", Request({{"x-a", "1\r\nx-b: 2"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    const auto frames = conn.Feed(RawPeer::Preface() + conn.peer.Headers(1, c.fields, test::kEndStream));
    ASSERT_TRUE(conn.received);
    EXPECT_EQ(FindFrame(frames, test::kGoaway), nullptr);
    if (c.want_authority) {
      ASSERT_TRUE(conn.events.streams[1].head);
      EXPECT_EQ(conn.events.streams[1].head->authority, *c.want_authority);
      EXPECT_FALSE(conn.events.streams[1].head->fields.Has("host"));
      EXPECT_TRUE(conn.events.streams[1].ended);
    } else {
      EXPECT_FALSE(conn.events.streams.contains(1));
      const Frame* reset = FindFrame(frames, test::kRstStream, 1);
      ASSERT_NE(reset, nullptr);
      EXPECT_EQ(test::CodeOf(*reset), kProtocolError);
    }
  }
}

// A head over the header list limit is answered 431 by the session itself
// and the connection goes on; one just under it passes.
TEST(Hostile, OversizedHeaderBlocksAreAnswered431) {
  struct Case {
    const char* name;
    std::size_t fields_of_1k;
    bool refused;
  };
  const Case cases[] = {{"under the limit", 60, false}, {"over the limit", 70, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    Fields extra;
    for (std::size_t i = 0; i < c.fields_of_1k; ++i) extra.emplace_back("x-big-" + std::to_string(i), std::string(1000, 'v'));
    const std::string block = conn.peer.Block(Request(extra));
    // HEADERS and CONTINUATION frames of at most the default frame size.
    std::string frames_in = RawPeer::Preface();
    for (std::size_t at = 0; at < block.size(); at += 16384) {
      const bool first = at == 0;
      const bool last = at + 16384 >= block.size();
      const std::uint8_t flags = static_cast<std::uint8_t>((first ? test::kEndStream : 0) | (last ? test::kEndHeaders : 0));
      frames_in += RawPeer::Raw(first ? test::kHeaders : test::kContinuation, flags, 1, block.substr(at, 16384));
    }
    frames_in += conn.peer.Get(3);
    const auto frames = conn.Feed(frames_in);
    ASSERT_TRUE(conn.received);
    EXPECT_EQ(FindFrame(frames, test::kGoaway), nullptr);
    EXPECT_TRUE(conn.events.streams[3].head) << "the connection goes on";
    if (!c.refused) {
      ASSERT_TRUE(conn.events.streams[1].head);
      EXPECT_EQ(conn.events.streams[1].head->fields.Fields().size(), c.fields_of_1k);
      continue;
    }
    EXPECT_FALSE(conn.events.streams.contains(1));
    const Frame* answer = FindFrame(frames, test::kHeaders, 1);
    ASSERT_NE(answer, nullptr);
    EXPECT_NE(answer->flags & test::kEndStream, 0);
    const Fields status = conn.peer.Decode(*answer);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.front(), std::make_pair(std::string(":status"), std::string("431")));
  }
}

// Connections that misbehave as a whole end with a GOAWAY, or where nghttp2
// gives up at once with an error from Receive, and hold no more streams
// than the limit while they do.
TEST(Hostile, AbusiveConnectionsEnd) {
  enum class End { kGoaway, kReceiveFails };
  struct Case {
    const char* name;
    bool answer_at_once;  // the consumer answers each head as it arrives
    std::function<std::string(RawPeer&)> frames;
    End end;
    std::optional<std::uint32_t> want_code;  // of the GOAWAY; none: nghttp2's choice
  };
  const Case cases[] = {
      {"streams reset before their answer", false,
       [](RawPeer& peer) {
         std::string out;
         for (std::int32_t id = 1; id < 2 * 300; id += 2) out += peer.Get(id) + RawPeer::RstStream(id, kCancel);
         return out;
       },
       End::kGoaway, kEnhanceYourCalm},
      {"resets faster than the rate limit, after answers", true,
       [](RawPeer& peer) {
         std::string out;
         for (std::int32_t id = 1; id < 2 * 1100; id += 2) {
           out += peer.Headers(id, Request(), 0) + RawPeer::RstStream(id, kCancel);
         }
         return out;
       },
       End::kGoaway, kInternalError},  // nghttp2's code for a spent reset budget
      {"CONTINUATION flood", false,
       [](RawPeer& peer) {
         Fields extra;
         for (int i = 0; i < 40; ++i) extra.emplace_back("x-" + std::to_string(i), "v");
         const std::string block = peer.Block(Request(extra));
         std::string out = RawPeer::Raw(test::kHeaders, test::kEndStream, 1, block.substr(0, 8));
         for (std::size_t at = 8; at < block.size(); at += 8) {
           out += RawPeer::Raw(test::kContinuation, 0, 1, block.substr(at, 8));
         }
         return out;
       },
       End::kReceiveFails, std::nullopt},
      {"stream id used again", true, [](RawPeer& peer) { return peer.Get(1) + peer.Get(1); }, End::kGoaway,
       std::nullopt},
      {"stream id going down", false, [](RawPeer& peer) { return peer.Get(5) + peer.Get(3); }, End::kGoaway,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    if (c.answer_at_once) {
      conn.events.on_head = [&](StreamId id, const Head&) {
        ASSERT_TRUE(conn.server.Respond(id, {.status = 200, .end_stream = true}));
      };
    }
    const auto frames = conn.Feed(RawPeer::Preface() + c.frames(conn.peer));
    const Frame* goaway = FindFrame(frames, test::kGoaway);
    if (c.end == End::kReceiveFails) {
      EXPECT_FALSE(conn.received);
    } else {
      EXPECT_TRUE(conn.received);
      ASSERT_NE(goaway, nullptr);
      if (c.want_code) {
        EXPECT_EQ(test::CodeOf(*goaway), *c.want_code);
      }
      EXPECT_FALSE(conn.server.Alive());
    }
    EXPECT_LE(conn.server.Streams(), SessionOptions{}.max_concurrent_streams);
  }
}

// A client that never opens its window: the answer's body waits in a
// queue its producer keeps at the limit, and flows once the window opens.
TEST(Hostile, AZeroWindowHoldsTheAnswerWithinTheQueue) {
  Connection conn;
  test::Producer producer{.session = conn.server, .total = 1024 * 1024, .stream = 1};
  conn.events.on_head = [&](StreamId id, const Head&) {
    ASSERT_TRUE(conn.server.Respond(id, {.status = 200}));
    producer.Fill();
  };
  conn.events.on_room = [&](StreamId) { producer.Fill(); };
  auto frames = conn.Feed(RawPeer::Preface({{0x4 /* SETTINGS_INITIAL_WINDOW_SIZE */, 0}}) + conn.peer.Get(1));
  ASSERT_TRUE(conn.received);
  EXPECT_NE(FindFrame(frames, test::kHeaders, 1), nullptr);
  EXPECT_EQ(FindFrame(frames, test::kData, 1), nullptr);
  EXPECT_EQ(producer.produced, SessionOptions{}.send_queue_bytes);
  EXPECT_EQ(conn.events.streams[1].rooms, 0);
  for (int i = 0; i < 3; ++i) {
    frames = conn.Feed(RawPeer::Raw(test::kPing, 0, 0, "12345678"));
    EXPECT_EQ(FindFrame(frames, test::kData, 1), nullptr);
  }

  std::string window;
  for (const int shift : {24, 16, 8, 0}) window.push_back(static_cast<char>((1000u >> shift) & 0xff));
  frames = conn.Feed(RawPeer::Raw(test::kWindowUpdate, 0, 1, window));
  const Frame* data = FindFrame(frames, test::kData, 1);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->payload.size(), 1000u);
}

}  // namespace
}  // namespace sealpost::ostrel::http2
