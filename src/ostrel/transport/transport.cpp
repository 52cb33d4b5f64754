// The HTTP/1.1 exchange: connection pool, request writing with a streamed
// body, response head reading, and the response body that streams from the
// upstream connection and hands it back to the pool once read whole.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "ostrel/http/body.h"
#include "ostrel/deadline.h"
#include "ostrel/http/readheader.h"
#include "ostrel/http/framing.h"
#include "ostrel/http/token.h"
#include "ostrel/transport/detail.h"
#include "ostrel/transport/responseparser.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

namespace {

// Larger heads are refused; common servers allow far less.
constexpr std::uint32_t kMaxResponseHeaderBytes = 1 << 20;
// Response bytes are read from the upstream in pieces of at most this size.
constexpr std::size_t kReadSize = 64 * 1024;
// Idle connections keep read buffers of at most this capacity: every read
// asks for kReadSize, so a buffer of that size is kept for the next exchange
// instead of being freed and made again per request.
constexpr std::size_t kIdleBufferCapacity = 2 * kReadSize;
// Request body pieces are copied through a buffer of this size.
constexpr std::size_t kRequestBodyBuffer = 32 * 1024;

// Inline, unlike std::string_view's operator== at this level of optimisation.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Bytes that may not appear in parts of a request head, by class; one table
// lookup per byte checks every rule at once.
constexpr std::uint8_t kLineBreak = 1;  // CR, LF
constexpr std::uint8_t kNul = 2;
constexpr std::uint8_t kBlank = 4;  // SP, HTAB
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  table['\r'] = table['\n'] = kLineBreak;
  table['\0'] = kNul;
  table[' '] = table['\t'] = kBlank;
  return table;
}();

// True when text holds no byte of these classes.
bool NoneOf(std::string_view text, std::uint8_t classes) {
  for (char c : text) {
    if (kByteClass[static_cast<unsigned char>(c)] & classes) return false;
  }
  return true;
}

// Field values may hold any byte but the line breaks and NUL that would end
// the field early (and so smuggle another field or request).
bool ValidFieldValue(std::string_view value) { return NoneOf(value, kLineBreak | kNul); }

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "Basic <base64(user:password)>" for a proxy URL with user information.
std::string BasicAuth(const url::Url& proxy) {
  std::string_view user = proxy.user;
  std::string credentials;
  if (auto colon = user.find(':'); colon != std::string_view::npos) {
    credentials = PercentDecode(user.substr(0, colon)) + ":" + PercentDecode(user.substr(colon + 1));
  } else {
    credentials = PercentDecode(user) + ":";
  }
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(credentials.data()),
                               static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

std::string ReadErrorText(const Stream& stream, const error_code& ec) {
  std::string endpoints = detail::Endpoints(stream);
  std::string cause = detail::ErrorText(ec);
  if (endpoints.empty()) return fmt::format("read: {}", cause);
  return fmt::format("read {}: read: {}", endpoints, cause);
}

std::string WriteErrorText(const Stream& stream, const error_code& ec) {
  std::string endpoints = detail::Endpoints(stream);
  std::string cause = detail::ErrorText(ec);
  if (endpoints.empty()) return fmt::format("write: {}", cause);
  return fmt::format("write {}: write: {}", endpoints, cause);
}

// A URL authority's host and port, split as Url::Hostname and Url::Port
// split it, without copies.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

HostPort SplitHostPort(std::string_view authority) {
  HostPort out;
  std::size_t close = authority.find(']');
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && !(close != std::string_view::npos && colon < close)) {
    out.port = authority.substr(colon + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    out.host = authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1);
  } else {
    out.host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  }
  return out;
}

// The pool key of a request, made for every request: held in place when
// short (a scheme and a host:port), so that finding a pooled connection
// allocates nothing.
class PoolKey {
 public:
  // The parts, joined as they are.
  void Assign(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    if (size > short_.size()) {
      long_.reserve(size);
      for (auto part : parts) long_ += part;
      size_ = short_.size() + 1;  // the key is long_
      return;
    }
    char* at = short_.data();
    for (auto part : parts) {
      if (part.empty()) continue;
      std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
    size_ = size;
  }
  std::string_view View() const { return size_ <= short_.size() ? std::string_view(short_.data(), size_) : long_; }

 private:
  std::array<char, 64> short_;
  std::size_t size_ = 0;
  std::string long_;  // when the key is longer than short_
};

// Where a request goes: the origin's host and port (views into the
// request's URL, which outlives the exchange), the proxy in between, if
// any, and the pool key.
struct Target {
  bool tls = false;
  HostPort origin;  // the port defaulted from the scheme when the URL has none
  std::unique_ptr<const url::Url> proxy;
  std::string proxy_address;
  PoolKey key;

  // host:port of the origin.
  std::string Address() const { return detail::JoinHostPort(origin.host, origin.port); }
  // The host name or address checked against the certificate.
  std::string ServerName() const { return std::string(origin.host); }
};

struct HostIdle;

// One upstream connection with its read buffer (bytes read past a response
// head belong to the body that follows) and the parser of its exchange in
// progress, made in place for each response head rather than allocated.
struct Conn {
  std::string key;
  std::optional<Stream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  std::optional<ResponseParser> parser;
  Clock::time_point idle_since;
  // The execution context of the socket, once the pool has asked.
  asio::execution_context* context = nullptr;
  // The pool's entry for the key, valid while the pool's generation is
  // still pool_generation: handing the connection back then needs no lookup.
  HostIdle* pool_host = nullptr;
  std::uint64_t pool_generation = 0;
  // The limit on the wait for the upstream, made on first use.
  std::optional<Deadline> deadline;

  Stream& Lowest() { return tls ? tls->next_layer() : *plain; }

