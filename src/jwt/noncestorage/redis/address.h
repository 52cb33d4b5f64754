#pragma once
// Where a Redis server is and how to log in to it, parsed from the storage's
// url option: redis://[user[:password]@]host[:port][/db], rediss://... for
// TLS, or unix:/path/to/redis.sock.
//
//   auto address = Address::Parse("redis://:secret@127.0.0.1:6379/2");
//   address->Name();   // "127.0.0.1:6379": the only form used in messages

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace sealpost::jwt::noncestorage::redis {

struct Address {
  bool tls = false;
  std::string host{};       // name or IP literal, without brackets; empty for a socket
  std::uint16_t port = 6379;
  std::string unix_path{};  // set for a Unix-domain socket
  std::string user{};       // empty: the default user
  std::string password{};   // empty: no AUTH
  std::int64_t db = 0;

  // Error texts never repeat the text, which may hold a password.
  static Result<Address> Parse(std::string_view text);

  // "host:port" (IPv6 in brackets) or "unix:/path": no credentials.
  std::string Name() const;
};

// Splits "host:port" as a cluster node announces itself in a redirect; an
// empty host (the node does not know its own) comes back empty.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view text);

}  // namespace sealpost::jwt::noncestorage::redis
