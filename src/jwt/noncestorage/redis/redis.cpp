// The redis nonce storage: its lanes (one per engine thread), cluster
// redirects, the shared WAIT, the primary the Sentinels name and its stop
// all read and write one lane's fields, so they stay in one file (~850
// lines) rather than making those fields public; the Sentinels' own
// protocol is in sentinel.*.

#include "jwt/noncestorage/redis/redis.h"

#include <atomic>
#include <charconv>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "config/options.h"
#include "jwt/noncestorage/redis/address.h"
#include "jwt/noncestorage/redis/connection.h"
#include "jwt/noncestorage/redis/nodes.h"
#include "jwt/noncestorage/redis/resp.h"
#include "jwt/noncestorage/redis/sentinel.h"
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

// Deletes a nonce's record only while it still holds the value of the check
// that made it, in one step on the server: between a separate GET and DEL
// another check could record the nonce afresh and lose its record.
constexpr std::string_view kRemoveIfOwned =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

// What a command's sender makes of its outcome: the reply (never an error
// reply, which is refused or followed before), or why there is none. False
// for a reply of a kind the sender cannot use.
using Answer = std::move_only_function<bool(Result<const redisReply*>)>;

// One command on its way: a check, a removal or a ping.
struct Request {
  std::string key;  // picks the node; a command without a key goes where "" would
  std::string command;
  SteadyTime deadline;
  Answer answer;  // none: nothing to tell
  int redirects = 0;
  bool check = false;  // a nonce check: counted when it fails, and acknowledged with wait_replicas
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

// Why a check could not be made, as counted in the metrics.
enum class Trouble { timeout, refused, redirect_loop, unacknowledged };

void Count(Trouble trouble) {
  static const auto counters = [] {
    constexpr std::string_view kName = "sealpost_nonce_storage_errors_total";
    constexpr std::string_view kHelp = "Nonce checks the redis nonce storage could not make (token refused), by kind.";
    auto& registry = metrics::Default();
    return std::array{registry.NewCounter(kName, kHelp, {{"kind", "timeout"}}),
                      registry.NewCounter(kName, kHelp, {{"kind", "refused"}}),
                      registry.NewCounter(kName, kHelp, {{"kind", "redirect_loop"}}),
                      registry.NewCounter(kName, kHelp, {{"kind", "unacknowledged"}})};
  }();
  counters[static_cast<std::size_t>(trouble)].Inc();
}

// A value no other storage, in this process or another, gives a check:
// drawn once per storage, followed by the check's ticket.
std::uint64_t DrawInstance() {
  std::random_device source;
  return (std::uint64_t{source()} << 32) ^ source();
}

}  // namespace

// The connections of one thread: an engine thread's, for the requests it
// serves, or the storage's own, for callers on any other thread. Touched
// only from that thread.
struct Lane {
  explicit Lane(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  std::map<std::string, std::shared_ptr<Connection>> nodes;
  Connection* primary = nullptr;  // with sentinels: null until they name one
  std::uint64_t primary_generation = 0;  // the sentinels' naming primary was taken from
  std::vector<Connection*> slots;  // empty until the first redirect; null: the primary
  // The nodes the last slot map read named: the only ones a redirect may
  // send a command (and the password) to.
  std::set<std::string> listed;
  bool reading_slots = false;
  std::vector<std::move_only_function<void()>> after_slots;  // waiting for the slot map being read
  std::optional<SteadyTime> slots_read_after_failure;
  std::size_t failure_reads = 0;  // picks the node asked next
  std::size_t outstanding = 0;    // requests taken in and not yet answered
  // Per connection, the checks of this turn waiting for the one WAIT sent
  // after their SETs (wait_replicas).
  std::map<Connection*, std::vector<std::move_only_function<void(const Outcome&)>>> unacknowledged;
  bool closed = false;
};

struct Redis::State {
  // address: the url's node, or with sentinel settings only the login for
  // the primary they name.
  State(Config cfg, Address address, ostrel::transport::TlsConfigPtr tls, Clock clock,
        std::optional<Sentinels::Settings> sentinel_settings)
      : cfg(std::move(cfg)),
        clock(std::move(clock)),
        tls(std::move(tls)),
        address(std::move(address)),
        via_sentinels(sentinel_settings.has_value()),
        work(io.get_executor()),
        own(*NewLane(io)) {
    if (this->cfg.wait_replicas > 0) {
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(this->cfg.wait_timeout).count();
      AppendCommand(wait_command, {"WAIT", std::to_string(this->cfg.wait_replicas), std::to_string(millis)});
    }
    if (sentinel_settings) {
      sentinels = Sentinels::Start(io, std::move(*sentinel_settings),
                                   [this](std::string host, std::uint16_t port) { LearnPrimary(std::move(host), port); });
    }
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
    if (!via_sentinels) lane.primary = &Node(lane, address);
    return &lane;
  }

