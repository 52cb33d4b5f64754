#pragma once
// Pieces shared by the transport's source files: error texts in the form
// people know from other HTTP clients, and endpoint formatting.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "ostrel/transport/roundtripper.h"

namespace sealpost::ostrel::transport::detail {

// "connection refused", "EOF", "i/o timeout", ...
std::string ErrorText(const boost::system::error_code& ec);

// "127.0.0.1:5000->127.0.0.1:8080" for a connected socket, "" when unknown.
std::string Endpoints(const Stream& stream);

// "read 127.0.0.1:5->127.0.0.1:6: read: connection reset by peer" (without
// the endpoints when they are unknown), and the same for a write.
std::string ReadErrorText(const Stream& stream, const boost::system::error_code& ec);
std::string WriteErrorText(const Stream& stream, const boost::system::error_code& ec);

// "host:port", bracketing IPv6 literals.
std::string JoinHostPort(std::string_view host, std::string_view port);

// True for an IP literal (IPv4, or IPv6 with or without brackets).
bool IsIpLiteral(std::string_view host);

// Resolves host:port and connects (network "tcp", "tcp4" or "tcp6"); zero
// timeout or keep_alive means none.
boost::asio::awaitable<Result<Stream>> DialTcp(std::string network, std::string address,
                                               std::chrono::nanoseconds timeout,
                                               std::chrono::nanoseconds keep_alive);
boost::asio::awaitable<Result<Stream>> DialUnix(std::string path);

}  // namespace sealpost::ostrel::transport::detail
