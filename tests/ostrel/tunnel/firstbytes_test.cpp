#include "ostrel/tunnel/firstbytes.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace sealpost::ostrel {
namespace {

TEST(TellTunnelProtocol, FirstBytes) {
  using P = TunnelProtocol;
  struct Case {
    const char* name;
    std::string first;
    std::optional<P> want;
  } cases[] = {
      {"nothing yet", "", std::nullopt},
      {"a TLS handshake record", std::string("\x16\x03\x01\x02\x00", 5), P::kTls},
      {"one byte of it is enough", "\x16", P::kTls},
      {"an HTTP/1.1 request line", "GET /a HTTP/1.1\r\nHost: x\r\n", P::kHttp1},
      {"an HTTP/1.0 request line", "POST http://x/ HTTP/1.0\r\n", P::kHttp1},
      {"a request line not ended yet", "GET /a HTTP/1.", std::nullopt},
      {"a method not ended yet", "OPTIO", std::nullopt},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", P::kHttp2},
      {"the preface's start", "PRI * HTTP/2", std::nullopt},
      {"PRI as a method of HTTP/1.1", "PRI * HTTP/1.1\r\n", P::kHttp1},
      {"another version", "GET / HTTP/2.0\r\n", P::kOther},
      {"no version", "GET /\r\n", P::kOther},
      {"a server-first greeting's answer", "SSH-2.0-OpenSSH\r\n", P::kOther},
      {"a method that is no token", "G(T / HTTP/1.1\r\n", P::kOther},
      {"binary", std::string("\x00\x01\x02", 3), P::kOther},
      {"a line with no end, too long", "GET /" + std::string(9000, 'a'), P::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TellTunnelProtocol(c.first), c.want);
  }
}

}  // namespace
}  // namespace sealpost::ostrel
