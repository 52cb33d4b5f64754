// The chunk framer every writer of the engine uses, on its own.

#include "ostrel/http/chunked.h"

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace sealpost::ostrel {
namespace {

// A wire that keeps what it is given and fails once `room` bytes are used up.
struct FakeWire {
  std::string got;
  std::size_t room = std::string::npos;
  boost::asio::awaitable<Result<std::size_t>> Write(std::string_view data) {
    if (got.size() + data.size() > room) {
      const std::size_t n = room - got.size();
      got.append(data.substr(0, n));
      co_return Failf("wire full");
    }
    got.append(data);
    co_return data.size();
  }
};

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out = std::move(value); });
  io.run();
  return std::move(*out);
}

TEST(ChunkedWriter, FramesEachWriteAsOneChunk) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    std::string data;
    std::size_t room;
    std::string wire;
    std::size_t count;
    bool failed;
  } cases[] = {
      {"26 bytes", alphabet, std::string::npos, "1a\r\n" + alphabet + "\r\n", 26, false},
      {"nothing", "", std::string::npos, "", 0, false},
      {"length line fails", "abc", 1, "3", 0, true},
      {"data cut short", "abcdef", 5, "6\r\nab", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWire wire{.got = "", .room = c.room};
    ChunkedWriter<FakeWire> writer(wire);
    auto written = run(writer.Write(c.data));
    EXPECT_EQ(wire.got, c.wire);
    EXPECT_EQ(written.count, c.count);
    EXPECT_EQ(written.error.has_value(), c.failed);
  }
  FakeWire wire;
  ChunkedWriter<FakeWire> writer(wire);
  EXPECT_TRUE(run(writer.Close()));
  EXPECT_EQ(wire.got, "0\r\n");
}

TEST(ChunkSizeLine, IsTheLengthInLowerCaseHexadecimal) {
  struct Case {
    std::size_t length;
    const char* want;
  } cases[] = {{0, "0\r\n"}, {10, "a\r\n"}, {26, "1a\r\n"}, {65536, "10000\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ChunkSizeLine(c.length).view(), c.want);
  }
}

}  // namespace
}  // namespace sealpost::ostrel