  // Starts a limit on the waits that follow: when it runs out, the socket
  // is shut, which ends them. Zero leaves them unlimited.
  void Limit(std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
    if (!deadline) {
      deadline.emplace(Lowest().get_executor(), [this] {
        error_code ignored;
        Lowest().shutdown(Stream::shutdown_both, ignored);
      });
    }
    deadline->Set(timeout);
  }
  void Unlimit() {
    if (deadline) deadline->Clear();
  }
  bool TimedOut() const { return deadline && deadline->Expired(); }
};
using ConnPtr = std::unique_ptr<Conn>;

// The idle connections of one key opened on one execution context, oldest
// first.
struct ContextIdle {
  asio::execution_context* context;
  std::vector<ConnPtr> conns;
};
struct HostIdle {
  std::size_t count = 0;  // over all contexts
  std::vector<ContextIdle> lists;
};

// Calls f with the connection's outermost stream; f returns an awaitable.
template <typename F>
auto WithStream(Conn& conn, F&& f) {
  if (conn.tls) return f(*conn.tls);
  return f(*conn.plain);
}

}  // namespace

namespace {

// Tells the pools that hold idle connections of an execution context when
// that context shuts down, so that they close those connections while the
// context's services still exist (a socket outliving its context would touch
// freed memory when closed).
class PoolRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolRegistry(asio::execution_context& context) : service(context) {}

  void Add(std::weak_ptr<Transport::Private> pool) {
    std::lock_guard lock(mu_);
    std::erase_if(pools_, [](const auto& p) { return p.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<Transport::Private>> pools_;
};

asio::execution_context::id PoolRegistry::id;

}  // namespace

struct Transport::Private : std::enable_shared_from_this<Transport::Private> {
  explicit Private(const Options& options)
      : max_idle_per_host(options.max_idle_per_host),
        max_idle_total(options.max_idle_total),
        idle_timeout(options.idle_timeout),
        keep_alives_disabled(options.disable_keep_alives) {}

  // An idle connection of that key opened on context, or none. Connections
  // that the peer closed meanwhile (or that hold unexpected bytes) and those
  // idle too long are dropped on the way. With trust_recent, a connection
  // idle only briefly is taken without asking the kernel whether the peer
  // closed it: the caller retries on a fresh connection if it was.
  ConnPtr Get(std::string_view key, asio::execution_context& context, bool trust_recent) {
    std::vector<ConnPtr> dropped;  // closed after the lock is released
    for (;;) {
      ConnPtr conn;
      {
        std::lock_guard lock(mu);
        auto entry = idle.find(key);
        if (entry == idle.end()) return nullptr;
        HostIdle& host = entry->second;
        auto list = std::find_if(host.lists.begin(), host.lists.end(),
                                 [&](const ContextIdle& l) { return l.context == &context; });
        if (list == host.lists.end()) return nullptr;
        auto now = Clock::now();
        while (!list->conns.empty() && !conn) {
          ConnPtr newest = Take(host, *list, list->conns.size() - 1);
          if (Expired(*newest, now)) {
            dropped.push_back(std::move(newest));
          } else {
            conn = std::move(newest);
          }
        }
        if (list->conns.empty()) host.lists.erase(list);
        if (host.lists.empty()) {
          EraseHost(entry);
        } else if (conn) {
          Remember(*conn, host);
        }
        if (!conn) return nullptr;
        if (trust_recent && now - conn->idle_since < kTrustedIdle) return conn;
      }
      // The check is a system call: made outside the lock.
      if (StillOpen(*conn)) return conn;
      dropped.push_back(std::move(conn));
    }
  }

  void Put(ConnPtr conn) {
    if (keep_alives_disabled || conn->buffer.size() != 0) return;
    if (!conn->context) conn->context = &asio::query(conn->Lowest().get_executor(), asio::execution::context);
    asio::execution_context& context = *conn->context;
    std::vector<ConnPtr> dropped;
    std::unique_lock lock(mu);
    if (!contexts.contains(&context)) {
      // First connection of this context: be told when it goes.
      contexts.insert(&context);
      lock.unlock();
      asio::use_service<PoolRegistry>(context).Add(weak_from_this());
      lock.lock();
    }
    auto now = Clock::now();
    if (now - last_sweep > std::chrono::seconds(1)) Sweep(now, dropped);
    HostIdle* known = Known(*conn);
    if (known && known->count >= max_idle_per_host) return;  // conn is closed on return
    if (total >= max_idle_total) {
      EvictOldest(dropped);
      known = Known(*conn);  // making room may have removed the host's entry
    }
    if (!known) {
      known = &idle.try_emplace(conn->key).first->second;
      Remember(*conn, *known);
    }
    HostIdle& host = *known;
    // A large body leaves a large read buffer; idle connections keep little.
    if (conn->buffer.capacity() > kIdleBufferCapacity) conn->buffer.shrink_to_fit();
    conn->idle_since = now;
    auto list = std::find_if(host.lists.begin(), host.lists.end(),
                             [&](const ContextIdle& l) { return l.context == &context; });
    if (list == host.lists.end()) list = host.lists.insert(host.lists.end(), ContextIdle{&context, {}});
    list->conns.push_back(std::move(conn));
    ++host.count;
    ++total;
  }

  void CloseAll() {
    IdleMap dropped;
    std::lock_guard lock(mu);
    dropped.swap(idle);
    ++generation;
    total = 0;
  }

  std::size_t Count() const {
    std::lock_guard lock(mu);
    return total;
  }

  // Closes the idle connections opened on context, which is shutting down.
  void DropContext(asio::execution_context* context) {
    std::vector<ContextIdle> dropped;
    std::lock_guard lock(mu);
    contexts.erase(context);
    for (auto entry = idle.begin(); entry != idle.end();) {
      auto& host = entry->second;
      for (auto list = host.lists.begin(); list != host.lists.end();) {
        if (list->context != context) {
          ++list;
          continue;
        }
        host.count -= list->conns.size();
        total -= list->conns.size();
        dropped.push_back(std::move(*list));
        list = host.lists.erase(list);
      }
      entry = host.lists.empty() ? EraseHost(entry) : std::next(entry);
    }
  }

 private:
  // Looked up by the request's key without making a string of it. Keys are
  // short and hashed twice per request: mixed eight bytes at a time.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
      std::uint64_t h = key.size() * kMul;
      const char* at = key.data();
      std::size_t left = key.size();
      auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * kMul;
        h ^= h >> 29;
      };
      for (; left >= 8; at += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        mix(word);
      }
      std::uint64_t tail = 0;
      for (std::size_t i = 0; i < left; ++i) tail |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
      mix(tail);
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };
  using IdleMap = std::unordered_map<std::string, HostIdle, KeyHash, std::equal_to<>>;

