#pragma once
// Core: one OpenSSL connection whose records pass through memory. Bytes
// received from the peer wait in an input buffer until OpenSSL takes them;
// the records OpenSSL makes collect in an output buffer until they are sent.
// Core never blocks and never touches a socket: Stream (stream.h) moves the
// bytes between these buffers and the layer below.
//
// Every call leaves OpenSSL's error queue of the calling thread empty, so
// the next call needs to clear it only when someone else left errors there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace sealpost::ostrel::tls {

class Core {
 public:
  // Plain text joined from several buffers for one write, at most.
  static constexpr std::size_t kMaxGatherBytes = 64 * 1024;

  // An operation waiting for another one's send, resumed with its outcome.
  using SendWaiter = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // The outcome of one OpenSSL call: done (with an error or a byte count),
  // or waiting for more input from the peer.
  struct Step {
    bool wants_input = false;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  // A new connection with the settings of context. Throws std::bad_alloc
  // when OpenSSL cannot make one.
  explicit Core(SSL_CTX* context);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  SSL* native_handle() const { return ssl_; }

  Step Handshake();
  Step Read(boost::asio::mutable_buffer buffer);
  Step Write(boost::asio::const_buffer buffer);
  // Sends close_notify; does not wait for the peer's.
  Step Shutdown();

  // False when a read could only end in waiting for input: nothing received
  // is left unprocessed and nothing decrypted is left unread.
  bool CanReadNow() const;

  // Room for bytes from the peer, and how many arrived there.
  boost::asio::mutable_buffer InputSpace();
  void Received(std::size_t n) { in_end_ += n; }
  // The error a read of the layer below ended with, as the stream reports
  // it: the end of the stream without the peer's close_notify is a truncation.
  // The end is remembered, so that later reads report it again.
  boost::system::error_code ReceiveError(const boost::system::error_code& ec);
  bool InputEnded() const { return input_ended_; }

  // The plain text of a write: the first non-empty buffer alone, or the
  // buffers joined into the core's own room when there are several.
  template <typename ConstBufferSequence>
  boost::asio::const_buffer Gather(const ConstBufferSequence& buffers);

  bool HasOutput() const { return !out_.empty(); }
  // Moves the output aside for sending; new records collect behind it.
  boost::asio::const_buffer StartSend();
  // Ends the send and hands back the operation waiting for it, if any.
  SendWaiter FinishSend();
  bool Sending() const { return sending_active_; }
  // Bytes of records made so far, and how many of them have been sent
  // (or failed to be).
  std::uint64_t Made() const { return made_; }
  std::uint64_t Sent() const { return sent_; }
  // Keeps the one operation that waits for the current send to finish.
  void WaitForSend(SendWaiter waiter) { send_waiter_.swap(waiter); }

  // Only one operation may read from the layer below at a time.
  bool Receiving() const { return receiving_; }
  void SetReceiving(bool receiving) { receiving_ = receiving; }

 private:
  static int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read);
  static int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
  static long BioCtrl(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* BioMethod();
  Step Outcome(int result, std::size_t bytes);

  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string gathered_;
  std::string out_;
  std::string sending_;
  bool sending_active_ = false;
  std::uint64_t made_ = 0;
  std::uint64_t sent_ = 0;
  SendWaiter send_waiter_;
  bool receiving_ = false;
  bool input_ended_ = false;
};

template <typename ConstBufferSequence>
boost::asio::const_buffer Core::Gather(const ConstBufferSequence& buffers) {
  auto it = boost::asio::buffer_sequence_begin(buffers);
  const auto end = boost::asio::buffer_sequence_end(buffers);
  while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
  if (it == end) return {};
  boost::asio::const_buffer first(*it);
  auto next = it;
  while (++next != end && boost::asio::const_buffer(*next).size() == 0) {
  }
  if (next == end || first.size() >= kMaxGatherBytes) return first;
  gathered_.clear();
  for (; it != end && gathered_.size() < kMaxGatherBytes; ++it) {
    boost::asio::const_buffer piece(*it);
    const std::size_t n = std::min(piece.size(), kMaxGatherBytes - gathered_.size());
    gathered_.append(static_cast<const char*>(piece.data()), n);
  }
  return boost::asio::buffer(gathered_);
}

}  // namespace sealpost::ostrel::tls
