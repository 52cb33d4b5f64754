#pragma once
// Finds a Redis primary through Redis Sentinel: asks the Sentinels in turn
// (SENTINEL get-master-addr-by-name), at most once a second, and follows
// +switch-master, to which it subscribes on every Sentinel. Lives on one
// io_context and is used from its thread only.
//
//   auto url = SentinelUrl::Parse("redis+sentinel://h1:26379,h2:26379/mymaster");
//   auto sentinels = Sentinels::Start(io, {url->sentinels, url->master, timeout},
//                                     [](const Address& primary) { ... });
//   sentinels->Ask();   // after a failure of the primary

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "error/error.h"
#include "jwt/noncestorage/redis/address.h"
#include "jwt/noncestorage/redis/connection.h"

namespace sealpost::jwt::noncestorage::redis {

// redis+sentinel://[user[:password]@]host[:port][,host[:port]...]/name: the
// Sentinels (port 26379 unless given), with the login they want, and the
// name they know the primary by.
struct SentinelUrl {
  std::vector<Address> sentinels;
  std::string master;

  static bool Matches(std::string_view text) { return text.starts_with("redis+sentinel://"); }
  // Error texts never repeat the text, which may hold a password.
  static Result<SentinelUrl> Parse(std::string_view text);
};

// "<name> <old host> <old port> <new host> <new port>", as +switch-master
// tells it: the new primary when the name is master's.
std::optional<std::pair<std::string, std::uint16_t>> SwitchedPrimary(std::string_view message,
                                                                     std::string_view master);

class Sentinels : public std::enable_shared_from_this<Sentinels> {
 public:
  struct Settings {
    std::vector<Address> sentinels;
    std::string master;
    std::chrono::nanoseconds timeout;  // per Sentinel asked
  };
  // Runs each time a Sentinel names the primary (maybe the same again).
  using OnPrimary = std::function<void(std::string host, std::uint16_t port)>;
  // How a round of asking ended.
  struct Round {
    bool named = false;         // a Sentinel named the primary
    bool login_refused = false; // some Sentinel refused the login
    std::optional<Error> last{};  // the last Sentinel's failure, when none named it
  };

  static std::shared_ptr<Sentinels> Start(boost::asio::io_context& io, Settings settings, OnPrimary on_primary);
  // Use Start.
  Sentinels(boost::asio::io_context& io, Settings settings, OnPrimary on_primary);

  // Asks the Sentinels in turn until one names the primary. Within a second
  // of the last round the round waits for that second to pass; a round
  // asked for while one is on its way or waiting is that round. then, when
  // given, runs once the round has ended.
  void Ask(std::function<void(const Round&)> then = {});
  void Close();

 private:
  void Begin();
  void AskFrom(std::size_t i, Round round);
  void End(const Round& round);

  boost::asio::io_context& io_;
  const Settings settings_;
  const OnPrimary on_primary_;
  std::vector<std::shared_ptr<Connection>> commands_;     // one per Sentinel, for asking
  std::vector<std::shared_ptr<Connection>> subscribers_;  // one per Sentinel, for +switch-master
  boost::asio::steady_timer pause_;
  bool asking_ = false;  // a round on its way or waiting for its second
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_round_;
  std::vector<std::function<void(const Round&)>> waiting_;
};

}  // namespace sealpost::jwt::noncestorage::redis