  // A peer closing an idle connection does so after seconds of idleness.
  static constexpr auto kTrustedIdle = std::chrono::seconds(1);

  // Entries go only through here, so that connections remembering one
  // can tell.
  IdleMap::iterator EraseHost(IdleMap::iterator entry) {
    ++generation;
    return idle.erase(entry);
  }
  void Remember(Conn& conn, HostIdle& host) const {
    conn.pool_host = &host;
    conn.pool_generation = generation;
  }
  // The entry of the connection's key, or none when there is none.
  HostIdle* Known(Conn& conn) {
    if (conn.pool_host && conn.pool_generation == generation) return conn.pool_host;
    auto entry = idle.find(conn.key);
    if (entry == idle.end()) return nullptr;
    Remember(conn, entry->second);
    return &entry->second;
  }

  ConnPtr Take(HostIdle& host, ContextIdle& list, std::size_t i) {
    ConnPtr conn = std::move(list.conns[i]);
    list.conns.erase(list.conns.begin() + static_cast<std::ptrdiff_t>(i));
    --host.count;
    --total;
    return conn;
  }

  bool Expired(const Conn& conn, Clock::time_point now) const {
    return idle_timeout > std::chrono::nanoseconds::zero() && now - conn.idle_since > idle_timeout;
  }

  // Drops expired connections of every host, so that hosts never asked for
  // again do not keep their connections open.
  void Sweep(Clock::time_point now, std::vector<ConnPtr>& dropped) {
    last_sweep = now;
    for (auto entry = idle.begin(); entry != idle.end();) {
      auto& host = entry->second;
      for (auto list = host.lists.begin(); list != host.lists.end();) {
        for (std::size_t i = list->conns.size(); i-- > 0;) {
          if (Expired(*list->conns[i], now)) dropped.push_back(Take(host, *list, i));
        }
        list = list->conns.empty() ? host.lists.erase(list) : std::next(list);
      }
      entry = host.lists.empty() ? EraseHost(entry) : std::next(entry);
    }
  }

