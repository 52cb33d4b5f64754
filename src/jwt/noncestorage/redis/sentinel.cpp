#include "jwt/noncestorage/redis/sentinel.h"

#include <charconv>

#include "jwt/noncestorage/redis/resp.h"
#include "log/logger.h"

namespace sealpost::jwt::noncestorage::redis {
namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kSentinelPort = 26379;
constexpr auto kRoundGap = std::chrono::seconds(1);

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space != 0) words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

std::optional<std::uint16_t> Port(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Result<SentinelUrl> SentinelUrl::Parse(std::string_view text) {
  if (!Matches(text)) return Failf("url: the scheme must be redis+sentinel://");
  text.remove_prefix(17);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash + 1 == text.size()) return Failf("url: missing the primary's name");
  SentinelUrl url;
  url.master = text.substr(slash + 1);
  if (url.master.find_first_of("/ ") != std::string::npos) return Failf("url: bad primary name");
  std::string_view hosts = text.substr(0, slash);
  std::string_view userinfo;
  if (auto at = hosts.rfind('@'); at != std::string_view::npos) {
    userinfo = hosts.substr(0, at + 1);
    hosts.remove_prefix(at + 1);
  }
  while (true) {
    const auto comma = hosts.find(',');
    const std::string_view host = hosts.substr(0, comma);
    // Each host is read as a redis:// url of its own, login included.
    auto address = Address::Parse(fmt::format("redis://{}{}", userinfo, host));
    if (!address) return Fail(address.error());
    const auto colon = host.rfind(':');
    const auto bracket = host.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon)) {
      address->port = kSentinelPort;
    }
    url.sentinels.push_back(std::move(*address));
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return url;
}

std::optional<std::pair<std::string, std::uint16_t>> SwitchedPrimary(std::string_view message,
                                                                     std::string_view master) {
  const auto words = Words(message);
  if (words.size() != 5 || words[0] != master) return std::nullopt;
  auto port = Port(words[4]);
  if (!port) return std::nullopt;
  return std::pair{std::string(words[3]), *port};
}

std::shared_ptr<Sentinels> Sentinels::Start(asio::io_context& io, Settings settings, OnPrimary on_primary) {
  auto sentinels = std::make_shared<Sentinels>(io, std::move(settings), std::move(on_primary));
  std::weak_ptr<Sentinels> weak = sentinels;
  for (const Address& address : sentinels->settings_.sentinels) {
    sentinels->commands_.push_back(
        Connection::Start(io, Connection::Settings{address, nullptr, sentinels->settings_.timeout}));
    Connection::Settings subscriber{address, nullptr, sentinels->settings_.timeout};
    subscriber.subscribe = "+switch-master";
    subscriber.on_message = [weak](const redisReply& reply) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      // ["message", "+switch-master", "<name> <old> <port> <new> <port>"]
      if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3 || ReplyText(*reply.element[0]) != "message") return;
      if (auto primary = SwitchedPrimary(ReplyText(*reply.element[2]), self->settings_.master)) {
        self->on_primary_(std::move(primary->first), primary->second);
      }
    };
    // A switch told while the subscription was down is found by asking.
    subscriber.on_open = [weak] {
      if (auto self = weak.lock(); self && !self->closed_) self->Ask();
    };
    sentinels->subscribers_.push_back(Connection::Start(io, std::move(subscriber)));
  }
  return sentinels;
}

Sentinels::Sentinels(asio::io_context& io, Settings settings, OnPrimary on_primary)
    : io_(io), settings_(std::move(settings)), on_primary_(std::move(on_primary)), pause_(io) {}

void Sentinels::Ask(std::function<void(const Round&)> then) {
  if (closed_) {
    if (then) then(Round{.last = Errorf("the sentinels are closed")});
    return;
  }
  if (then) waiting_.push_back(std::move(then));
  if (asking_) return;
  asking_ = true;
  const auto now = std::chrono::steady_clock::now();
  if (last_round_ && now - *last_round_ < kRoundGap) {
    pause_.expires_at(*last_round_ + kRoundGap);
    pause_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->closed_) return self->End(Round{.last = Errorf("the sentinels are closed")});
      self->Begin();
    });
    return;
  }
  Begin();
}

void Sentinels::Begin() {
  last_round_ = std::chrono::steady_clock::now();
  AskFrom(0, Round{});
}

void Sentinels::AskFrom(std::size_t i, Round round) {
  if (i == commands_.size()) return End(round);
  std::string command;
  AppendCommand(command, {"SENTINEL", "get-master-addr-by-name", settings_.master});
  Connection& sentinel = *commands_[i];
  sentinel.Send(command, std::chrono::steady_clock::now() + settings_.timeout,
                [self = shared_from_this(), i, round, &sentinel](Outcome reply) mutable {
                  if (self->closed_) return self->End(Round{.last = Errorf("the sentinels are closed")});
                  if (reply && (*reply)->type == REDIS_REPLY_ARRAY && (*reply)->elements == 2) {
                    auto port = Port(ReplyText(*(*reply)->element[1]));
                    if (port) {
                      self->on_primary_(std::string(ReplyText(*(*reply)->element[0])), *port);
                      return self->End(Round{.named = true});
                    }
                  }
                  if (!reply) {
                    round.login_refused = round.login_refused || sentinel.LoginRefused();
                    round.last = reply.error().error;
                  } else if ((*reply)->type == REDIS_REPLY_NIL) {
                    round.last = Errorf("sentinel {}: no primary named {}", sentinel.name(), self->settings_.master);
                  } else {
                    round.last = Errorf("sentinel {}: {}", sentinel.name(), ReplyText(**reply));
                  }
                  self->AskFrom(i + 1, std::move(round));
                });
}

void Sentinels::End(const Round& round) {
  asking_ = false;
  if (!round.named && round.last && !closed_) {
    log::Warnf("redis sentinels: no sentinel named the primary: {}", round.last->message());
  }
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& then : waiting) then(round);
}

void Sentinels::Close() {
  closed_ = true;
  pause_.cancel();
  for (auto& connection : commands_) connection->Close();
  for (auto& connection : subscribers_) connection->Close();
}

}  // namespace sealpost::jwt::noncestorage::redis
