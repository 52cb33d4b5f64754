// The redis nonce storage: its lanes (one per engine thread), cluster
// redirects and its stop all read and write one lane's fields, so they stay
// in one file (~520 lines) rather than making those fields public.

#include "jwt/noncestorage/redis/redis.h"

#include <atomic>
#include <charconv>
#include <future>
#include <limits>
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
#include "metrics/registry.h"
#include "ostrel/listener/enginepool.h"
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

// The connections of one thread: an engine thread's, for the requests it
// serves, or the storage's own, for callers on any other thread. Touched
// only from that thread.
struct Lane {
  explicit Lane(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  std::map<std::string, std::shared_ptr<Connection>> nodes;
  Connection* primary = nullptr;
  std::vector<Connection*> slots;  // empty until the first redirect; null: the primary
  bool reading_slots = false;
  std::optional<SteadyTime> slots_read_after_failure;
  std::size_t failure_reads = 0;  // picks the node asked next
  std::size_t outstanding = 0;    // requests taken in and not yet answered
  bool closed = false;
};

struct Redis::State {
  State(Config cfg, Address address, ostrel::transport::TlsConfigPtr tls, Clock clock)
      : cfg(std::move(cfg)),
        clock(std::move(clock)),
        tls(std::move(tls)),
        address(std::move(address)),
        work(io.get_executor()),
        own(*NewLane(io)) {
    thread = std::thread([this] { io.run(); });
  }

  ~State() {
    Stop();
    // Every request ends within its timeout, so the wait is bounded; past it
    // the own loop is stopped regardless.
    if (!stopped.WaitFor(cfg.timeout * 4 + std::chrono::seconds(1))) io.stop();
    thread.join();
  }

  // Null once stopping has begun: Stop closes the lanes it counted.
  Lane* NewLane(asio::io_context& context) {
    std::lock_guard lock(mutex);
    if (refusing.load()) return nullptr;
    Lane& lane = *lanes.emplace_back(std::make_unique<Lane>(context));
    lane.primary = &Node(lane, address);
    return &lane;
  }

  // The calling thread's lane: its engine context's, made on first use, or
  // the storage's own; null once stopping has begun.
  Lane* CallerLane() {
    // Storages come and go (tests); an id, unlike an address, is never reused.
    thread_local std::uint64_t cached_id = 0;
    thread_local Lane* cached_lane = nullptr;
    if (cached_id == id) return cached_lane;
    asio::io_context* engine = ostrel::CurrentEngineContext();
    if (engine == nullptr) return &own;
    Lane* lane = nullptr;
    {
      std::lock_guard lock(mutex);
      for (auto& existing : lanes) {
        if (&existing->io == engine) lane = existing.get();
      }
    }
    if (lane == nullptr) lane = NewLane(*engine);
    if (lane == nullptr) return nullptr;
    cached_id = id;
    cached_lane = lane;
    return lane;
  }

  // Any thread: an engine thread sends on its own connections at once, and
  // the reply comes back to it; others hand over to the storage's thread.
  // Refused once stopping has begun.
  void Submit(RequestPtr request) {
    if (refusing.load()) return RefuseStopped(*request);
    Lane* lane = CallerLane();
    if (lane == nullptr) return RefuseStopped(*request);
    if (lane != &own) {
      // A close that Stop posts to this thread runs after this, and waits.
      ++lane->outstanding;
      Connection& connection = ForKey(*lane, request->key);
      return Dispatch(*lane, std::move(request), connection, false);
    }
    bool first = false;
    {
      std::lock_guard lock(mutex);
      if (!refusing.load()) {
        first = incoming.empty();
        incoming.push_back(std::move(request));
      }
    }
    // Still here (not moved into the queue) when refused.
    if (request) return RefuseStopped(*request);
    // One wake-up carries every request that arrives before it runs.
    if (first) asio::post(io, [this] { DrainIncoming(); });
  }

  void RefuseStopped(Request& request) {
    LogUnavailable(Errorf("the storage is stopping"));
    if (request.done) request.done(false);
  }