  // The calling thread's lane: its engine context's, made on first use, or
  // the storage's own; null once stopping has begun. A per-thread cache of
  // this scan saved nothing callgrind could tell from run-to-run noise (under
  // 0.1 % of a Verify's instructions).
  Lane* CallerLane() {
    asio::io_context* engine = ostrel::CurrentEngineContext();
    if (engine == nullptr) return &own;
    {
      std::lock_guard lock(mutex);
      for (auto& existing : lanes) {
        if (&existing->io == engine) return existing.get();
      }
    }
    return NewLane(*engine);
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
      return Route(*lane, std::move(request));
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
    const Error reason = Errorf("the storage is stopping");
    LogUnavailable(reason);
    if (request.answer) request.answer(Fail(reason));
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
  // With sentinels, they are asked first: all of them refusing the login is
  // a configuration fault too.
  Status Probe() {
    auto refused = std::make_shared<std::promise<std::optional<Error>>>();
    auto answer = refused->get_future();
    asio::post(io, [this, refused] {
      if (!sentinels) return Ping(*own.primary, refused);
      sentinels->Ask([this, refused](const Sentinels::Round& round) {
        if (round.named) return Ping(*SentinelPrimary(own), refused);
        if (round.login_refused) return refused->set_value(*round.last);
        if (round.last) LogUnavailable(*round.last);
        refused->set_value(std::nullopt);
      });
    });
    if (auto error = answer.get()) return Fail(*error);
    return {};
  }

  void Ping(Connection& node, std::shared_ptr<std::promise<std::optional<Error>>> refused) {
    std::string ping;
    AppendCommand(ping, {"PING"});
    node.Send(ping, std::chrono::steady_clock::now() + cfg.timeout, [this, refused, &node](Outcome reply) {
      if (!reply) {
        if (node.LoginRefused()) return refused->set_value(reply.error().error);
        LogUnavailable(reply.error().error);
      } else if (ReplyText(**reply).starts_with("NOAUTH")) {
        // A password is needed and none was given.
        return refused->set_value(Errorf("redis {}: {}", node.name(), ReplyText(**reply)));
      }
      refused->set_value(std::nullopt);
    });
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
    for (RequestPtr& request : batch) Route(own, std::move(request));
  }

  void Route(Lane& lane, RequestPtr request) {
    Connection* connection = ForKey(lane, request->key);
    if (!connection) {
      return Refuse(lane, *request, Errorf("no sentinel has named the primary yet"), Trouble::refused);
    }
    Dispatch(lane, std::move(request), *connection, false);
  }

  void Dispatch(Lane& lane, RequestPtr request, Connection& connection, bool asking) {
    if (asking) {
      static const std::string kAsking = EncodedAsking();
      // Its answer is always OK; a failure shows on the command after it.
      connection.Send(kAsking, request->deadline, [](Outcome) {});
    }
    const Request& sent = *request;
    if (!sent.check || wait_command.empty()) {
      return connection.Send(sent.command, sent.deadline,
                             [this, &lane, request = std::move(request), &connection](Outcome reply) mutable {
                               OnReply(lane, std::move(request), connection, std::move(reply), nullptr);
                             });
    }
    // One WAIT follows the SETs of this turn on the connection: it counts
    // the replicas holding every write sent before it there, so all of
    // theirs. A WAIT per check would hold the connection up for a replica
    // round trip each. Every Send is answered once and in order, so the
    // SETs' answers are there when the WAIT's arrives.
    auto recorded = std::make_shared<Outcome>(std::unexpected(Fault{Errorf("no answer")}));
    connection.Send(sent.command, sent.deadline, [recorded](Outcome reply) { *recorded = std::move(reply); });
    auto& waiting = lane.unacknowledged[&connection];
    if (waiting.empty()) {
      asio::post(lane.io, [this, &lane, &connection, deadline = sent.deadline] { SendWait(lane, connection, deadline); });
    }
    waiting.push_back([this, &lane, request = std::move(request), &connection, recorded](const Outcome& acks) mutable {
      OnReply(lane, std::move(request), connection, std::move(*recorded), &acks);
    });
  }

  void SendWait(Lane& lane, Connection& connection, SteadyTime deadline) {
    auto waiting = std::make_shared<std::vector<std::move_only_function<void(const Outcome&)>>>(
        std::move(lane.unacknowledged[&connection]));
    lane.unacknowledged.erase(&connection);
    connection.Send(wait_command, deadline, [waiting](Outcome acks) {
      for (auto& check : *waiting) check(acks);
    });
  }

  // acks: WAIT's answer, when the check asked for one.
  void OnReply(Lane& lane, RequestPtr request, Connection& from, Outcome reply, const Outcome* acks) {
    if (!reply) {
      // A cluster node that is gone sends no MOVED: another node tells
      // where its slots went (after a failover, say).
      if (!lane.slots.empty()) ReadSlotMapElsewhere(lane, from);
      return Refuse(lane, *request, reply.error().error, reply.error().timeout ? Trouble::timeout : Trouble::refused);
    }
    const redisReply& answer = **reply;
    if (answer.type == REDIS_REPLY_ERROR) {
      const std::string_view text = ReplyText(answer);
      auto redirect = ParseRedirect(text);
      if (!redirect) return Refuse(lane, *request, Errorf("redis {}: {}", from.name(), text), Trouble::refused);
      if (++request->redirects > kMaxRedirects) {
        return Refuse(lane, *request, Errorf("redis {}: {}", from.name(), text), Trouble::redirect_loop);
      }
      // A node that does not know its own address means its own host.
      if (redirect->host.empty()) redirect->host = from.address().host;
      return Follow(lane, std::move(request), from, std::move(*redirect), true);
    }
    if (acks && answer.type == REDIS_REPLY_STATUS && ReplyText(answer) == "OK") {
      if (!*acks) {
        return Refuse(lane, *request, acks->error().error, acks->error().timeout ? Trouble::timeout : Trouble::refused);
      }
      const redisReply& count = ***acks;
      if (count.type != REDIS_REPLY_INTEGER || count.integer < cfg.wait_replicas) {
        return Refuse(lane, *request,
                      Errorf("redis {}: the nonce reached {} of {} replicas within {}", from.name(),
                             count.type == REDIS_REPLY_INTEGER ? count.integer : 0, cfg.wait_replicas,
                             config::FormatDuration(cfg.wait_timeout)),
                      Trouble::unacknowledged);
      }
    }
    if (request->answer && !request->answer(&answer)) {
      if (request->check) Count(Trouble::refused);
      LogUnavailable(Errorf("redis {}: unexpected reply of type {}", from.name(), answer.type));
    }
    Finished(lane);
  }

  // Sends a redirected command on, only to a node the cluster's slot map
  // lists: a redirect may name any address, and following it means logging
  // in there with the password. An address not listed has the map read once
  // more (it may have changed since) before the command is refused.
  void Follow(Lane& lane, RequestPtr request, Connection& from, Redirect redirect, bool mayReread) {
    const Address node = NodeAddress(redirect.host, redirect.port);
    if (!lane.listed.contains(node.Name())) {
      if (mayReread) {
        return ReadSlotMap(lane, from, [this, &lane, request = std::move(request), &from, redirect]() mutable {
          Follow(lane, std::move(request), from, std::move(redirect), false);
        });
      }
      return Refuse(lane, *request,
                    Errorf("redis {}: refused a redirect to {}, which the cluster's slot map does not list",
                           from.name(), node.Name()),
                    Trouble::refused);
    }
    Connection& target = Node(lane, node);
    if (!redirect.ask) {
      // Seen before the redirected command is sent, so that the answer of
      // the promoted node already counts as given after the failover.
      NoteMaster(target.name());
      if (lane.slots.empty()) lane.slots.assign(kSlots, nullptr);
      lane.slots[redirect.slot] = &target;
      // The slot moved, so others may have too.
      ReadSlotMap(lane, from);
    }
    Dispatch(lane, std::move(request), target, redirect.ask);
  }

  void Refuse(Lane& lane, Request& request, const Error& reason, Trouble trouble) {
    if (request.check) Count(trouble);
    LogUnavailable(reason);
    // The primary may have moved: a replica refusing writes, or a node gone.
    if (sentinels) asio::post(io, [this] { sentinels->Ask(); });
    if (request.answer) request.answer(Fail(reason));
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
    if (&lane == &own && sentinels) sentinels->Close();
    if (--lanes_open == 0) {
      work.reset();
      stopped.Close();
    }
  }

  // The node's connection for a key: the url's node until a redirect said
  // otherwise, or the primary the sentinels named last (none before).
  Connection* ForKey(Lane& lane, std::string_view key) {
    if (via_sentinels) return SentinelPrimary(lane);
    if (lane.slots.empty()) return lane.primary;
    Connection* owner = lane.slots[KeySlot(key)];
    return owner ? owner : lane.primary;
  }

  Connection* SentinelPrimary(Lane& lane) {
    if (primary_generation.load() == lane.primary_generation) return lane.primary;
    Address node;
    {
      std::lock_guard lock(mutex);
      node = *primary;
      lane.primary_generation = primary_generation.load();
    }
    lane.primary = &Node(lane, std::move(node));
    return lane.primary;
  }

  // On the storage's own thread, from the sentinels.
  void LearnPrimary(std::string host, std::uint16_t port) {
    Address node = NodeAddress(host, port);
    bool switched = false;
    {
      std::lock_guard lock(mutex);
      if (primary && primary->Name() == node.Name()) return;
      switched = primary.has_value();
      primary = node;
      ++primary_generation;
    }
    if (switched) {
      NoteFailover(fmt::format("the sentinels name {} the primary", node.Name()));
    } else {
      log::Infof("redis primary {}, as the sentinels name it", node.Name());
    }
  }

  // A cluster node's address, with the url's login and TLS settings.
  Address NodeAddress(const std::string& host, std::uint16_t port) const {
    Address node = address;
    node.unix_path.clear();
    node.host = host;
    node.port = port;
    return node;
  }

  Connection& Node(Lane& lane, Address node) {
    auto& connection = lane.nodes[node.Name()];
    if (!connection) connection = Connection::Start(lane.io, Connection::Settings{std::move(node), tls, cfg.timeout});
    return *connection;
  }

  // Learns which node serves which slots, one reading at a time; then runs
  // after (when given) and whatever else waited for the reading. The
  // redirects keep requests right meanwhile. Counted as a request, so that
  // Stop waits for its answer.
  void ReadSlotMap(Lane& lane, Connection& via, std::move_only_function<void()> after = {}) {
    if (after) lane.after_slots.push_back(std::move(after));
    if (lane.reading_slots) return;
    lane.reading_slots = true;
    ++lane.outstanding;
    std::string command;
    AppendCommand(command, {"CLUSTER", "SLOTS"});
    via.Send(command, std::chrono::steady_clock::now() + cfg.timeout, [this, &lane, &via](Outcome reply) {
      lane.reading_slots = false;
      if (!reply || (*reply)->type != REDIS_REPLY_ARRAY) {
        log::Warnf("redis {}: could not read the cluster slot map: {}", via.name(),
                   reply ? std::string(ReplyText(**reply)) : reply.error().error.message());
      } else {
        LearnSlots(lane, via, **reply);
      }
      auto waiting = std::move(lane.after_slots);
      lane.after_slots.clear();
      for (auto& then : waiting) then();
      Finished(lane);
    });
    // Read after the slot map on the same connection, so that the map is
    // held against the replicas known before it.
    ++lane.outstanding;
    static const std::string kNodes = [] {
      std::string nodes;
      AppendCommand(nodes, {"CLUSTER", "NODES"});
      return nodes;
    }();
    via.Send(kNodes, std::chrono::steady_clock::now() + cfg.timeout, [this, &lane, &via](Outcome reply) {
      if (reply && (*reply)->type == REDIS_REPLY_STRING) LearnReplicas(via, ReplyText(**reply));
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
    std::set<std::string> listed;
    for (std::size_t i = 0; i < map.elements; ++i) {
      const redisReply* range = map.element[i];
      if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
      const redisReply* first = range->element[0];
      const redisReply* last = range->element[1];
      if (first->type != REDIS_REPLY_INTEGER || last->type != REDIS_REPLY_INTEGER || first->integer < 0 ||
          last->integer >= kSlots || first->integer > last->integer) {
        continue;
      }
      // The master, then its replicas: every one is the cluster's.
      for (std::size_t n = 2; n < range->elements; ++n) {
        auto node = ListedNode(via, *range->element[n]);
        if (!node) continue;
        listed.insert(node->Name());
        if (n != 2) continue;
        Connection* owner = &Node(lane, std::move(*node));
        NoteMaster(owner->name());
        for (long long slot = first->integer; slot <= last->integer; ++slot) lane.slots[slot] = owner;
      }
    }
    lane.listed = std::move(listed);
  }

  // The replicas as CLUSTER NODES names them (CLUSTER SLOTS may leave out
  // replicas that joined after it was first asked).
  void LearnReplicas(Connection& via, std::string_view nodes) {
    std::set<std::string> replicas;
    for (const auto& [host, port] : ReplicaAddresses(nodes)) {
      replicas.insert(NodeAddress(host.empty() ? via.address().host : host, port).Name());
    }
    std::lock_guard lock(mutex);
    known_replicas = std::move(replicas);
  }

  // A node now serving slots that the last slot map read called a replica
  // has been promoted: a failover, which may have lost the writes its
  // primary acknowledged and never copied to it.
  void NoteMaster(const std::string& name) {
    {
      std::lock_guard lock(mutex);
      if (known_replicas.erase(name) == 0) return;
    }
    NoteFailover(fmt::format("the replica {} now serves slots", name));
  }

  void NoteFailover(std::string_view what) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count();
    failover_at.store(now);
    if (cfg.failover_quarantine > config::Duration::zero()) {
      log::Warnf("redis failover: {}; tokens first usable before {} from now are refused", what,
                 config::FormatDuration(cfg.failover_quarantine));
    } else {
      log::Warnf("redis failover: {}", what);
    }
  }

  // A node of a slot map entry, [host, port, ...]; none when its address is
  // not known or not one.
  std::optional<Address> ListedNode(Connection& via, const redisReply& entry) const {
    if (entry.type != REDIS_REPLY_ARRAY || entry.elements < 2 || entry.element[0]->type != REDIS_REPLY_STRING ||
        entry.element[1]->type != REDIS_REPLY_INTEGER) {
      return std::nullopt;
    }
    std::string host(ReplyText(*entry.element[0]));
    if (host == "?") return std::nullopt;  // the node's address is not known
    if (host.empty()) host = via.address().host;
    const long long port = entry.element[1]->integer;
    if (port <= 0 || port > 65535) return std::nullopt;
    return NodeAddress(host, static_cast<std::uint16_t>(port));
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
  const Address address;
  const bool via_sentinels;
  const std::uint64_t instance = DrawInstance();
  std::atomic<std::uint64_t> last_ticket{0};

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
  std::string wait_command;              // empty when checks do not wait for replicas
  std::set<std::string> known_replicas;  // by name, from the last CLUSTER NODES read; guarded by mutex
  std::atomic<std::int64_t> failover_at{kNever};  // on the storage's clock, in ns since its epoch
  std::shared_ptr<Sentinels> sentinels;  // null without
  std::optional<Address> primary;        // the sentinels' last naming; guarded by mutex
  std::atomic<std::uint64_t> primary_generation{0};  // counts the namings
  Lane& own;  // made last: making it reads the members above

  std::thread thread;
};

Redis::Redis(std::unique_ptr<State> state) : state_(std::move(state)) {}

Redis::~Redis() = default;

Ticket Redis::Verify(std::string_view nonce, TimePoint expiry) {
  auto answer = std::make_shared<std::promise<Ticket>>();
  auto fresh = answer->get_future();
  VerifyAsync(nonce, expiry, [answer](Ticket ticket) { answer->set_value(ticket); });
  return fresh.get();
}

std::string Redis::Owner(Ticket ticket) const { return fmt::format("{:016x}{:016x}", state_->instance, ticket.id()); }

std::string Redis::Key(std::string_view nonce) const {
  std::string key;
  key.reserve(state_->cfg.key_prefix.size() + nonce.size());
  key.append(state_->cfg.key_prefix).append(nonce);
  return key;
}

void Redis::VerifyAsync(std::string_view nonce, TimePoint expiry, std::function<void(Ticket)> done) {
  const TimePoint now = state_->clock();
  const TimePoint until = expiry > now ? expiry : now + kFloorLifetime;
  const auto at = std::chrono::ceil<std::chrono::milliseconds>(until.time_since_epoch()).count();
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, at).ptr;
  const Ticket ticket(++state_->last_ticket);

  auto request = std::make_unique<Request>();
  request->key = Key(nonce);
  AppendCommand(request->command,
                {"SET", request->key, Owner(ticket), "NX", "PXAT", std::string_view(digits, end - digits)});
  request->deadline = std::chrono::steady_clock::now() + state_->cfg.timeout;
  request->check = true;
  request->answer = [done = std::move(done), ticket](Result<const redisReply*> reply) {
    const bool recorded = reply && (*reply)->type == REDIS_REPLY_STATUS && ReplyText(**reply) == "OK";
    const bool seen = reply && (*reply)->type == REDIS_REPLY_NIL;
    // Anything short of a clear answer counts as seen (and is counted where
    // it was found out).
    done(recorded ? ticket : Ticket{});
    return !reply || recorded || seen;
  };
  state_->Submit(std::move(request));
}

void Redis::Remove(std::string_view nonce, Ticket ticket) {
  auto request = std::make_unique<Request>();
  request->key = Key(nonce);
  AppendCommand(request->command, {"EVAL", kRemoveIfOwned, "1", request->key, Owner(ticket)});
  request->deadline = std::chrono::steady_clock::now() + state_->cfg.timeout;
  state_->Submit(std::move(request));
}

void Redis::CheckReady(std::function<void(Status)> done) {
  auto request = std::make_unique<Request>();
  AppendCommand(request->command, {"PING"});
  request->deadline = std::chrono::steady_clock::now() + state_->cfg.timeout;
  request->answer = [done = std::move(done)](Result<const redisReply*> reply) {
    // Any reply but an error one (refused before) shows the node serving.
    done(reply ? Status{} : Status(Fail(reply.error())));
    return true;
  };
  state_->Submit(std::move(request));
}

bool Redis::MayHaveLost(TimePoint earliest_use) const {
  if (state_->cfg.failover_quarantine <= config::Duration::zero()) return false;
  const std::int64_t at = state_->failover_at.load();
  if (at == State::kNever) return false;
  return earliest_use < TimePoint(std::chrono::nanoseconds(at)) + state_->cfg.failover_quarantine;
}

stop::Done Redis::Stop() { return state_->Stop(); }

namespace {

// The first line of a password file.
Result<std::string> ReadPassword(std::string_view option, const std::string& path) {
  auto text = config::ReadFile(path);
  if (!text) return Fail(text.error().Wrap(fmt::format("redis nonce storage: {}", option)));
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return Failf("redis nonce storage: {} {}: the first line is empty", option, path);
  return std::string(line);
}

}  // namespace

Result<NonceStoragePtr> NewWithClock(const config::RegistrableComponentConfig& component, Clock clock) {
  Config cfg;
  auto decoded = config::DecodeOptions(component.options, config::Fields()
                                                              .Bind("url", cfg.url)
                                                              .Bind("password_file", cfg.password_file)
                                                              .Bind("ca_file", cfg.ca_file)
                                                              .Bind("key_prefix", cfg.key_prefix)
                                                              .Bind("timeout", cfg.timeout)
                                                              .Bind("wait_replicas", cfg.wait_replicas)
                                                              .Bind("wait_timeout", cfg.wait_timeout)
                                                              .Bind("failover_quarantine", cfg.failover_quarantine)
                                                              .Bind("sentinel_password_file", cfg.sentinel_password_file));
  if (!decoded) return Fail(decoded.error());
  if (cfg.url.empty()) return Failf("redis nonce storage: url is required");
  std::optional<Sentinels::Settings> sentinels;
  Result<Address> address = Address{};
  if (SentinelUrl::Matches(cfg.url)) {
    auto url = SentinelUrl::Parse(cfg.url);
    if (!url) return Fail(url.error().Wrap("redis nonce storage"));
    sentinels = Sentinels::Settings{std::move(url->sentinels), std::move(url->master), cfg.timeout};
  } else {
    if (!cfg.sentinel_password_file.empty()) {
      return Failf("redis nonce storage: sentinel_password_file needs a redis+sentinel:// url");
    }
    address = Address::Parse(cfg.url);
    if (!address) return Fail(address.error().Wrap("redis nonce storage"));
  }
  if (cfg.timeout <= std::chrono::nanoseconds::zero()) return Failf("redis nonce storage: timeout must be positive");
  if (cfg.wait_replicas < 0) return Failf("redis nonce storage: wait_replicas must not be negative");
  // WAIT counts in whole milliseconds, and 0 would wait for ever.
  if (cfg.wait_replicas > 0 && (cfg.wait_timeout < std::chrono::milliseconds(1) || cfg.wait_timeout >= cfg.timeout)) {
    return Failf("redis nonce storage: wait_timeout must be at least 1ms and shorter than timeout");
  }
  if (cfg.failover_quarantine < config::Duration::zero()) {
    return Failf("redis nonce storage: failover_quarantine must not be negative");
  }

  if (!cfg.password_file.empty()) {
    auto password = ReadPassword("password_file", cfg.password_file);
    if (!password) return Fail(password.error());
    address->password = std::move(*password);
  }
  if (!cfg.sentinel_password_file.empty()) {
    auto password = ReadPassword("sentinel_password_file", cfg.sentinel_password_file);
    if (!password) return Fail(password.error());
    for (Address& sentinel : sentinels->sentinels) sentinel.password = *password;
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

  auto state = std::make_unique<Redis::State>(std::move(cfg), std::move(*address), std::move(tls), std::move(clock),
                                              std::move(sentinels));
  if (Status probed = state->Probe(); !probed) return Fail(probed.error().Wrap("redis nonce storage"));
  return std::make_unique<Redis>(std::move(state));
}

Result<NonceStoragePtr> New(const config::RegistrableComponentConfig& component) {
  return NewWithClock(component, [] { return std::chrono::system_clock::now(); });
}

void Register() { noncestorage::Register("redis", New); }

}  // namespace sealpost::jwt::noncestorage::redis
