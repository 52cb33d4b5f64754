#pragma once
// Stream: TLS over any Asio byte stream (a socket, or a ByteStream that first
// hands out bytes read ahead of the handshake), as an AsyncReadStream and
// AsyncWriteStream:
//
//   tls::Stream<Socket> stream(std::move(socket), context);
//   co_await stream.async_handshake(tls::Stream<Socket>::client, token);
//   co_await stream.async_read_some(buffer, token);   // eof after close_notify,
//                                                     // stream_truncated without
//
// It does what each call needs and nothing more: a read that finds nothing
// left to decrypt goes to the layer below first instead of asking OpenSSL
// to fail, records go out as they are made in one write, and the error
// queue is cleared only when it holds something. Errors are those of
// boost::asio::ssl::stream (OpenSSL's packed codes in its ssl category).
//
// One read and one write may be in progress at once. Records that a read
// makes (an alert, an answer to a key update) are sent by whichever
// operation is sending at the time; a write, a handshake or a shutdown
// completes only once its own records are with the layer below. Shutdown
// sends close_notify and completes without waiting for the peer's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "ostrel/tls/core.h"

namespace sealpost::ostrel::tls {

namespace detail {

// Drives one operation (handshake, read, write, shutdown) until OpenSSL has
// an answer and its records are sent, reading from the layer below when it
// asks for input. Completes through the executor, never inline.
//
// Only one operation sends at a time. A read leaves its records to the one
// sending; any other operation that finds another sending waits for that
// send to finish, so that a writer cannot run ahead of the socket while a
// read is sending.
template <typename NextLayer, typename Action>
class IoOp {
 public:
  IoOp(Core& core, NextLayer& next, Action action) : core_(core), next_(next), action_(std::move(action)) {}

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    switch (state_) {
      case State::start:
        break;
      case State::sending:
        if (auto waiter = core_.FinishSend()) {
          boost::asio::post(next_.get_executor(),
                            [waiter = std::move(waiter), ec]() mutable { std::move(waiter)(ec, 0); });
        }
        if (ec) return complete(self, ec, 0);
        break;
      case State::waiting:
        if (ec) return complete(self, ec, 0);
        break;
      case State::receiving:
        core_.SetReceiving(false);
        if (ec) return complete(self, core_.ReceiveError(ec), 0);
        core_.Received(n);
        break;
      case State::posted:
        return finish(self, result_.ec, result_.bytes);
    }
    if (pending_ == Pending::none) {
      if (action_.WaitsForInput(core_)) {
        pending_ = Pending::input;
      } else {
        result_ = action_(core_);
        pending_ = result_.wants_input ? Pending::input : Pending::result;
        if constexpr (!Action::kLeavesRecords) records_end_ = core_.Made();
      }
    }
    if (core_.HasOutput() && !core_.Sending()) return send(self);
    // Another operation is sending what this one made, or will send it next.
    if (core_.Sent() < records_end_) return wait(self);
    if (pending_ == Pending::result) return complete(self, result_.ec, result_.bytes);
    pending_ = Pending::none;
    receive(self);
  }

 private:
  enum class State { start, sending, receiving, waiting, posted };
  enum class Pending { none, input, result };

  template <typename Self>
  void send(Self& self) {
    state_ = State::sending;
    went_async_ = true;
    boost::asio::async_write(next_, core_.StartSend(), std::move(self));
  }

  template <typename Self>
  void wait(Self& self) {
    state_ = State::waiting;
    went_async_ = true;
    core_.WaitForSend(std::move(self));
  }

  template <typename Self>
  void receive(Self& self) {
    auto space = core_.InputSpace();
    if (core_.Receiving()) return complete(self, boost::asio::error::in_progress, 0);
    // The layer below signals its end once; a socket would not wake a second read.
    if (core_.InputEnded()) return complete(self, core_.ReceiveError(boost::asio::error::eof), 0);
    if (space.size() == 0) return complete(self, boost::asio::error::no_buffer_space, 0);
    state_ = State::receiving;
    went_async_ = true;
    core_.SetReceiving(true);
    next_.async_read_some(space, std::move(self));
  }

