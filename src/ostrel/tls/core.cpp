#include "ostrel/tls/core.h"

#include <cstring>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace sealpost::ostrel::tls {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One record with its header and the largest expansion a cipher may add.
constexpr std::size_t kInputBytes = 16 * 1024 + 5 + 256 + 1024;
// Plain bytes taken by one write: the records they make go out together.
constexpr std::size_t kMaxWriteBytes = 64 * 1024;

// Engine threads are detached and may still be finishing a handshake (its
// session ticket needs a MAC fetched from OpenSSL's library state) while the
// process exits; OpenSSL's exit handler would free that state under them.
// Asked for before main, so it comes before OpenSSL's first use; the system
// takes the memory back at exit anyway.
[[maybe_unused]] const bool openssl_keeps_its_state_at_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// SSL_get_error reads the queue, so it must not hold what others left.
void ClearForeignErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

Core::Core(SSL_CTX* context) : in_(std::make_unique_for_overwrite<char[]>(kInputBytes)) {
  ClearForeignErrors();
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ ? BIO_new(BioMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // A whole record is taken from the input at once, not its header first;
  // the record buffers stay for the connection's life instead of being
  // allocated again for every record.
  SSL_set_read_ahead(ssl_, 1);
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

Core::~Core() { SSL_free(ssl_); }

BIO_METHOD* Core::BioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealpost tls core");
    if (made == nullptr) throw std::bad_alloc();
    BIO_meth_set_read_ex(made, &Core::BioRead);
    BIO_meth_set_write_ex(made, &Core::BioWrite);
    BIO_meth_set_ctrl(made, &Core::BioCtrl);
    return made;
  }();
  return method;
}

int Core::BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(size, core->in_end_ - core->in_begin_);
  if (n == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  std::memcpy(data, core->in_.get() + core->in_begin_, n);
  core->in_begin_ += n;
  *read = n;
  return 1;
}

int Core::BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  core->out_.append(data, size);
  core->made_ += size;
  *written = size;
  return 1;
}

long Core::BioCtrl(BIO* bio, int command, long, void*) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(core->in_end_ - core->in_begin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(core->out_.size());
    default:
      return 0;
  }
}

Core::Step Core::Outcome(int result, std::size_t bytes) {
  if (result > 0) return Step{false, {}, bytes};
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step{true, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return Step{false, asio::error::eof, 0};
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL: {
      // The first error is the cause; the rest only say where it surfaced.
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code == 0) return Step{false, asio::ssl::error::unspecified_system_error, 0};
      return Step{false, error_code(static_cast<int>(code), asio::error::get_ssl_category()), 0};
    }
    default:
      ERR_clear_error();
      return Step{false, asio::ssl::error::unexpected_result, 0};
  }
}

Core::Step Core::Handshake() {
  ClearForeignErrors();
  return Outcome(SSL_do_handshake(ssl_), 0);
}

Core::Step Core::Read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return Step{};
  ClearForeignErrors();
  std::size_t n = 0;
  const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
  return Outcome(result, n);
}

Core::Step Core::Write(asio::const_buffer buffer) {
  if (buffer.size() == 0) return Step{};
  ClearForeignErrors();
  std::size_t n = 0;
  const int result = SSL_write_ex(ssl_, buffer.data(), std::min(buffer.size(), kMaxWriteBytes), &n);
  return Outcome(result, n);
}

Core::Step Core::Shutdown() {
  ClearForeignErrors();
  const int result = SSL_shutdown(ssl_);
  // 0: our close_notify is out and the peer's has not come yet, which is
  // all a half close needs.
  return result == 0 ? Step{} : Outcome(result, 0);
}

bool Core::CanReadNow() const {
  return in_end_ > in_begin_ || SSL_has_pending(ssl_) == 1 || SSL_is_init_finished(ssl_) != 1 ||
         (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

asio::mutable_buffer Core::InputSpace() {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0 && in_end_ == kInputBytes) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return asio::buffer(in_.get() + in_end_, kInputBytes - in_end_);
}

error_code Core::ReceiveError(const error_code& ec) {
  if (ec != asio::error::eof) return ec;
  input_ended_ = true;
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) return asio::ssl::error::stream_truncated;
  return ec;
}

asio::const_buffer Core::StartSend() {
  sending_.swap(out_);
  out_.clear();
  sending_active_ = true;
  return asio::buffer(sending_);
}

Core::SendWaiter Core::FinishSend() {
  // Counted when the send failed too: its waiter learns of the failure.
  sent_ += sending_.size();
  sending_.clear();
  sending_active_ = false;
  // Swapped out: this Asio's move assignment of a handler wraps it again.
  SendWaiter waiter;
  waiter.swap(send_waiter_);
  return waiter;
}

}  // namespace sealpost::ostrel::tls
