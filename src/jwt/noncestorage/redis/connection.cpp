#include "jwt/noncestorage/redis/connection.h"

#include <algorithm>
#include <exception>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/logger.h"

namespace sealpost::jwt::noncestorage::redis {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(50);
constexpr auto kLastBackoff = std::chrono::seconds(2);

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string Millis(std::chrono::nanoseconds duration) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

Connection::Connection(asio::io_context& io, Settings settings)
    : io_(io),
      settings_(std::move(settings)),
      name_(settings_.address.Name()),
      resolver_(io),
      reader_(std::make_unique<ReplyReader>()),
      connect_timer_(io),
      backoff_timer_(io),
      deadline_timer_(io) {}

std::shared_ptr<Connection> Connection::Start(asio::io_context& io, Settings settings) {
  auto connection = std::make_shared<Connection>(io, std::move(settings));
  asio::co_spawn(io, connection->Run(connection), [name = connection->name_](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::Errorf("redis {}: connection task ended: {}", name, e.what());
    }
  });
  return connection;
}

Connection::~Connection() = default;

void Connection::Send(std::string_view command, SteadyTime deadline, Done done) {
  if (state_ == State::waiting || state_ == State::closed) {
    done(std::unexpected(Fault{down_reason_ ? *down_reason_ : Errorf("redis {}: closed", name_)}));
    return;
  }
  pending_.push_back({deadline, std::move(done)});
  out_ += command;
  ArmTimer(deadline);
  // Everything sent during this turn of the loop goes out in one write.
  if (state_ == State::ready && !flush_posted_) {
    flush_posted_ = true;
    asio::post(io_, [self = shared_from_this()] { self->Flush(); });
  }
}

void Connection::Close() {
  closing_ = true;
  switch (state_) {
    case State::connecting:
      connect_timer_.cancel();
      break;
    case State::ready:
      CloseStream();
      break;
    case State::waiting:
      backoff_timer_.cancel();
      break;
    case State::closed:
      break;
  }
}

// self keeps the connection alive for as long as its task runs.
asio::awaitable<void> Connection::Run([[maybe_unused]] std::shared_ptr<Connection> self) {
  auto backoff = std::chrono::milliseconds(kFirstBackoff);
  while (!closing_) {
    state_ = State::connecting;
    abort_reason_.reset();
    answered_ = false;
    connect_timer_.expires_after(settings_.timeout);
    auto opened = co_await (Open() || connect_timer_.async_wait(kTuple));
    Status ended;
    const bool timed_out = opened.index() == 1;
    if (timed_out) {
      ended = Failf("redis {}: no connection within {}", name_, Millis(settings_.timeout));
    } else if (ended = std::get<0>(opened); ended) {
      state_ = State::ready;
      down_reason_.reset();
      if (settings_.on_open) settings_.on_open();
      Flush();
      ended = co_await ReadReplies();
    }
    if (closing_) break;
    FailAll(abort_reason_ ? *abort_reason_ : Fault{ended.error(), timed_out});
    if (answered_) backoff = kFirstBackoff;
    backoff_timer_.expires_after(backoff);
    co_await backoff_timer_.async_wait(kTuple);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLastBackoff);
  }
  FailAll(Fault{Errorf("redis {}: closed", name_)});
}

asio::awaitable<Status> Connection::Open() {
  ++generation_;
  reader_ = std::make_unique<ReplyReader>();
  if (Status dialled = co_await Dial(); !dialled) co_return dialled;
  if (settings_.address.tls) {
    auto secured = co_await ostrel::transport::Handshake(std::move(std::get<Stream>(stream_)), *settings_.tls,
                                                         settings_.address.host);
    if (!secured) co_return Fail(secured.error().Wrap(fmt::format("redis {}", name_)));
    stream_ = std::move(*secured);
  }
  co_return co_await LogIn();
}

// GCC 12 takes the coroutine frame below, allocated and freed by asio's own
// awaitable_frame_base operator new and delete, for a mismatched pair
// (GCC bug 109224, fixed in GCC 13): a false positive, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Status> Connection::Dial() {
  const Address& address = settings_.address;
  if (!address.unix_path.empty()) {
    Stream stream(io_);
    auto [ec] = co_await stream.async_connect(
        asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(address.unix_path)), kTuple);
    if (ec) co_return Fail(Failure("connect", ec));
    stream_ = std::move(stream);
    co_return Status{};
  }
  auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(address.host, std::to_string(address.port), kTuple);
  if (resolve_ec) co_return Fail(Failure("lookup", resolve_ec));
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    Stream stream(io_);
    auto [ec] = co_await stream.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()), kTuple);
    if (ec) {
      last = ec;
      continue;
    }
    // Commands are small and each waits for its answer; Nagle would hold
    // the next write back for the previous one's acknowledgement.
    error_code ignored;
    stream.set_option(asio::ip::tcp::no_delay(true), ignored);
    stream_ = std::move(stream);
    co_return Status{};
  }
  co_return Fail(Failure("connect", last));
}
#pragma GCC diagnostic pop

