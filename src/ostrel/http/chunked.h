#pragma once
// The chunked transfer coding as every writer of the engine frames it: the
// length line of a chunk, what ends a chunk and what ends the body, and a
// writer that frames each piece as one chunk. The listener, the tunnels and
// the client transport all frame through these, so their chunks cannot differ.

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"

namespace sealpost::ostrel {

// Ends a chunk's data.
inline constexpr std::string_view kChunkEnd = "\r\n";
// The last-chunk line alone (the trailer section and its empty line follow).
inline constexpr std::string_view kLastChunkLine = "0\r\n";
// The last chunk with an empty trailer section: the end of a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The length line of a chunk: its size in lower-case hexadecimal, CR LF.
class ChunkSizeLine {
 public:
  explicit ChunkSizeLine(std::size_t length) {
    auto [end, ec] = std::to_chars(text_.data(), text_.data() + text_.size() - 2, length, 16);
    *end++ = '\r';
    *end++ = '\n';
    size_ = static_cast<std::size_t>(end - text_.data());
  }
  ChunkSizeLine(const ChunkSizeLine&) = delete;
  ChunkSizeLine& operator=(const ChunkSizeLine&) = delete;
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  std::array<char, 20> text_{};
  std::size_t size_ = 0;
};

// Frames every Write as one chunk of the HTTP/1.1 chunked coding: the length
// in lower-case hexadecimal, CR LF, the bytes, CR LF. Close writes the
// last-chunk line "0\r\n" only; the caller writes the final empty line.
// Wire is anything with a Write(std::string_view) that returns the count of
// bytes it took: as `awaitable<Result<std::size_t>>` for a wire that writes,
// then Write and Close are awaitable too; or as `Result<std::size_t>` for a
// wire that holds the bytes for a later flush, then they return at once.
template <typename Stream>
class ChunkedWriter {
  static constexpr bool kHolds =
      std::is_same_v<decltype(std::declval<Stream&>().Write(std::string_view())), Result<std::size_t>>;

 public:
  explicit ChunkedWriter(Stream& wire) : Wire(wire) {}

  Stream& Wire;

  // The count of data bytes the wire accepted, with the error that stopped it.
  struct Written {
    std::size_t count = 0;
    std::optional<sealpost::Error> error;
  };

  auto Write(std::span<const char> data) {
    if constexpr (kHolds) {
      return hold(data);
    } else {
      return send(data);
    }
  }

  auto Close() {
    if constexpr (kHolds) {
      auto held = Wire.Write(kLastChunkLine);
      return held ? Status() : Status(Fail(held.error()));
    } else {
      return sendClose();
    }
  }

 private:
  Written hold(std::span<const char> data) {
    if (data.empty()) return Written{};
    auto held_line = Wire.Write(ChunkSizeLine(data.size()).view());
    if (!held_line) return Written{0, held_line.error()};
    auto held = Wire.Write(std::string_view(data.data(), data.size()));
    if (!held) return Written{0, held.error()};
    if (*held < data.size()) return Written{*held, Errorf("short write")};
    auto held_end = Wire.Write(kChunkEnd);
    if (!held_end) return Written{*held, held_end.error()};
    return Written{*held, std::nullopt};
  }

  boost::asio::awaitable<Written> send(std::span<const char> data) {
    if (data.empty()) co_return Written{};
    const ChunkSizeLine line(data.size());
    auto sent_line = co_await Wire.Write(line.view());
    if (!sent_line) co_return Written{0, sent_line.error()};
    auto sent = co_await Wire.Write(std::string_view(data.data(), data.size()));
    if (!sent) co_return Written{0, sent.error()};
    if (*sent < data.size()) co_return Written{*sent, Errorf("short write")};
    auto sent_end = co_await Wire.Write(kChunkEnd);
    if (!sent_end) co_return Written{*sent, sent_end.error()};
    co_return Written{*sent, std::nullopt};
  }

  boost::asio::awaitable<Status> sendClose() {
    auto sent = co_await Wire.Write(kLastChunkLine);
    if (!sent) co_return Fail(sent.error());
    co_return Status();
  }
};

}  // namespace sealpost::ostrel