  // An operation that finished before anything went through the layer
  // below still completes from the executor, like one that waited.
  template <typename Self>
  void complete(Self& self, boost::system::error_code ec, std::size_t bytes) {
    if (went_async_) return finish(self, ec, bytes);
    state_ = State::posted;
    result_.ec = ec;
    result_.bytes = bytes;
    boost::asio::post(next_.get_executor(), std::move(self));
  }

  template <typename Self>
  static void finish(Self& self, boost::system::error_code ec, std::size_t bytes) {
    if constexpr (Action::kTransfers) {
      self.complete(ec, bytes);
    } else {
      self.complete(ec);
    }
  }

  Core& core_;
  NextLayer& next_;
  Action action_;
  State state_ = State::start;
  Pending pending_ = Pending::none;
  Core::Step result_;
  std::uint64_t records_end_ = 0;  // the end of what this operation made, in Core::Made()
  bool went_async_ = false;
};

struct HandshakeAction {
  static constexpr bool kTransfers = false;
  static constexpr bool kLeavesRecords = false;
  bool WaitsForInput(const Core&) const { return false; }
  Core::Step operator()(Core& core) const { return core.Handshake(); }
};

struct ReadAction {
  static constexpr bool kTransfers = true;
  static constexpr bool kLeavesRecords = true;  // a reader does not wait for the socket's sending side
  boost::asio::mutable_buffer buffer;
  bool WaitsForInput(const Core& core) const { return buffer.size() != 0 && !core.CanReadNow(); }
  Core::Step operator()(Core& core) const { return core.Read(buffer); }
};

struct WriteAction {
  static constexpr bool kTransfers = true;
  static constexpr bool kLeavesRecords = false;
  boost::asio::const_buffer buffer;
  bool WaitsForInput(const Core&) const { return false; }
  Core::Step operator()(Core& core) const { return core.Write(buffer); }
};

struct ShutdownAction {
  static constexpr bool kTransfers = false;
  static constexpr bool kLeavesRecords = false;
  bool WaitsForInput(const Core&) const { return false; }
  Core::Step operator()(Core& core) const { return core.Shutdown(); }
};

template <typename Buffer, typename Sequence>
Buffer FirstBuffer(const Sequence& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
       ++it) {
    Buffer buffer(*it);
    if (buffer.size() != 0) return buffer;
  }
  return Buffer();
}

}  // namespace detail

template <typename NextLayer>
class Stream : public boost::asio::ssl::stream_base {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  Stream(NextLayer next, boost::asio::ssl::context& context)
      : next_(std::move(next)), core_(std::make_unique<Core>(context.native_handle())) {}

  executor_type get_executor() { return next_.get_executor(); }
  SSL* native_handle() const { return core_->native_handle(); }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }

  template <typename Token>
  auto async_handshake(handshake_type type, Token&& token) {
    if (type == client) {
      SSL_set_connect_state(native_handle());
    } else {
      SSL_set_accept_state(native_handle());
    }
    return run<void(boost::system::error_code)>(detail::HandshakeAction{}, std::forward<Token>(token));
  }

  // Each call uses the first non-empty buffer of the sequence, which the
  // stream concepts allow.
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return run<void(boost::system::error_code, std::size_t)>(
        detail::ReadAction{detail::FirstBuffer<boost::asio::mutable_buffer>(buffers)}, std::forward<Token>(token));
  }

  // Several buffers are joined (up to a bound) into one piece of plain text,
  // so that they go out in as few records as one buffer would.
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return run<void(boost::system::error_code, std::size_t)>(detail::WriteAction{core_->Gather(buffers)},
                                                             std::forward<Token>(token));
  }

  template <typename Token>
  auto async_shutdown(Token&& token) {
    return run<void(boost::system::error_code)>(detail::ShutdownAction{}, std::forward<Token>(token));
  }

 private:
  // No work guard of its own: what the operation waits for (a socket
  // operation, a posted completion) keeps the executor busy meanwhile, and
  // guards cost a type-erased executor copy at every step.
  template <typename Signature, typename Action, typename Token>
  auto run(Action action, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(detail::IoOp<NextLayer, Action>(*core_, next_, action),
                                                        token);
  }

  NextLayer next_;
  std::unique_ptr<Core> core_;  // OpenSSL keeps pointing at it while the stream moves
};

}  // namespace sealpost::ostrel::tls