asio::awaitable<Status> Connection::LogIn() {
  const Address& address = settings_.address;
  std::string commands;
  std::vector<std::string_view> names;
  if (!address.password.empty()) {
    if (address.user.empty()) {
      AppendCommand(commands, {"AUTH", address.password});
    } else {
      AppendCommand(commands, {"AUTH", address.user, address.password});
    }
    names.push_back("AUTH");
  }
  const std::string db = std::to_string(address.db);
  if (address.db != 0) {
    AppendCommand(commands, {"SELECT", db});
    names.push_back("SELECT");
  }
  if (!settings_.subscribe.empty()) {
    AppendCommand(commands, {"SUBSCRIBE", settings_.subscribe});
    names.push_back("SUBSCRIBE");
  }
  if (names.empty()) co_return Status{};
  if (Status written = co_await Write(commands); !written) co_return written;
  for (std::string_view command : names) {
    for (;;) {
      auto reply = reader_->Next();
      if (!reply) co_return Failf("redis {}: {}", name_, reply.error().message());
      if (*reply) {
        if ((*reply)->type == REDIS_REPLY_ERROR) {
          login_refused_ = true;
          // The server's text names the problem, never the password.
          co_return Failf("redis {}: {} refused: {}", name_, command, ReplyText(**reply));
        }
        break;
      }
      auto [ec, n] = co_await ReadSome();
      if (ec) co_return Fail(Failure("read", ec));
      reader_->Feed({input_.data(), n});
    }
  }
  login_refused_ = false;
  co_return Status{};
}

asio::awaitable<Status> Connection::ReadReplies() {
  for (;;) {
    auto [ec, n] = co_await ReadSome();
    if (ec) co_return Fail(Failure("read", ec));
    reader_->Feed({input_.data(), n});
    for (;;) {
      auto reply = reader_->Next();
      if (!reply) co_return Failf("redis {}: {}", name_, reply.error().message());
      if (!*reply) break;
      answered_ = true;
      if (settings_.on_message) {
        settings_.on_message(**reply);
        if (closing_) co_return Failf("redis {}: closed", name_);
        continue;
      }
      if (pending_.empty()) co_return Failf("redis {}: a reply to no command", name_);
      Done done = std::move(pending_.front().done);
      pending_.pop_front();
      done(std::move(*reply));
      if (closing_ || state_ != State::ready) co_return Failf("redis {}: closed", name_);
    }
  }
}

asio::awaitable<Status> Connection::Write(std::string_view bytes) {
  error_code ec;
  if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_)) {
    std::tie(ec, std::ignore) = co_await asio::async_write(**tls, asio::buffer(bytes), kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(std::get<Stream>(stream_), asio::buffer(bytes), kTuple);
  }
  if (ec) co_return Fail(Failure("write", ec));
  co_return Status{};
}

asio::awaitable<std::pair<error_code, std::size_t>> Connection::ReadSome() {
  auto buffer = asio::buffer(input_);
  if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_)) {
    auto [ec, n] = co_await (*tls)->async_read_some(buffer, kTuple);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await std::get<Stream>(stream_).async_read_some(buffer, kTuple);
  co_return std::pair{ec, n};
}

void Connection::Flush() {
  flush_posted_ = false;
  if (state_ != State::ready || writing_now_ || out_.empty()) return;
  writing_now_ = true;
  writing_.swap(out_);
  out_.clear();
  auto written = [self = shared_from_this(), generation = generation_](const error_code& ec, std::size_t) {
    if (generation != self->generation_) return;
    self->writing_now_ = false;
    if (ec) return self->Abort({self->Failure("write", ec)});
    self->Flush();
  };
  if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_)) {
    asio::async_write(**tls, asio::buffer(writing_), std::move(written));
  } else {
    asio::async_write(std::get<Stream>(stream_), asio::buffer(writing_), std::move(written));
  }
}

void Connection::FailAll(const Fault& reason) {
  CloseStream();
  state_ = closing_ ? State::closed : State::waiting;
  down_reason_ = reason.error;
  out_.clear();
  writing_now_ = false;
  deadline_due_.reset();
  ++deadline_wait_;
  deadline_timer_.cancel();
  // The commands are taken out first: their callbacks may send again, and
  // are then answered at once since the connection is down.
  std::deque<Pending> failed = std::move(pending_);
  pending_.clear();
  for (Pending& pending : failed) pending.done(std::unexpected(reason));
}

void Connection::Abort(Fault reason) {
  if (state_ != State::connecting && state_ != State::ready) return;
  if (!abort_reason_) abort_reason_ = std::move(reason);
  if (state_ == State::connecting) {
    connect_timer_.cancel();
  } else {
    CloseStream();
  }
}

void Connection::CloseStream() {
  error_code ignored;
  resolver_.cancel();
  if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_)) {
    (*tls)->next_layer().close(ignored);
  } else if (auto* plain = std::get_if<Stream>(&stream_)) {
    plain->close(ignored);
  }
}

void Connection::ArmTimer(SteadyTime deadline) {
  if (deadline_due_ && *deadline_due_ <= deadline) return;
  deadline_due_ = deadline;
  deadline_timer_.expires_at(deadline);
  deadline_timer_.async_wait([self = shared_from_this(), wait = ++deadline_wait_](const error_code&) {
    if (wait != self->deadline_wait_) return;
    self->deadline_due_.reset();
    self->CheckDeadlines();
  });
}

void Connection::CheckDeadlines() {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::optional<SteadyTime> earliest;
  for (const Pending& pending : pending_) {
    if (pending.deadline <= now) {
      // Replies come in order, so one that is late holds up every later
      // one: the connection is given up and opened afresh.
      return Abort({Errorf("redis {}: no reply within {}", name_, Millis(settings_.timeout)), true});
    }
    if (!earliest || pending.deadline < *earliest) earliest = pending.deadline;
  }
  if (earliest) ArmTimer(*earliest);
}

Error Connection::Failure(std::string_view what, const error_code& ec) const {
  if (ec == asio::error::eof) return Errorf("redis {}: connection closed by the server", name_);
  return Errorf("redis {}: {}: {}", name_, what, ec.message());
}

}  // namespace sealpost::jwt::noncestorage::redis