  void EvictOldest(std::vector<ConnPtr>& dropped) {
    HostIdle* oldest_host = nullptr;
    ContextIdle* oldest = nullptr;
    auto entry = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      for (auto& list : it->second.lists) {
        if (list.conns.empty()) continue;
        if (!oldest || list.conns.front()->idle_since < oldest->conns.front()->idle_since) {
          oldest_host = &it->second;
          oldest = &list;
          entry = it;
        }
      }
    }
    if (!oldest) return;
    dropped.push_back(Take(*oldest_host, *oldest, 0));
    if (oldest->conns.empty()) {
      std::erase_if(oldest_host->lists, [](const ContextIdle& l) { return l.conns.empty(); });
    }
    if (oldest_host->lists.empty()) EraseHost(entry);
  }

  // An idle HTTP connection has nothing to read: readable means the peer
  // closed it or sent something we cannot attribute to a request.
  static bool StillOpen(Conn& conn) {
    char byte;
    ssize_t n = ::recv(conn.Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  mutable std::mutex mu;
  // Per key, then per execution context.
  IdleMap idle;
  std::uint64_t generation = 0;  // counts removals of entries from idle
  std::size_t total = 0;
  Clock::time_point last_sweep = Clock::now();
  // Contexts whose shutdown this pool has asked to hear of.
  std::unordered_set<asio::execution_context*> contexts;
  const std::size_t max_idle_per_host;
  const std::size_t max_idle_total;
  const std::chrono::nanoseconds idle_timeout;
  const bool keep_alives_disabled;
};

namespace {

void PoolRegistry::shutdown() {
  std::vector<std::weak_ptr<Transport::Private>> pools;
  {
    std::lock_guard lock(mu_);
    pools.swap(pools_);
  }
  for (const auto& weak : pools) {
    if (auto pool = weak.lock()) pool->DropContext(&context());
  }
}

// The response body: reads from the connection through the parser that read
// the head (the connection's own, used only while the body holds the
// connection). Once the body ends, the connection goes back to the pool
// (when the exchange left it reusable); closing earlier discards it.
class UpstreamBody final : public Body {
 public:
  // pause: the longest wait for the next piece (zero: no limit).
  UpstreamBody(std::shared_ptr<Transport::Private> pool, ConnPtr conn, bool reusable,
               std::chrono::nanoseconds pause)
      : pool_(std::move(pool)), conn_(std::move(conn)), reusable_(reusable), pause_(pause) {
    parser().eager(true);  // parse a chunk's data together with its header
    if (parser().is_done()) Finish();
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    if (error_) co_return Fail(*error_);
    while (!done_ && !buffer.empty()) {
      if (!conn_) co_return Failf("http: read on closed response body");
      parser().Output(buffer.data(), buffer.size());
      // Bytes already buffered are parsed here and now: going through an
      // asynchronous read for them would complete by a post, which costs a
      // thread wake-up on a multi-threaded context.
      error_code ec;
      if (conn_->buffer.size() == 0 || need_more_) ec = co_await Fill();
      need_more_ = false;
      if (!ec && conn_->buffer.size() != 0) {
        std::size_t used = parser().put(conn_->buffer.data(), ec);
        conn_->buffer.consume(used);
        if (ec == http::error::need_more) {
          // What is buffered ends inside a chunk header: read more first.
          ec = {};
          need_more_ = true;
        }
      }
      std::size_t n = buffer.size() - parser().Room();
      parser().Output(nullptr, 0);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        error_ = conn_->TimedOut() ? ErrUpstreamTimeout() : Error(BodyErrorText(ec));
        conn_.reset();
        done_ = true;
        co_return Fail(*error_);
      }
      if (parser().is_done()) Finish();
      if (n > 0) co_return n;
    }
    co_return 0;
  }

  bool Buffered() const override { return done_ || error_ || (conn_ && conn_->buffer.size() != 0 && !need_more_); }

  Status Close() override {
    conn_.reset();  // a body not read whole leaves the connection unusable
    done_ = true;
    return {};
  }

 private:
  ResponseParser& parser() { return *conn_->parser; }

  // Reads what the upstream has sent into the connection's buffer; the end
  // of the stream ends a body that runs until close (and is an error for
  // any other).
  asio::awaitable<error_code> Fill() {
    conn_->Limit(pause_);
    auto [ec, n] = co_await WithStream(*conn_, [this](auto& stream) {
      return stream.async_read_some(conn_->buffer.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
    });
    conn_->Unlimit();
    conn_->buffer.commit(n);
    if (IsEndOfStream(ec)) parser().put_eof(ec);
    co_return ec;
  }

  void Finish() {
    done_ = true;
    if (reusable_ && conn_) pool_->Put(std::move(conn_));
    conn_.reset();
  }

  std::string BodyErrorText(const error_code& ec) const {
    if (ec == http::error::partial_message || IsEndOfStream(ec)) {
      return "unexpected EOF";
    }
    if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
      return fmt::format("net/http: malformed response body: {}", ec.message());
    }
    return ReadErrorText(conn_->Lowest(), ec);
  }

  const std::shared_ptr<Transport::Private> pool_;
  ConnPtr conn_;
  const bool reusable_;
  const std::chrono::nanoseconds pause_;
  bool done_ = false;
  bool need_more_ = false;
  std::optional<Error> error_;
};

// The request as it goes on the wire: its head rendered once (a retry sends
// the same bytes) and how its body is framed.
struct Outgoing {
  std::string head;  // request line and fields, through the empty line
  bool has_body = false;
  bool chunked = false;
  std::int64_t length = 0;
  bool expect_continue = false;
  bool head_method = false;  // a HEAD request: the response has no body
};

// Bytes a path holds unchanged on the wire: those Url's escaping leaves alone.
constexpr std::array<bool, 256> kPlainPathChars = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~$&+,/:;=@")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

// The request target in pieces that point into the URL: a path that needs
// no escaping (the usual one) is not copied to be sent.
class TargetText {
 public:
  void Add(std::string_view piece) {
    pieces_[count_++] = piece;
    size_ += piece.size();
  }
  // What Url::RequestUri gives.
  void AddRequestUri(const url::Url& u) {
    const bool plain = u.opaque.empty() && u.raw_path.empty() &&
                       std::all_of(u.path.begin(), u.path.end(),
                                   [](char c) { return kPlainPathChars[static_cast<unsigned char>(c)]; });
    if (!plain) {
      built_ = u.RequestUri();
      Add(built_);
      return;
    }
    Add(u.path.empty() ? "/"sv : std::string_view(u.path));
    if (u.force_query || !u.raw_query.empty()) {
      Add("?");
      Add(u.raw_query);
    }
  }

  std::size_t size() const { return size_; }
  // Neither empty nor holding a byte that would end the request line early.
  bool Valid() const {
    if (size_ == 0) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!NoneOf(pieces_[i], kLineBreak | kBlank)) return false;
    }
    return true;
  }
  std::string String() const {
    std::string text;
    for (std::size_t i = 0; i < count_; ++i) text += pieces_[i];
    return text;
  }
  template <typename Put>
  void WriteTo(Put& put) const {
    for (std::size_t i = 0; i < count_; ++i) put(pieces_[i]);
  }

 private:
  std::array<std::string_view, 6> pieces_;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
  std::string built_;  // the escaped form, when the path needs escaping
};

