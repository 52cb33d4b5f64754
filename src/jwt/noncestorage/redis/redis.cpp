#include "jwt/noncestorage/redis/redis.h"

#include <atomic>
#include <charconv>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "config/options.h"
#include "jwt/noncestorage/redis/address.h"
#include "jwt/noncestorage/redis/connection.h"
#include "jwt/noncestorage/redis/resp.h"
#include "jwt/noncestorage/redis/slot.h"
#include "log/logger.h"
#include "ostrel/transport/transport.h"

namespace sealpost::jwt::noncestorage::redis {
namespace asio = boost::asio;

namespace {

// A nonce whose token has already expired is kept this long rather than for
// good, so that Redis memory stays bounded; such a token fails its expiry
// check anyway.
constexpr auto kFloorLifetime = std::chrono::minutes(15);

// More hops than a resharding cluster ever asks for; a loop of redirects
// ends here.
constexpr int kMaxRedirects = 5;

// One command on its way: a check (done set) or a removal.
struct Request {
  std::string key;
  std::string command;
  SteadyTime deadline;
  std::function<void(bool)> done;
  int redirects = 0;
};
using RequestPtr = std::unique_ptr<Request>;

struct Redirect {
  bool ask = false;
  std::uint16_t slot = 0;
  std::string host;
  std::uint16_t port = 0;
};

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
std::optional<Redirect> ParseRedirect(std::string_view text) {
  Redirect redirect;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    redirect.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, slot);
  if (ec != std::errc() || end != text.data() + space || slot >= kSlots) return std::nullopt;
  auto node = SplitHostPort(text.substr(space + 1));
  if (!node) return std::nullopt;
  redirect.slot = static_cast<std::uint16_t>(slot);
  redirect.host = std::move(node->first);
  redirect.port = node->second;
  return redirect;
}

std::string EncodedAsking() {
  std::string command;
  AppendCommand(command, {"ASKING"});
  return command;
}

}  // namespace

struct Redis::State {
  State(Config cfg, Address address, ostrel::transport::TlsConfigPtr tls, Clock clock)
      : cfg(std::move(cfg)), clock(std::move(clock)), tls(std::move(tls)), work(io.get_executor()) {
    primary = &Node(std::move(address));
    thread = std::thread([this] { io.run(); });
  }

  ~State() {
    Stop();
    // Every check ends within its timeout, so the wait is bounded; past it
    // the loop is stopped regardless.
    stopped.WaitFor(cfg.timeout * 4 + std::chrono::seconds(1));
    io.stop();
    thread.join();
  }

