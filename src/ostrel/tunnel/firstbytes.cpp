#include "ostrel/tunnel/firstbytes.h"

#include <array>
#include <string>

#include <boost/asio/socket_base.hpp>

#include "ostrel/deadline/deadline.h"
#include "ostrel/http/token.h"
#include "ostrel/http2/preface.h"

namespace sealpost::ostrel {

namespace {

// A TLS record of type handshake: every ClientHello starts with it.
constexpr char kTlsHandshake = 0x16;
// A request line longer than this is refused by the request reader anyway.
constexpr std::size_t kLongestLine = 8 * 1024;

}  // namespace

std::optional<TunnelProtocol> TellTunnelProtocol(std::string_view first) {
  if (first.empty()) return std::nullopt;
  if (first.front() == kTlsHandshake) return TunnelProtocol::kTls;
  if (const auto preface = http2::StartsWithPreface(first); !preface) {
    return std::nullopt;
  } else if (*preface) {
    return TunnelProtocol::kHttp2;
  }
  // method SP request-target SP HTTP/1.x CRLF
  const std::size_t end = first.find("\r\n");
  const std::string_view line = first.substr(0, end);
  const std::size_t space = line.find(' ');
  if (space != std::string_view::npos && !IsToken(line.substr(0, space))) return TunnelProtocol::kOther;
  if (space == std::string_view::npos && !IsToken(line)) return TunnelProtocol::kOther;
  if (end == std::string_view::npos) {
    return first.size() < kLongestLine ? std::nullopt : std::optional(TunnelProtocol::kOther);
  }
  const std::size_t last = line.rfind(' ');
  if (space == std::string_view::npos || last == space) return TunnelProtocol::kOther;
  const std::string_view version = line.substr(last + 1);
  if (version == "HTTP/1.1" || version == "HTTP/1.0") return TunnelProtocol::kHttp1;
  return TunnelProtocol::kOther;
}

boost::asio::awaitable<TunnelProtocol> ReadTunnelProtocol(ByteStream& client, std::chrono::nanoseconds limit) {
  // A limit that runs out ends the read under way.
  Deadline deadline(client.get_executor(), [&client] {
    boost::system::error_code ignored;
    client.socket().shutdown(boost::asio::socket_base::shutdown_receive, ignored);
  });
  deadline.Set(limit);
  std::string first;
  std::array<char, 4096> buffer;
  for (;;) {
    if (auto told = TellTunnelProtocol(first)) {
      client.Unread(first);
      co_return *told;
    }
    auto n = co_await client.ReadSome(buffer);
    if (!n || *n == 0) co_return TunnelProtocol::kGone;
    first.append(buffer.data(), *n);
  }
}

}  // namespace sealpost::ostrel