// Fills out with the request's head and framing. The head is written in
// one pass into a string sized once for the longest it can be.
Status BuildOutgoing(const Request& request, const Target& target, bool close, Outgoing& out) {
  if (!IsToken(request.method)) return Failf("net/http: invalid method \"{}\"", request.method);
  out.head_method = SameText(request.method, "HEAD");

  TargetText target_text;
  if (target.proxy && !target.tls) {
    // A proxy is given the whole URL (absolute form).
    target_text.Add(request.url.scheme);
    target_text.Add("://");
    target_text.Add(request.url.host);
    target_text.AddRequestUri(request.url);
  } else if (!request.url.opaque.empty()) {
    target_text.Add(request.url.opaque);
  } else {
    target_text.AddRequestUri(request.url);
  }
  if (!target_text.Valid()) return Failf("net/http: invalid request target \"{}\"", target_text.String());

  std::string_view host = request.host.empty() ? request.url.host : request.host;
  if (!NoneOf(host, kLineBreak | kNul | kBlank)) {
    return Failf("http: invalid Host header");
  }

  std::string proxy_authorization;
  if (target.proxy && !target.tls && target.proxy->has_user && !request.header.Has("Proxy-Authorization")) {
    proxy_authorization = BasicAuth(*target.proxy);
  }
  bool te_chunked = std::any_of(request.transfer_encoding.begin(), request.transfer_encoding.end(),
                                [](const std::string& coding) { return IEquals(coding, "chunked"); });
  std::string_view framing;  // the framing field's name and value
  std::array<char, 24> length_digits;
  if (request.body && (request.content_length < 0 || te_chunked)) {
    out.has_body = true;
    out.chunked = true;
    framing = "Transfer-Encoding: chunked\r\n";
  } else if (request.body && request.content_length > 0) {
    out.has_body = true;
    out.length = request.content_length;
  } else if (request.body || SameText(request.method, "POST") || SameText(request.method, "PUT") ||
             SameText(request.method, "PATCH")) {
    framing = "Content-Length: 0\r\n";
  }
  std::string_view length_text;
  if (out.has_body && !out.chunked) {
    auto end = std::to_chars(length_digits.data(), length_digits.data() + length_digits.size(),
                             static_cast<std::uint64_t>(request.content_length)).ptr;
    length_text = std::string_view(length_digits.data(), static_cast<std::size_t>(end - length_digits.data()));
  }

  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  constexpr std::string_view kClose = "Connection: close\r\n";
  constexpr std::string_view kLength = "Content-Length: ";
  std::size_t most = request.method.size() + 1 + target_text.size() + kVersion.size() + host.size() + 8 +
                     kClose.size() + framing.size() + kLength.size() + length_text.size() + 4;
  for (const auto& field : request.header.Fields()) most += field.name.size() + field.value.size() + 4;
  if (!proxy_authorization.empty()) most += proxy_authorization.size() + 23;

  Status status;
  out.head.resize_and_overwrite(most, [&](char* begin, std::size_t) -> std::size_t {
    char* at = begin;
    auto put = [&at](std::string_view text) {
      if (text.empty()) return;
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    };
    auto put_field = [&put](std::string_view name, std::string_view value) {
      put(name);
      put(": ");
      put(value);
      put("\r\n");
    };
    put(request.method);
    put(" ");
    target_text.WriteTo(put);
    put(kVersion);
    put_field("Host", host);
    for (const auto& field : request.header.Fields()) {
      // Framing is the transport's own, from the request's length and codings.
      if (IEquals(field.name, "Host") || IEquals(field.name, "Content-Length") ||
          IEquals(field.name, "Transfer-Encoding")) {
        continue;
      }
      if (!IsToken(field.name)) {
        status = Failf("net/http: invalid header field name \"{}\"", field.name);
        return 0;
      }
      if (!ValidFieldValue(field.value)) {
        status = Failf("net/http: invalid header field value for \"{}\"", field.name);
        return 0;
      }
      if (IEquals(field.name, "Expect") && IEquals(field.value, "100-continue")) out.expect_continue = true;
      // Closing replaces whatever the request said about the connection.
      if (close && IEquals(field.name, "Connection")) continue;
      put_field(field.name, TrimOws(field.value));
    }
    if (!proxy_authorization.empty()) put_field("Proxy-Authorization", proxy_authorization);
    if (close) put(kClose);
    put(framing);
    if (!length_text.empty()) {
      put(kLength);
      put(length_text);
      put("\r\n");
    }
    put("\r\n");
    return static_cast<std::size_t>(at - begin);
  });
  if (!status) return status;
  if (!out.has_body) out.expect_continue = false;
  return {};
}

// What an exchange left behind, also when it failed.
struct Exchanged {
  Result<ResponseParser*> head;  // every exchange sets it (the connection's parser or the failure)
  bool reusable = false;
  // Nothing was read from the upstream and no request body byte consumed:
  // the request may go again on another connection.
  bool replayable = false;
};

// At most: the head, a chunk's size line, its data and the line end after it.
using Pieces = std::array<asio::const_buffer, 4>;

// Writes the pieces as one message: gathered in one system call on a plain
// stream, joined into one record on a TLS stream.
template <typename S>
auto WritePieces(S& stream, const Pieces& pieces) {
  return asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
}

// The head alone: the body waits for "100 Continue".
template <typename S>
asio::awaitable<Status> WriteHeader(S& stream, Outgoing& out) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out.head), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error(WriteErrorText(beast::get_lowest_layer(stream), ec)));
  co_return Status{};
}

// Streams the request body (or, without one, ends the message); a head not
// yet sent goes out with the first piece. A failure to write to the
// upstream (rather than to read the body) sets write_failed.
template <typename S>
asio::awaitable<Status> WriteBody(S& stream, Outgoing& out, bool head_sent, const BodyPtr& body,
                                  bool& consumed, bool& write_failed) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  auto head = [&]() {
    return head_sent ? asio::const_buffer() : asio::buffer(out.head);
  };
  auto failed = [&](const error_code& ec) {
    write_failed = true;
    return Fail(Error(WriteErrorText(beast::get_lowest_layer(stream), ec)));
  };
  if (out.has_body) {
    std::vector<char> buffer(kRequestBodyBuffer);
    std::int64_t sent = 0;
    while (out.chunked || sent < out.length) {
      std::size_t want = buffer.size();
      if (!out.chunked) want = static_cast<std::size_t>(std::min<std::int64_t>(want, out.length - sent));
      auto n = co_await body->Read(std::span(buffer.data(), want));
      if (!n) co_return Fail(n.error().Wrap("http: reading the request body"));
      if (*n == 0) break;
      consumed = true;
      sent += static_cast<std::int64_t>(*n);
      std::array<char, 20> size_line;
      Pieces pieces{head(), asio::const_buffer(), asio::buffer(buffer.data(), *n), asio::const_buffer()};
      if (out.chunked) {
        char* end = std::to_chars(size_line.data(), size_line.data() + 16, *n, 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        pieces[1] = asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data()));
        pieces[3] = asio::buffer(kCrlf);
      }
      auto [ec, written] = co_await WritePieces(stream, pieces);
      if (ec) co_return failed(ec);
      head_sent = true;
    }
    if (!out.chunked && sent < out.length) {
      co_return Failf("http: ContentLength={} with Body length {}", out.length, sent);
    }
  }
  Pieces pieces{head(), out.chunked ? asio::buffer(kLastChunk) : asio::const_buffer(), asio::const_buffer(),
                asio::const_buffer()};
  if (asio::buffer_size(pieces) != 0) {
    auto [ec, written] = co_await WritePieces(stream, pieces);
    if (ec) co_return failed(ec);
  }
  co_return Status{};
}

// A fresh parser for the connection's next response head.
ResponseParser* NewParser(Conn& conn, bool head_request) {
  ResponseParser& parser = conn.parser.emplace();
  auto& beast_parser = parser.beast_parser();
  beast_parser.header_limit(kMaxResponseHeaderBytes);
  beast_parser.body_limit(boost::none);
  if (head_request) beast_parser.skip(true);
  return &parser;
}