  // Any thread: hands the request to the I/O thread, or refuses it once
  // stopping has begun.
  void Submit(RequestPtr request) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      if (!refusing) {
        first = incoming.empty();
        incoming.push_back(std::move(request));
      }
    }
    // Still here (not moved into the queue) when refused.
    if (request) {
      LogUnavailable(Errorf("the storage is stopping"));
      if (request->done) request->done(false);
      return;
    }
    // One wake-up carries every request that arrives before it runs.
    if (first) asio::post(io, [this] { DrainIncoming(); });
  }

  stop::Done Stop() {
    {
      std::lock_guard lock(mutex);
      if (refusing) return stopped;
      refusing = true;
    }
    asio::post(io, [this] {
      DrainIncoming();
      stopping = true;
      FinishStopWhenIdle();
    });
    return stopped;
  }

  // Construction's first contact: a refused login is a configuration fault
  // and fails construction; an unreachable Redis is only logged, since the
  // storage recovers by itself once Redis is there.
  Status Probe() {
    auto refused = std::make_shared<std::promise<std::optional<Error>>>();
    auto answer = refused->get_future();
    asio::post(io, [this, refused] {
      std::string ping;
      AppendCommand(ping, {"PING"});
      primary->Send(ping, std::chrono::steady_clock::now() + cfg.timeout, [this, refused](Result<ReplyPtr> reply) {
        if (!reply) {
          if (primary->LoginRefused()) return refused->set_value(reply.error());
          LogUnavailable(reply.error());
        } else if (ReplyText(**reply).starts_with("NOAUTH")) {
          // A password is needed and none was given.
          return refused->set_value(Errorf("redis {}: {}", primary->name(), ReplyText(**reply)));
        }
        refused->set_value(std::nullopt);
      });
    });
    if (auto error = answer.get()) return Fail(*error);
    return {};
  }

  // The I/O thread from here on.

  void DrainIncoming() {
    std::vector<RequestPtr> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(incoming);
    }
    for (RequestPtr& request : batch) {
      ++outstanding;
      Connection& connection = ForKey(request->key);
      Dispatch(std::move(request), connection, false);
    }
  }

  void Dispatch(RequestPtr request, Connection& connection, bool asking) {
    if (asking) {
      static const std::string kAsking = EncodedAsking();
      // Its answer is always OK; a failure shows on the command after it.
      connection.Send(kAsking, request->deadline, [](Result<ReplyPtr>) {});
    }
    const Request& sent = *request;
    connection.Send(sent.command, sent.deadline,
                    [this, request = std::move(request), &connection](Result<ReplyPtr> reply) mutable {
                      OnReply(std::move(request), connection, std::move(reply));
                    });
  }

  void OnReply(RequestPtr request, Connection& from, Result<ReplyPtr> reply) {
    if (!reply) return Refuse(*request, reply.error());
    const redisReply& answer = **reply;
    if (answer.type == REDIS_REPLY_ERROR) {
      const std::string_view text = ReplyText(answer);
      auto redirect = ParseRedirect(text);
      if (!redirect || ++request->redirects > kMaxRedirects) {
        return Refuse(*request, Errorf("redis {}: {}", from.name(), text));
      }
      // A node that does not know its own address means its own host.
      if (redirect->host.empty()) redirect->host = from.address().host;
      Connection& target = Node(redirect->host, redirect->port);
      if (!redirect->ask) {
        if (slots.empty()) slots.assign(kSlots, nullptr);
        slots[redirect->slot] = &target;
        ReadSlotMap(from);
      }
      return Dispatch(std::move(request), target, redirect->ask);
    }
    if (request->done) {
      if (answer.type == REDIS_REPLY_STATUS && ReplyText(answer) == "OK") {
        request->done(true);
      } else if (answer.type == REDIS_REPLY_NIL) {
        request->done(false);
      } else {
        return Refuse(*request, Errorf("redis {}: unexpected reply of type {}", from.name(), answer.type));
      }
    }
    Finished();
  }

  void Refuse(Request& request, const Error& reason) {
    LogUnavailable(reason);
    if (request.done) request.done(false);
    Finished();
  }

  void Finished() {
    --outstanding;
    FinishStopWhenIdle();
  }

  void FinishStopWhenIdle() {
    if (!stopping || outstanding != 0 || stopped.IsClosed()) return;
    for (auto& [name, node] : nodes) node->Close();
    work.reset();
    stopped.Close();
  }

  // The node's connection for a key: the url's node until a redirect said
  // otherwise.
  Connection& ForKey(std::string_view key) {
    if (slots.empty()) return *primary;
    Connection* owner = slots[KeySlot(key)];
    return owner ? *owner : *primary;
  }

  Connection& Node(const std::string& host, std::uint16_t port) {
    Address address = primary->address();
    address.unix_path.clear();
    address.host = host;
    address.port = port;
    return Node(std::move(address));
  }

  Connection& Node(Address address) {
    auto& node = nodes[address.Name()];
    if (!node) node = std::make_unique<Connection>(io, Connection::Settings{std::move(address), tls, cfg.timeout});
    return *node;
  }

  // Learns which node serves which slots, one reading at a time; the
  // redirects keep requests right meanwhile.
  void ReadSlotMap(Connection& via) {
    if (reading_slots) return;
    reading_slots = true;
    std::string command;
    AppendCommand(command, {"CLUSTER", "SLOTS"});
    via.Send(command, std::chrono::steady_clock::now() + cfg.timeout, [this, &via](Result<ReplyPtr> reply) {
      reading_slots = false;
      if (!reply || (*reply)->type != REDIS_REPLY_ARRAY) {
        if (!stopping) {
          log::Warnf("redis {}: could not read the cluster slot map: {}", via.name(),
                     reply ? std::string(ReplyText(**reply)) : reply.error().message());
        }
        return;
      }
      if (slots.empty()) slots.assign(kSlots, nullptr);
      for (std::size_t i = 0; i < (*reply)->elements; ++i) {
        const redisReply* range = (*reply)->element[i];
        if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
        const redisReply* first = range->element[0];
        const redisReply* last = range->element[1];
        const redisReply* master = range->element[2];
        if (first->type != REDIS_REPLY_INTEGER || last->type != REDIS_REPLY_INTEGER ||
            master->type != REDIS_REPLY_ARRAY || master->elements < 2 ||
            master->element[0]->type != REDIS_REPLY_STRING || master->element[1]->type != REDIS_REPLY_INTEGER) {
          continue;
        }
        std::string host(ReplyText(*master->element[0]));
        if (host == "?") continue;  // the node's address is not known
        if (host.empty()) host = via.address().host;
        const long long port = master->element[1]->integer;
        if (first->integer < 0 || last->integer >= kSlots || first->integer > last->integer || port <= 0 ||
            port > 65535) {
          continue;
        }
        Connection* owner = &Node(host, static_cast<std::uint16_t>(port));
        for (long long slot = first->integer; slot <= last->integer; ++slot) slots[slot] = owner;
      }
    });
  }

  void LogUnavailable(const Error& reason) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = last_logged.load(std::memory_order_relaxed);
    if (last != kNever && now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
    if (!last_logged.compare_exchange_strong(last, now)) return;
    log::Errorf("nonce storage unavailable: {}", reason.message());
  }

  const Config cfg;
  const Clock clock;
  const ostrel::transport::TlsConfigPtr tls;

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Owned by the I/O thread.
  std::map<std::string, std::unique_ptr<Connection>> nodes;
  Connection* primary = nullptr;
  std::vector<Connection*> slots;  // empty until the first redirect; null: the primary
  bool reading_slots = false;
  std::size_t outstanding = 0;  // requests taken in and not yet answered
  bool stopping = false;

  // Shared with the callers' threads.
  std::mutex mutex;
  std::vector<RequestPtr> incoming;
  bool refusing = false;
  stop::Done stopped;
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> last_logged{kNever};

  std::thread thread;
};