  stop::Done Stop() {
    std::vector<Lane*> all;
    {
      std::lock_guard lock(mutex);
      if (refusing.load()) return stopped;
      for (auto& lane : lanes) all.push_back(lane.get());
      // Counted before refusing shows, so that no lane closes uncounted.
      lanes_open = all.size();
      refusing = true;
    }
    for (Lane* lane : all) {
      asio::post(lane->io, [this, lane] { CloseWhenIdle(*lane); });
    }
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
      own.primary->Send(ping, std::chrono::steady_clock::now() + cfg.timeout, [this, refused](Result<ReplyPtr> reply) {
        if (!reply) {
          if (own.primary->LoginRefused()) return refused->set_value(reply.error());
          LogUnavailable(reply.error());
        } else if (ReplyText(**reply).starts_with("NOAUTH")) {
          // A password is needed and none was given.
          return refused->set_value(Errorf("redis {}: {}", own.primary->name(), ReplyText(**reply)));
        }
        refused->set_value(std::nullopt);
      });
    });
    if (auto error = answer.get()) return Fail(*error);
    return {};
  }

  // From here on, on the lane's own thread.

  void DrainIncoming() {
    std::vector<RequestPtr> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(incoming);
    }
    // Counted as a whole first: one answered at once (a connection that is
    // down) must not see the lane idle while the rest wait here.
    own.outstanding += batch.size();
    for (RequestPtr& request : batch) {
      Connection& connection = ForKey(own, request->key);
      Dispatch(own, std::move(request), connection, false);
    }
  }

  void Dispatch(Lane& lane, RequestPtr request, Connection& connection, bool asking) {
    if (asking) {
      static const std::string kAsking = EncodedAsking();
      // Its answer is always OK; a failure shows on the command after it.
      connection.Send(kAsking, request->deadline, [](Result<ReplyPtr>) {});
    }
    const Request& sent = *request;
    connection.Send(sent.command, sent.deadline,
                    [this, &lane, request = std::move(request), &connection](Result<ReplyPtr> reply) mutable {
                      OnReply(lane, std::move(request), connection, std::move(reply));
                    });
  }

  void OnReply(Lane& lane, RequestPtr request, Connection& from, Result<ReplyPtr> reply) {
    if (!reply) {
      // A cluster node that is gone sends no MOVED: another node tells
      // where its slots went (after a failover, say).
      if (!lane.slots.empty()) ReadSlotMapElsewhere(lane, from);
      return Refuse(lane, *request, reply.error());
    }
    const redisReply& answer = **reply;
    if (answer.type == REDIS_REPLY_ERROR) {
      const std::string_view text = ReplyText(answer);
      auto redirect = ParseRedirect(text);
      if (!redirect || ++request->redirects > kMaxRedirects) {
        return Refuse(lane, *request, Errorf("redis {}: {}", from.name(), text));
      }
      // A node that does not know its own address means its own host.
      if (redirect->host.empty()) redirect->host = from.address().host;
      Connection& target = Node(lane, redirect->host, redirect->port);
      if (!redirect->ask) {
        if (lane.slots.empty()) lane.slots.assign(kSlots, nullptr);
        lane.slots[redirect->slot] = &target;
        ReadSlotMap(lane, from);
      }
      return Dispatch(lane, std::move(request), target, redirect->ask);
    }
    if (request->done) {
      if (answer.type == REDIS_REPLY_STATUS && ReplyText(answer) == "OK") {
        request->done(true);
      } else if (answer.type == REDIS_REPLY_NIL) {
        request->done(false);
      } else {
        return Refuse(lane, *request, Errorf("redis {}: unexpected reply of type {}", from.name(), answer.type));
      }
    }
    Finished(lane);
  }

  void Refuse(Lane& lane, Request& request, const Error& reason) {
    static const metrics::Counter errors = metrics::Default().NewCounter(
        "sealpost_nonce_storage_errors_total", "Nonce checks the redis nonce storage could not make (token refused).");
    errors.Inc();
    LogUnavailable(reason);
    if (request.done) request.done(false);
    Finished(lane);
  }

  void Finished(Lane& lane) {
    --lane.outstanding;
    CloseWhenIdle(lane);
  }

  void CloseWhenIdle(Lane& lane) {
    if (!refusing.load() || lane.closed) return;
    // Requests taken in before stopping may still wait for their wake-up:
    // the last answer of an earlier batch must not close the lane under them.
    if (&lane == &own) DrainIncoming();
    if (lane.outstanding != 0) return;
    lane.closed = true;
    for (auto& [name, node] : lane.nodes) node->Close();
    if (--lanes_open == 0) {
      work.reset();
      stopped.Close();
    }
  }

  // The node's connection for a key: the url's node until a redirect said
  // otherwise.
  Connection& ForKey(Lane& lane, std::string_view key) {
    if (lane.slots.empty()) return *lane.primary;
    Connection* owner = lane.slots[KeySlot(key)];
    return owner ? *owner : *lane.primary;
  }

  Connection& Node(Lane& lane, const std::string& host, std::uint16_t port) {
    Address node = address;
    node.unix_path.clear();
    node.host = host;
    node.port = port;
    return Node(lane, std::move(node));
  }

  Connection& Node(Lane& lane, Address node) {
    auto& connection = lane.nodes[node.Name()];
    if (!connection) connection = Connection::Start(lane.io, Connection::Settings{std::move(node), tls, cfg.timeout});
    return *connection;
  }

  // Learns which node serves which slots, one reading at a time; the
  // redirects keep requests right meanwhile. Counted as a request, so that
  // Stop waits for its answer.
  void ReadSlotMap(Lane& lane, Connection& via) {
    if (lane.reading_slots) return;
    lane.reading_slots = true;
    ++lane.outstanding;
    std::string command;
    AppendCommand(command, {"CLUSTER", "SLOTS"});
    via.Send(command, std::chrono::steady_clock::now() + cfg.timeout, [this, &lane, &via](Result<ReplyPtr> reply) {
      lane.reading_slots = false;
      if (!reply || (*reply)->type != REDIS_REPLY_ARRAY) {
        log::Warnf("redis {}: could not read the cluster slot map: {}", via.name(),
                   reply ? std::string(ReplyText(**reply)) : reply.error().message());
      } else {
        LearnSlots(lane, via, **reply);
      }
      Finished(lane);
    });
  }

  // At most once a second, from the nodes other than the failed one in turn.
  void ReadSlotMapElsewhere(Lane& lane, Connection& failed) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (lane.slots_read_after_failure && now - *lane.slots_read_after_failure < std::chrono::seconds(1)) return;
    std::vector<Connection*> others;
    for (auto& [name, node] : lane.nodes) {
      if (node.get() != &failed) others.push_back(node.get());
    }
    if (others.empty()) return;
    lane.slots_read_after_failure = now;
    ReadSlotMap(lane, *others[lane.failure_reads++ % others.size()]);
  }

  void LearnSlots(Lane& lane, Connection& via, const redisReply& map) {
    if (lane.slots.empty()) lane.slots.assign(kSlots, nullptr);
    for (std::size_t i = 0; i < map.elements; ++i) {
      const redisReply* range = map.element[i];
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
      Connection* owner = &Node(lane, host, static_cast<std::uint16_t>(port));
      for (long long slot = first->integer; slot <= last->integer; ++slot) lane.slots[slot] = owner;
    }
  }

  void LogUnavailable(const Error& reason) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = last_logged.load(std::memory_order_relaxed);
    if (last != kNever && now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
    if (!last_logged.compare_exchange_strong(last, now)) return;
    log::Errorf("nonce storage unavailable: {}", reason.message());
  }

  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next++;
  }

  const Config cfg;
  const Clock clock;
  const ostrel::transport::TlsConfigPtr tls;
  const Address address;
  const std::uint64_t id = NextId();

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::mutex mutex;  // guards lanes, incoming and the start of stopping
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<RequestPtr> incoming;  // for the own lane
  std::atomic<bool> refusing{false};
  std::atomic<std::size_t> lanes_open{0};
  stop::Done stopped;
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> last_logged{kNever};
  Lane& own;  // made last: making it reads the members above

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