// Why reading a response head failed, received telling whether any byte of
// it had come.
Error HeadError(const Stream& stream, const error_code& ec, bool received) {
  if (!received && IsEndOfStream(ec)) {
    return Error("http: server closed the connection before sending a response");
  }
  if (ec == http::error::header_limit) {
    return Errorf("net/http: server response headers exceeded {} bytes; aborted", kMaxResponseHeaderBytes);
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Errorf("net/http: malformed HTTP response: {}", ec.message());
  }
  return Error(ReadErrorText(stream, ec));
}

// An answer that another head follows (101 ends the exchange instead).
bool Informational(int status) { return status >= 100 && status < 200 && status != 101; }

// Reads response heads until a final one; informational answers are
// skipped ("100 Continue" is reported through on_continue).
template <typename S, typename OnContinue>
asio::awaitable<Result<ResponseParser*>> ReadHead(S& stream, Conn& conn, bool head_request, bool& received,
                                                  OnContinue on_continue) {
  for (;;) {
    ResponseParser* parser = NewParser(conn, head_request);
    bool had_bytes = conn.buffer.size() != 0;
    auto [ec, n] = co_await ReadHeader(stream, conn.buffer, parser->beast_parser());
    if (had_bytes || parser->got_some()) received = true;
    if (ec) co_return Fail(HeadError(beast::get_lowest_layer(stream), ec, received));
    if (Informational(parser->status_code)) {
      if (parser->status_code == 100) on_continue();
      continue;
    }
    co_return parser;
  }
}

template <typename S>
asio::awaitable<Exchanged> Exchange(S& stream, Conn& conn, Outgoing& out, const BodyPtr& body,
                                    bool keep_alive, std::chrono::nanoseconds head_timeout) {
  Exchanged result;
  bool received = false;
  bool consumed = false;
  auto finish = [&](Result<ResponseParser*> head, bool body_sent) {
    result.replayable = !received && !consumed;
    if (head) {
      const ResponseParser& parser = **head;
      result.reusable = keep_alive && body_sent && parser.keep_alive() && !parser.need_eof() &&
                        parser.status_code != 101;
    }
    result.head = std::move(head);
    return std::move(result);
  };

  bool write_failed = false;
  Status written;
  if (out.has_body) {
    // The head goes out with the first piece of the body, in one write.
    written = co_await WriteBody(stream, out, false, body, consumed, write_failed);
  } else {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out.head), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      write_failed = true;
      written = Fail(Error(WriteErrorText(beast::get_lowest_layer(stream), ec)));
    }
  }
  if (!written) {
    if (write_failed) {
      // An upstream may answer early (413 to a large upload) and stop
      // reading; its answer is worth more than our write error.
      conn.Limit(head_timeout);
      auto head = co_await ReadHead(stream, conn, out.head_method, received, [] {});
      if (head) co_return finish(std::move(head), false);
    }
    co_return finish(Fail(written.error()), false);
  }
  // The request is out: the upstream's time to answer starts (RoundTrip ends it).
  conn.Limit(head_timeout);
  // ReadHead's loop, in this frame: the common exchange needs no other.
  for (;;) {
    ResponseParser* parser = NewParser(conn, out.head_method);
    bool had_bytes = conn.buffer.size() != 0;
    error_code ec;
    // The first read, here: it usually brings the whole head, which then
    // needs no ReadHeader frame of its own.
    bool settled = false;
    if (!had_bytes) {
      auto [read_ec, got] = co_await stream.async_read_some(conn.buffer.prepare(kReadSize),
                                                            asio::as_tuple(asio::use_awaitable));
      conn.buffer.commit(got);
      if (got == 0 && read_ec) {
        ec = read_ec == asio::error::eof ? error_code(http::error::end_of_stream) : read_ec;
        settled = true;
      }
    }
    // The usual head is read without Beast; any other goes on to Beast's
    // parser, from the same bytes.
    if (!settled && parser->ReadSimpleHead(conn.buffer, out.head_method)) {
      received = true;
      co_return finish(parser, true);
    }
    if (!settled && !ParseBufferedHeader(conn.buffer, parser->beast_parser(), ec)) {
      auto [read_ec, n] = co_await ReadHeader(stream, conn.buffer, parser->beast_parser());
      ec = read_ec;
    }
    if (had_bytes || parser->got_some()) received = true;
    if (ec) co_return finish(Fail(HeadError(beast::get_lowest_layer(stream), ec, received)), true);
    if (!Informational(parser->status_code)) co_return finish(parser, true);
  }
}