Redis::Redis(std::unique_ptr<State> state) : state_(std::move(state)) {}

Redis::~Redis() = default;

bool Redis::Verify(std::string_view nonce, TimePoint expiry) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto fresh = answer->get_future();
  VerifyAsync(nonce, expiry, [answer](bool ok) { answer->set_value(ok); });
  return fresh.get();
}

void Redis::VerifyAsync(std::string_view nonce, TimePoint expiry, std::function<void(bool)> done) {
  const TimePoint now = state_->clock();
  const TimePoint until = expiry > now ? expiry : now + kFloorLifetime;
  const auto at = std::chrono::ceil<std::chrono::milliseconds>(until.time_since_epoch()).count();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, at).ptr;

  auto request = std::make_unique<Request>();
  request->key.reserve(state_->cfg.key_prefix.size() + nonce.size());
  request->key.append(state_->cfg.key_prefix).append(nonce);
  AppendCommand(request->command, {"SET", request->key, "1", "NX", "PXAT", std::string_view(digits, end - digits)});
  request->deadline = std::chrono::steady_clock::now() + state_->cfg.timeout;
  request->done = std::move(done);
  state_->Submit(std::move(request));
}

void Redis::Remove(std::string_view nonce) {
  auto request = std::make_unique<Request>();
  request->key.append(state_->cfg.key_prefix).append(nonce);
  AppendCommand(request->command, {"DEL", request->key});
  request->deadline = std::chrono::steady_clock::now() + state_->cfg.timeout;
  state_->Submit(std::move(request));
}

stop::Done Redis::Stop() { return state_->Stop(); }

Result<NonceStoragePtr> NewWithClock(const config::RegistrableComponentConfig& component, Clock clock) {
  Config cfg;
  auto decoded = config::DecodeOptions(component.options, config::Fields()
                                                              .Bind("url", cfg.url)
                                                              .Bind("password_file", cfg.password_file)
                                                              .Bind("ca_file", cfg.ca_file)
                                                              .Bind("key_prefix", cfg.key_prefix)
                                                              .Bind("timeout", cfg.timeout));
  if (!decoded) return Fail(decoded.error());
  if (cfg.url.empty()) return Failf("redis nonce storage: url is required");
  auto address = Address::Parse(cfg.url);
  if (!address) return Fail(address.error().Wrap("redis nonce storage"));
  if (cfg.timeout <= std::chrono::nanoseconds::zero()) return Failf("redis nonce storage: timeout must be positive");

  if (!cfg.password_file.empty()) {
    auto text = config::ReadFile(cfg.password_file);
    if (!text) return Fail(text.error().Wrap("redis nonce storage: password_file"));
    std::string_view line(*text);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return Failf("redis nonce storage: password_file {}: the first line is empty", cfg.password_file);
    address->password = line;
  }

  ostrel::transport::TlsConfigPtr tls;
  if (address->tls) {
    Result<ostrel::transport::TlsConfigPtr> made = Failf("");
    if (cfg.ca_file.empty()) {
      made = ostrel::transport::NewSystemTlsConfig();
    } else {
      auto roots = config::ReadFile(cfg.ca_file);
      if (!roots) return Fail(roots.error().Wrap("redis nonce storage: ca_file"));
      made = ostrel::transport::NewTlsConfig({std::move(*roots)});
    }
    if (!made) return Fail(made.error().Wrap("redis nonce storage"));
    tls = std::move(*made);
  }

  auto state = std::make_unique<Redis::State>(std::move(cfg), std::move(*address), std::move(tls), std::move(clock));
  if (Status probed = state->Probe(); !probed) return Fail(probed.error().Wrap("redis nonce storage"));
  return std::make_unique<Redis>(std::move(state));
}

Result<NonceStoragePtr> New(const config::RegistrableComponentConfig& component) {
  return NewWithClock(component, [] { return std::chrono::system_clock::now(); });
}

void Register() { noncestorage::Register("redis", New); }

}  // namespace sealpost::jwt::noncestorage::redis
