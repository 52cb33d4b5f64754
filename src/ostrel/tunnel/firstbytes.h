#pragma once
// What an accepted tunnel carries, told by the first bytes the client sends
// in it: a TLS ClientHello, an HTTP/1 request line, the HTTP/2 connection
// preface, or something else. The bytes read to tell are handed back to the
// connection, so the loop chosen reads them again.
//
//   switch (co_await ReadTunnelProtocol(*client, server.ReadHeaderTimeout)) { ... }

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ostrel/stream/bytestream.h"

namespace sealpost::ostrel {

enum class TunnelProtocol {
  kTls,
  kHttp1,
  kHttp2,
  kOther,
  kGone,  // the client ended the tunnel, or sent nothing within the limit
};

// What the bytes a client sent first show, or nothing while they could
// still be the start of more than one.
std::optional<TunnelProtocol> TellTunnelProtocol(std::string_view first);

// Reads from client until its first bytes tell, for at most limit (none
// when zero), and puts them back.
boost::asio::awaitable<TunnelProtocol> ReadTunnelProtocol(ByteStream& client, std::chrono::nanoseconds limit);

}  // namespace sealpost::ostrel