// The exchange of a request with "Expect: 100-continue": the head is sent,
// and the body follows once the upstream says "100 Continue" or the wait runs
// out; a final answer before that means the body is not sent at all. Runs on
// a strand, since the head reader and the body writer share the stream.
template <typename S>
asio::awaitable<Exchanged> ExchangeExpectingContinue(S& stream, Conn& conn, Outgoing& out,
                                                     const BodyPtr& body, bool keep_alive,
                                                     std::chrono::nanoseconds wait,
                                                     std::chrono::nanoseconds head_timeout) {
  auto executor = co_await asio::this_coro::executor;
  Exchanged result;
  if (auto written = co_await WriteHeader(stream, out); !written) {
    result.head = Fail(written.error());
    result.replayable = true;
    co_return result;
  }

  struct Shared {
    explicit Shared(const asio::any_io_executor& executor) : wait(executor), finished(executor) {}
    asio::steady_timer wait;      // cancelled by the reader on "100 Continue" or a final head
    asio::steady_timer finished;  // cancelled by the reader once it is done
    bool got_continue = false;
    bool done = false;
    bool received = false;
    Result<ResponseParser*> head = Fail(Error("no response"));
  };
  auto shared = std::make_shared<Shared>(executor);
  shared->wait.expires_after(wait);
  shared->finished.expires_at(Clock::time_point::max());

  asio::co_spawn(
      executor,
      [&stream, &conn, &out, shared]() -> asio::awaitable<void> {
        shared->head = co_await ReadHead(stream, conn, out.head_method, shared->received, [&] {
          shared->got_continue = true;
          shared->wait.cancel();
        });
      },
      [shared](std::exception_ptr error) {
        if (error) shared->head = Fail(Error("http: reading the response head failed"));
        shared->done = true;
        shared->wait.cancel();
        shared->finished.cancel();
      });

  if (!shared->got_continue && !shared->done) {
    co_await shared->wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool body_sent = false;
  bool consumed = false;
  Status written;
  if (!shared->done || shared->got_continue) {
    bool write_failed = false;
    written = co_await WriteBody(stream, out, true, body, consumed, write_failed);
    body_sent = written.has_value();
  }
  if (!shared->done) {
    conn.Limit(head_timeout);
    if (!written) {
      // The head reader is still waiting; unblock it by closing the socket.
      error_code ignored;
      beast::get_lowest_layer(stream).shutdown(Stream::shutdown_both, ignored);
    }
    co_await shared->finished.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  result.replayable = !shared->received && !consumed;
  if (!written && !shared->head) {
    result.head = Fail(written.error());
    co_return result;
  }
  if (shared->head) {
    const ResponseParser& parser = **shared->head;
    result.reusable = keep_alive && body_sent && parser.keep_alive() && !parser.need_eof() &&
                      parser.status_code != 101;
  }
  result.head = std::move(shared->head);
  co_return result;
}

bool Replayable(const Request& request) {
  const std::string& m = request.method;
  bool idempotent = m == "GET"sv || m == "HEAD"sv || m == "OPTIONS"sv || m == "TRACE"sv ||
                    request.header.Has("Idempotency-Key") || request.header.Has("X-Idempotency-Key");
  return idempotent;
}

// The head moves from the parser, which goes on with the body.
ResponsePtr BuildResponse(const RequestPtr& request, ResponseParser& parser, bool head_request) {
  auto response = std::make_shared<Response>();
  response->status_code = parser.status_code;
  response->status = std::move(parser.status);
  response->proto_major = parser.version / 10;
  response->proto_minor = parser.version % 10;
  response->header = std::move(parser.header);
  if (parser.chunked()) {
    response->transfer_encoding = {"chunked"};
    response->header.Del("Content-Length");
  }
  if (auto length = parser.content_length(); length && !parser.chunked()) {
    response->content_length = static_cast<std::int64_t>(*length);
  } else if (!parser.chunked() && parser.is_done() && !head_request) {
    response->content_length = 0;
  } else {
    response->content_length = -1;
  }
  if (head_request && parser.content_length_text) {
    try {
      response->content_length = std::stoll(*parser.content_length_text);
    } catch (const std::exception&) {
      response->content_length = -1;
    }
  }
  response->request = request;
  return response;
}

}  // namespace

Transport::Transport(Options options, TlsConfigPtr tls, std::shared_ptr<Private> pool)
    : options_(std::move(options)), tls_(std::move(tls)), pool_(std::move(pool)) {}

Transport::~Transport() = default;

bool Transport::HasDialOverride() const {
  return static_cast<bool>(options_.dial) || !options_.unix_socket.empty();
}

asio::awaitable<Result<Stream>> Transport::Dial(std::string network, std::string address) {
  if (options_.dial) co_return co_await options_.dial(std::move(network), std::move(address));
  if (!options_.unix_socket.empty()) co_return co_await detail::DialUnix(options_.unix_socket);
  if (network == "unix") co_return co_await detail::DialUnix(std::move(address));
  co_return co_await detail::DialTcp(std::move(network), std::move(address), options_.dial_timeout,
                                     options_.keep_alive);
}

void Transport::CloseIdleConnections() { pool_->CloseAll(); }

std::size_t Transport::IdleConnections() const { return pool_->Count(); }

// Hands over the exchange's own awaitable: one coroutine frame less per
// request than awaiting it here.
asio::awaitable<Result<ResponsePtr>> Transport::RoundTrip(RequestPtr request, ProxyCtx&) {
  return RoundTrip(std::move(request));
}

namespace {

Status ResolveTarget(const Request& request, const Options& options, Target& target) {
  const url::Url& u = request.url;
  if (u.scheme != "http"sv && u.scheme != "https"sv) {
    return Failf("unsupported protocol scheme \"{}\"", u.scheme);
  }
  if (u.host.empty()) return Failf("http: no Host in request URL");
  target.tls = u.scheme == "https"sv;
  target.origin = SplitHostPort(u.host);
  if (target.origin.port.empty()) target.origin.port = target.tls ? "443" : "80";
  if (!options.unix_socket.empty()) {
    target.key.Assign({u.scheme, "|unix:", options.unix_socket});
    return {};
  }
  if (options.proxy) {
    auto proxy = options.proxy(request);
    if (!proxy) return Fail(proxy.error());
    if (*proxy) {
      if ((*proxy)->scheme != "http") {
        return Failf("proxyconnect tcp: proxy scheme \"{}\" is not supported", (*proxy)->scheme);
      }
      std::string proxy_port = (*proxy)->Port().empty() ? "80" : (*proxy)->Port();
      target.proxy_address = detail::JoinHostPort((*proxy)->Hostname(), proxy_port);
      target.proxy = std::make_unique<const url::Url>(std::move(**proxy));
    }
  }
  // scheme|host:port, IPv6 literals in brackets as detail::JoinHostPort writes them.
  const bool bracket = target.origin.host.find(':') != std::string_view::npos;
  const std::string_view open = bracket ? "|[" : "|";
  const std::string_view close = bracket ? "]:" : ":";
  if (target.proxy) {
    target.key.Assign({u.scheme, open, target.origin.host, close, target.origin.port, "|via ", target.proxy_address,
                       "|", target.proxy->user});
  } else {
    target.key.Assign({u.scheme, open, target.origin.host, close, target.origin.port});
  }
  return {};
}

// Asks an HTTP proxy for a tunnel to address.
asio::awaitable<Status> OpenTunnel(Stream& stream, const Target& target) {
  const std::string address = target.Address();
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", address);
  if (target.proxy->has_user) request += fmt::format("Proxy-Authorization: {}\r\n", BasicAuth(*target.proxy));
  request += "\r\n";
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request),
                                                        asio::as_tuple(asio::use_awaitable));
  if (write_ec) co_return Failf("proxyconnect tcp: {}", WriteErrorText(stream, write_ec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to CONNECT has no body; the tunnel follows
  auto [read_ec, read] = co_await ReadHeader(stream, buffer, parser);
  if (read_ec) co_return Failf("proxyconnect tcp: {}", ReadErrorText(stream, read_ec));
  const auto& message = parser.get();
  if (message.result_int() != 200) {
    co_return Failf("proxyconnect tcp: proxy refused CONNECT to {}: {} {}", address,
                    message.result_int(), std::string_view(message.reason()));
  }
  if (buffer.size() != 0) co_return Failf("proxyconnect tcp: proxy sent data before the tunnel opened");
  co_return Status{};
}

// A new connection for target: TCP (or the dial override), through the proxy
// when there is one, with TLS on top for https.
asio::awaitable<Result<ConnPtr>> Connect(Transport& transport, const Target& target) {
  auto conn = std::make_unique<Conn>();
  conn->key = target.key.View();
  if (target.proxy) {
    auto stream = co_await transport.Dial("tcp", target.proxy_address);
    if (!stream) co_return Fail(stream.error().Wrap("proxyconnect tcp"));
    if (!target.tls) {
      conn->plain.emplace(std::move(*stream));
      co_return conn;
    }
    if (auto opened = co_await OpenTunnel(*stream, target); !opened) co_return Fail(opened.error());
    auto tls = co_await Handshake(std::move(*stream), *transport.Tls(), target.ServerName(),
                                  transport.options().tls_handshake_timeout);
    if (!tls) co_return Fail(tls.error());
    conn->tls = std::move(*tls);
    co_return conn;
  }
  auto stream = co_await transport.Dial("tcp", target.Address());
  if (!stream) co_return Fail(stream.error());
  if (!target.tls) {
    conn->plain.emplace(std::move(*stream));
    co_return conn;
  }
  auto tls = co_await Handshake(std::move(*stream), *transport.Tls(), target.ServerName(),
                                transport.options().tls_handshake_timeout);
  if (!tls) co_return Fail(tls.error());
  conn->tls = std::move(*tls);
  co_return conn;
}

}  // namespace

asio::awaitable<Result<ResponsePtr>> Transport::RoundTrip(RequestPtr request) {
  // The request body is ours to close, whatever happens.
  struct CloseBody {
    BodyPtr body;
    ~CloseBody() {
      if (body) (void)body->Close();
    }
  } close_body{request->body};

  Target target;
  if (auto resolved = ResolveTarget(*request, options_, target); !resolved) co_return Fail(resolved.error());
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  bool keep_alive = !options_.disable_keep_alives;
  Outgoing out;
  if (auto built = BuildOutgoing(*request, target, !keep_alive, out); !built) co_return Fail(built.error());
  bool wait_for_continue =
      out.expect_continue && options_.expect_continue_timeout > std::chrono::nanoseconds::zero();
  bool replayable = Replayable(*request);
  // Such a request goes once more on a fresh connection when a reused one
  // turns out closed, so a connection idle only briefly is taken unchecked.
  bool retried_if_stale = replayable && !out.has_body;

  for (int attempt = 0;; ++attempt) {
    ConnPtr conn = pool_->Get(target.key.View(), context, retried_if_stale && attempt == 0);
    bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = co_await Connect(*this, target);
      if (!fresh) co_return Fail(fresh.error());
      conn = std::move(*fresh);
    }

    Exchanged exchanged;
    if (wait_for_continue) {
      auto strand = asio::make_strand(executor);
      exchanged = co_await asio::co_spawn(
          strand,
          WithStream(*conn, [&](auto& stream) {
            return ExchangeExpectingContinue(stream, *conn, out, request->body, keep_alive,
                                             options_.expect_continue_timeout, options_.response_header_timeout);
          }),
          asio::use_awaitable);
    } else {
      exchanged = co_await WithStream(*conn, [&](auto& stream) {
        return Exchange(stream, *conn, out, request->body, keep_alive, options_.response_header_timeout);
      });
    }
    conn->Unlimit();
    // An upstream that did not answer in time is not asked again.
    if (!exchanged.head && conn->TimedOut()) co_return Fail(ErrUpstreamTimeout());

    if (!exchanged.head) {
      // An idle connection the upstream had closed in the meantime: send an
      // idempotent request once more on a fresh one.
      if (reused && attempt == 0 && exchanged.replayable && replayable) continue;
      co_return Fail(exchanged.head.error());
    }
    auto response = BuildResponse(request, **exchanged.head, out.head_method);
    response->body = std::make_shared<UpstreamBody>(pool_, std::move(conn), exchanged.reusable,
                                                    options_.response_body_timeout);
    co_return response;
  }
}

Options DefaultOptions() {
  Options options;
  options.dial_timeout = std::chrono::seconds(30);
  options.keep_alive = std::chrono::seconds(30);
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.expect_continue_timeout = std::chrono::seconds(1);
  return options;
}

Options UnixSocketOptions(std::string path) {
  Options options;
  options.unix_socket = std::move(path);
  return options;
}

Result<TransportPtr> NewTransport(Options options) {
  TlsConfigPtr tls = options.tls;
  if (!tls) {
    auto system = NewSystemTlsConfig();
    if (!system) return Fail(system.error());
    tls = std::move(*system);
  }
  auto pool = std::make_shared<Transport::Private>(options);
  return std::make_shared<Transport>(std::move(options), std::move(tls), std::move(pool));
}

TransportPtr NewDefaultTransport() {
  Options options = DefaultOptions();
  options.proxy = ProxyFromEnvironment();
  auto transport = NewTransport(std::move(options));
  // Loading the system trust store only fails when OpenSSL cannot allocate.
  if (!transport) throw std::runtime_error(transport.error().message());
  return *transport;
}

}  // namespace sealpost::ostrel::transport
