#include "peer.h"

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

namespace sealpost::ostrel::http2::test {

namespace {

void Put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint32_t Get32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

}  // namespace

void Recorder::OnHead(StreamId stream, Head head) {
  streams[stream].head = head;
  if (on_head) on_head(stream, streams[stream].head.value());
}

void Recorder::OnData(StreamId stream, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  streams[stream].data.append(text);
  if (consume && session != nullptr) session->Consume(stream, bytes.size());
  if (on_data) on_data(stream, text);
}

void Recorder::OnTrailers(StreamId stream, Header trailers) { streams[stream].trailers = std::move(trailers); }

void Recorder::OnEnd(StreamId stream) {
  streams[stream].ended = true;
  if (on_end) on_end(stream);
}

void Recorder::OnClosed(StreamId stream, std::uint32_t error_code) { streams[stream].closed = error_code; }

void Recorder::OnSendRoom(StreamId stream) {
  ++streams[stream].rooms;
  if (on_room) on_room(stream);
}

void Recorder::OnGoaway(StreamId last_stream, std::uint32_t error_code) {
  goaways.emplace_back(last_stream, error_code);
}

std::size_t Recorder::Received() const {
  std::size_t total = 0;
  for (const auto& [id, log] : streams) total += log.data.size();
  return total;
}

void Producer::Fill() {
  while (produced < total && session.Queued(stream) < SessionOptions{}.send_queue_bytes) {
    const std::size_t n = std::min(piece, total - produced);
    produced += n;
    ASSERT_TRUE(session.SendBody(stream, std::string(n, 'y'), produced == total));
  }
}

bool Pump(Session& a, Session& b, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::string from_a;
    std::string from_b;
    EXPECT_TRUE(a.Send(from_a).has_value());
    if (!from_a.empty()) {
      EXPECT_TRUE(b.Receive(from_a).has_value());
    }
    EXPECT_TRUE(b.Send(from_b).has_value());
    if (!from_b.empty()) {
      EXPECT_TRUE(a.Receive(from_b).has_value());
    }
    if (from_a.empty() && from_b.empty()) return true;
  }
  return false;
}

RawPeer::RawPeer() {
  if (nghttp2_hd_deflate_new(&deflater_, 4096) != 0 || nghttp2_hd_inflate_new(&inflater_) != 0) {
    throw std::bad_alloc();
  }
}

RawPeer::~RawPeer() {
  nghttp2_hd_deflate_del(deflater_);
  nghttp2_hd_inflate_del(inflater_);
}

std::string RawPeer::Preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xff));
    Put32(payload, value);
  }
  return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + Raw(kSettings, 0, 0, payload);
}

std::string RawPeer::Raw(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  Put32(out, static_cast<std::uint32_t>(stream));
  out.append(payload);
  return out;
}

std::string RawPeer::RstStream(std::int32_t stream, std::uint32_t code) {
  std::string payload;
  Put32(payload, code);
  return Raw(kRstStream, 0, stream, payload);
}

std::string RawPeer::Block(const Fields& fields) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : fields) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                          nv.data(), nv.size());
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string RawPeer::Headers(std::int32_t stream, const Fields& fields, std::uint8_t flags) {
  return Raw(kHeaders, static_cast<std::uint8_t>(kEndHeaders | flags), stream, Block(fields));
}

std::string RawPeer::Get(std::int32_t stream) {
  return Headers(stream, {{":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/"}}, kEndStream);
}

std::vector<Frame> RawPeer::Parse(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::uint8_t>(bytes[0]) << 16) |
                               (static_cast<std::uint8_t>(bytes[1]) << 8) | static_cast<std::uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) break;
    frames.push_back({.type = static_cast<std::uint8_t>(bytes[3]),
                      .flags = static_cast<std::uint8_t>(bytes[4]),
                      .stream = static_cast<std::int32_t>(Get32(bytes.substr(5)) & 0x7fffffff),
                      .payload = std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  EXPECT_TRUE(bytes.empty()) << "a partial frame";
  return frames;
}

Fields RawPeer::Decode(const Frame& frame) {
  Fields fields;
  auto* in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(frame.payload.data()));
  std::size_t left = frame.payload.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
    EXPECT_GE(n, 0);
    if (n < 0) return fields;
    in += n;
    left -= static_cast<std::size_t>(n);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      nghttp2_hd_inflate_end_headers(inflater_);
      return fields;
    }
    if (left == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return fields;
  }
}

std::uint32_t CodeOf(const Frame& frame) {
  if (frame.type == kGoaway && frame.payload.size() >= 8) return Get32(std::string_view(frame.payload).substr(4));
  if (frame.type == kRstStream && frame.payload.size() >= 4) return Get32(frame.payload);
  ADD_FAILURE() << "no error code in frame type " << int(frame.type);
  return 0;
}

}  // namespace sealpost::ostrel::http2::test
