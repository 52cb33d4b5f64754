// The TLS stream against Asio's own TLS stream over real loopback sockets:
// handshakes in both roles, bytes both ways and both at once, buffer
// sequences, one-byte reads, the ends of a stream, failed handshakes, bytes
// read ahead by the layer below, cancellation and a dirty error queue.

#include "ostrel/tls/stream.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "ostrel/stream/bytestream.h"
#include "support/testca.h"

namespace sealpost::ostrel::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using ::testing::HasSubstr;

using Ours = Stream<tcp::socket>;
using Peer = ssl::stream<tcp::socket>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const testsupport::TestCA& testCA() {
  static const auto ca = testsupport::TestCA::Make("Stream Test CA", testsupport::KeyKind::ECP256);
  return ca;
}

// Bytes that differ from one seed to another, so that a misplaced piece shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

std::string reason(const error_code& ec) {
  const char* text = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  return text ? text : "";
}

// What unrelated code on the same thread may leave on OpenSSL's error queue:
// a failed parse and an error raised by hand.
void dirtyErrorQueue() {
  BIO* bio = BIO_new_mem_buf("not a certificate", -1);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_free(cert);
  ERR_raise(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT);
  ASSERT_NE(ERR_peek_error(), 0u);
}

// A socket whose writes can be held back, to see when an operation of the
// stream hands its records to the layer below.
class HeldSocket {
 public:
  struct Gate {
    bool closed = false;
    std::size_t passed = 0;              // bytes the socket has taken
    std::move_only_function<void()> held;  // the write waiting for the gate
    void Open() {
      closed = false;
      if (held) std::exchange(held, nullptr)();
    }
  };
  using executor_type = tcp::socket::executor_type;

  HeldSocket(tcp::socket socket, std::shared_ptr<Gate> gate) : socket_(std::move(socket)), gate_(std::move(gate)) {}
  executor_type get_executor() { return socket_.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          auto write = [this, buffer, handler = std::move(handler)]() mutable {
            socket_.async_write_some(buffer, [this, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
              gate_->passed += n;
              std::move(handler)(ec, n);
            });
          };
          if (gate_->closed) {
            gate_->held = std::move(write);
          } else {
            write();
          }
        },
        token, asio::const_buffer(*asio::buffer_sequence_begin(buffers)));
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<Gate> gate_;
};

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    static const auto identity = testCA().Issue({"127.0.0.1"});
    server_.use_certificate_chain(asio::buffer(identity.cert_pem));
    server_.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
    client_.set_verify_mode(ssl::verify_peer);
    client_.add_certificate_authority(asio::buffer(testCA().cert_pem()));
    untrusting_.set_verify_mode(ssl::verify_peer);
  }

  // Two ends of one loopback TCP connection.
  std::pair<tcp::socket, tcp::socket> connected() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(io_), b(io_);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    return {std::move(a), std::move(b)};
  }

  // Runs the tasks together on this thread until every one has finished,
  // failing the test when they have not after a bound.
  template <typename... Tasks>
  void run(Tasks... tasks) {
    std::size_t finished = 0;
    std::exception_ptr failure;
    (asio::co_spawn(io_, std::move(tasks),
                    [&](std::exception_ptr e, auto&&...) {
                      ++finished;
                      if (e && !failure) failure = e;
                    }),
     ...);
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    ASSERT_EQ(finished, sizeof...(tasks)) << "tasks still waiting after 10 s";
    if (failure) std::rethrow_exception(failure);
  }

  // Our stream and an Asio peer over one connection, handshaken.
  void handshaken(bool ours_is_client = true) {
    auto [a, b] = connected();
    ours_ = std::make_unique<Ours>(std::move(a), ours_is_client ? client_ : server_);
    peer_ = std::make_unique<Peer>(std::move(b), ours_is_client ? server_ : client_);
    run(ours_->async_handshake(ours_is_client ? Ours::client : Ours::server, asio::use_awaitable),
        peer_->async_handshake(ours_is_client ? Peer::server : Peer::client, asio::use_awaitable));
  }

  asio::io_context io_;
  ssl::context server_{ssl::context::tls_server};
  ssl::context client_{ssl::context::tls_client};      // trusts the test CA
  ssl::context untrusting_{ssl::context::tls_client};  // trusts nothing
  std::unique_ptr<Ours> ours_;
  std::unique_ptr<Peer> peer_;
};

// Both roles: a short exchange answered by what is there, then a few MiB
// each way at once (one read and one write in flight on our stream) while
// the peer keeps asking for new keys, so that our reads make records of
// their own in the middle of our writes.
TEST_F(TlsStreamTest, HandshakesInBothRolesAndCarriesBytesBothWaysAtOnce) {
  constexpr std::size_t kBytes = 3 * 1024 * 1024 + 17;
  for (const bool ours_is_client : {true, false}) {
    SCOPED_TRACE(ours_is_client ? "we are the client" : "we are the server");
    handshaken(ours_is_client);
    const std::string up = pattern(kBytes, 1);
    const std::string down = pattern(kBytes, 2);
    std::string got_up(kBytes, '\0');
    std::string got_down(kBytes, '\0');
    std::string answer;
    int key_updates = 0;

    auto ours = [&]() -> awaitable<void> {
      co_await asio::async_write(*ours_, asio::buffer(std::string_view("hello")), asio::use_awaitable);
      std::array<char, 64> buffer;
      const std::size_t n = co_await ours_->async_read_some(asio::buffer(buffer), asio::use_awaitable);
      answer.assign(buffer.data(), n);
      co_await (asio::async_write(*ours_, asio::buffer(up), asio::use_awaitable) &&
                asio::async_read(*ours_, asio::buffer(got_down), asio::use_awaitable));
    };
    auto peer = [&]() -> awaitable<void> {
      std::string hello(5, '\0');
      co_await asio::async_read(*peer_, asio::buffer(hello), asio::use_awaitable);
      EXPECT_EQ(hello, "hello");
      co_await asio::async_write(*peer_, asio::buffer(std::string_view("hi")), asio::use_awaitable);
      auto write_with_key_updates = [&]() -> awaitable<void> {
        constexpr std::size_t kPiece = 256 * 1024;
        for (std::size_t at = 0; at < down.size(); at += kPiece) {
          if (SSL_key_update(peer_->native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1) ++key_updates;
          const auto piece = std::string_view(down).substr(at, kPiece);
          co_await asio::async_write(*peer_, asio::buffer(piece), asio::use_awaitable);
        }
      };
      co_await (write_with_key_updates() && asio::async_read(*peer_, asio::buffer(got_up), asio::use_awaitable));
    };
    run(ours(), peer());

    EXPECT_EQ(answer, "hi");
    EXPECT_GT(key_updates, 0);
    EXPECT_TRUE(got_up == up) << "the bytes we sent arrived changed";
    EXPECT_TRUE(got_down == down) << "the bytes we received arrived changed";
  }
}

// A buffer sequence goes out in order, empty pieces and all, also when it
// holds more than one write gathers; a single large piece goes as it is.
TEST_F(TlsStreamTest, WritesBufferSequencesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"three small pieces", {5, 1, 4}},
      {"empty pieces among them", {0, 3, 0, 0, 7, 0}},
      {"many pieces past the gather bound", std::vector<std::size_t>(300, 1000)},
      {"a small piece, a large one, a small one", {10, 100000, 10}},
      {"a large piece first", {70000, 5, 5}},
      {"pieces that end just past the bound", {Core::kMaxGatherBytes - 1, 2, 1}},
  };
  handshaken();
  unsigned seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    std::vector<asio::const_buffer> buffers;
    std::string whole;
    for (const std::size_t size : c.sizes) {
      pieces.push_back(pattern(size, ++seed));
      whole += pieces.back();
    }
    for (const auto& piece : pieces) buffers.push_back(asio::buffer(piece));
    std::string got(whole.size(), '\0');
    std::size_t written = 0;
    run([&]() -> awaitable<void> { written = co_await asio::async_write(*ours_, buffers, asio::use_awaitable); }(),
        [&]() -> awaitable<void> { co_await asio::async_read(*peer_, asio::buffer(got), asio::use_awaitable); }());
    EXPECT_EQ(written, whole.size());
    EXPECT_TRUE(got == whole) << "the pieces arrived changed or out of order";
  }
}

// Reads that the stream serves from what it already holds complete through
// the executor, never inside the call: a reader that reads one byte at a
// time from its completion handler does not recurse.
TEST_F(TlsStreamTest, ServesManySmallReadsWithoutRecursing) {
  handshaken();
  const std::string message = pattern(200 * 1000, 3);
  std::string got;
  char byte = 0;
  bool initiating = false;
  int inline_completions = 0;
  error_code failed;
  std::function<void()> read_one = [&] {
    initiating = true;
    ours_->async_read_some(asio::buffer(&byte, 1), [&](error_code ec, std::size_t n) {
      if (initiating) ++inline_completions;
      if (ec || n != 1) {
        failed = ec ? ec : asio::error::message_size;
        return;
      }
      got.push_back(byte);
      if (got.size() < message.size()) read_one();
    });
    initiating = false;
  };
  read_one();
  run(asio::async_write(*peer_, asio::buffer(message), asio::use_awaitable));
  io_.restart();
  io_.run_for(std::chrono::seconds(10));
  EXPECT_FALSE(failed) << failed.message();
  EXPECT_EQ(inline_completions, 0);
  EXPECT_TRUE(got == message) << "got " << got.size() << " of " << message.size() << " bytes";

  // Empty reads and writes have nothing to wait for and complete the same way.
  int empty_completions = 0;
  initiating = true;
  ours_->async_read_some(asio::mutable_buffer(), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(initiating);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);
    ++empty_completions;
  });
  ours_->async_write_some(asio::const_buffer(), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(initiating);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 0u);
    ++empty_completions;
  });
  initiating = false;
  io_.restart();
  io_.run_for(std::chrono::seconds(10));
  EXPECT_EQ(empty_completions, 2);
}

// The end of the stream as the peer makes it, reported again by every
// later read: its close_notify is eof; a TCP close or half close without one
// is a truncation. What came before arrives whole in every case.
TEST_F(TlsStreamTest, ReportsTheEndOfTheStreamAsThePeerMadeIt) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(Peer&)> end;
    error_code want;
  };
  const Case cases[] = {
      {"close_notify, then close",
       [](Peer& peer) -> awaitable<void> {
         // Ends when our side closes; its close_notify never comes.
         co_await peer.async_shutdown(kTuple);
         peer.next_layer().close();
       },
       asio::error::eof},
      {"close without close_notify",
       [](Peer& peer) -> awaitable<void> {
         peer.next_layer().close();
         co_return;
       },
       ssl::error::stream_truncated},
      {"half close without close_notify",
       [](Peer& peer) -> awaitable<void> {
         peer.next_layer().shutdown(tcp::socket::shutdown_send);
         co_return;
       },
       ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handshaken();
    std::string got;
    error_code first, second;
    auto ours = [&]() -> awaitable<void> {
      std::array<char, 4096> buffer;
      for (int reads = 0; reads < 100; ++reads) {
        auto [ec, n] = co_await ours_->async_read_some(asio::buffer(buffer), kTuple);
        got.append(buffer.data(), n);
        if (ec) {
          first = ec;
          break;
        }
      }
      std::tie(second, std::ignore) = co_await ours_->async_read_some(asio::buffer(buffer), kTuple);
      ours_->next_layer().close();
    };
    auto peer = [&]() -> awaitable<void> {
      co_await asio::async_write(*peer_, asio::buffer(std::string_view("last words")), asio::use_awaitable);
      co_await c.end(*peer_);
    };
    run(ours(), peer());
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(first, c.want) << first.message();
    EXPECT_EQ(second, c.want) << second.message();
  }
}

// Our shutdown sends close_notify and completes while the peer has not
// answered with its own, also with a read of ours waiting (a relay closes
// one direction while the other still reads). The peer may still send (a
// half close), and its close_notify then ends our reading.
TEST_F(TlsStreamTest, ShutdownSendsCloseNotifyWithoutWaitingForThePeers) {
  handshaken();
  std::string after(5, '\0');
  error_code shutdown, peer_read;
  run(
      [&]() -> awaitable<void> {
        auto shut = [&]() -> awaitable<void> { std::tie(shutdown) = co_await ours_->async_shutdown(kTuple); };
        co_await (asio::async_read(*ours_, asio::buffer(after), asio::use_awaitable) && shut());
      }(),
      [&]() -> awaitable<void> {
        std::array<char, 16> buffer;
        std::tie(peer_read, std::ignore) = co_await peer_->async_read_some(asio::buffer(buffer), kTuple);
        co_await asio::async_write(*peer_, asio::buffer(std::string_view("after")), asio::use_awaitable);
      }());
  EXPECT_FALSE(shutdown) << shutdown.message();
  EXPECT_EQ(peer_read, asio::error::eof) << peer_read.message();
  EXPECT_EQ(after, "after");

  error_code end, peer_shutdown;
  run(
      [&]() -> awaitable<void> {
        std::array<char, 16> buffer;
        std::tie(end, std::ignore) = co_await ours_->async_read_some(asio::buffer(buffer), kTuple);
      }(),
      [&]() -> awaitable<void> { std::tie(peer_shutdown) = co_await peer_->async_shutdown(kTuple); }());
  EXPECT_EQ(end, asio::error::eof) << end.message();
  EXPECT_FALSE(peer_shutdown) << peer_shutdown.message();
}

// A handshake that cannot succeed fails from what the peer sent, with an
// error of the TLS category naming the cause (or a truncation when the peer
// just left), and leaves the thread's error queue empty.
TEST_F(TlsStreamTest, FailsHandshakesWithTheCause) {
  struct Case {
    const char* name;
    bool ours_is_client;
    std::function<awaitable<void>(tcp::socket&)> peer;
    std::string want_reason;  // "" for want
    error_code want;
  };
  auto raw = [](std::string bytes) {
    return [bytes](tcp::socket& socket) -> awaitable<void> {
      co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
      // Stays connected: the handshake has to fail from the bytes alone.
      std::array<char, 256> buffer;
      for (int reads = 0; reads < 100; ++reads) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
        if (ec) break;
      }
    };
  };
  std::string peer_reason;
  const Case cases[] = {
      {"untrusted certificate", true,
       [&](tcp::socket& socket) -> awaitable<void> {
         Peer peer(std::move(socket), server_);
         auto [ec] = co_await peer.async_handshake(Peer::server, kTuple);
         peer_reason = reason(ec);
       },
       "certificate verify failed", {}},
      {"plain HTTP instead of a ClientHello", false, raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "http request", {}},
      {"binary junk instead of a ClientHello", false, raw(std::string(64, '\xff')), "wrong version number", {}},
      {"peer leaves before its ClientHello", false,
       [](tcp::socket& socket) -> awaitable<void> {
         socket.close();
         co_return;
       },
       "", ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = connected();
    Ours ours(std::move(a), c.ours_is_client ? untrusting_ : server_);
    error_code failed;
    bool queue_empty = false;
    run(
        [&]() -> awaitable<void> {
          std::tie(failed) = co_await ours.async_handshake(c.ours_is_client ? Ours::client : Ours::server, kTuple);
          queue_empty = ERR_peek_error() == 0;
          ours.next_layer().close();
        }(),
        c.peer(b));
    ASSERT_TRUE(failed);
    if (c.want_reason.empty()) {
      EXPECT_EQ(failed, c.want) << failed.message();
    } else {
      EXPECT_EQ(failed.category(), asio::error::get_ssl_category()) << failed.message();
      EXPECT_THAT(reason(failed), HasSubstr(c.want_reason));
    }
    EXPECT_TRUE(queue_empty);
  }
  // Our alert reached the peer before our handshake reported the failure.
  EXPECT_THAT(peer_reason, HasSubstr("unknown ca"));
}

// The server end of a CONNECT tunnel: the layer below first hands out what
// was read along with the request head (part of the ClientHello or all of
// it), then reads the socket.
TEST_F(TlsStreamTest, HandshakesOverBytesReadAheadByTheLayerBelow) {
  const std::string head = "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t ahead;  // 0: the whole first record
  };
  const Case cases[] = {
      {"one byte", 1}, {"the record header", 5}, {"part of the ClientHello", 12}, {"the whole ClientHello", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = connected();
    Peer peer(std::move(b), client_);
    std::string got_ping, ahead;
    auto ours = [&]() -> awaitable<void> {
      std::string read(head.size() + (c.ahead ? std::min<std::size_t>(c.ahead, 5) : 5), '\0');
      co_await asio::async_read(a, asio::buffer(read), asio::use_awaitable);
      const std::size_t want =
          c.ahead ? c.ahead
                  : 5 + ((static_cast<unsigned char>(read[head.size() + 3]) << 8) |
                         static_cast<unsigned char>(read[head.size() + 4]));
      if (const std::size_t have = read.size() - head.size(); want > have) {
        read.resize(head.size() + want);
        co_await asio::async_read(a, asio::buffer(read.data() + head.size() + have, want - have),
                                  asio::use_awaitable);
      }
      EXPECT_EQ(read.substr(0, head.size()), head);
      ahead = read.substr(head.size(), want);
      Stream<ByteStream> tls(
          ByteStream(ByteStream::Socket(io_, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), a.release()), ahead, "client"),
          server_);
      co_await tls.async_handshake(Ours::server, asio::use_awaitable);
      got_ping.resize(4);
      co_await asio::async_read(tls, asio::buffer(got_ping), asio::use_awaitable);
      co_await asio::async_write(tls, asio::buffer(std::string_view("pong")), asio::use_awaitable);
    };
    std::string got_pong(4, '\0');
    auto client = [&]() -> awaitable<void> {
      co_await asio::async_write(peer.next_layer(), asio::buffer(head), asio::use_awaitable);
      co_await peer.async_handshake(Peer::client, asio::use_awaitable);
      co_await asio::async_write(peer, asio::buffer(std::string_view("ping")), asio::use_awaitable);
      co_await asio::async_read(peer, asio::buffer(got_pong), asio::use_awaitable);
    };
    run(ours(), client());
    EXPECT_EQ(ahead.substr(0, 1), "\x16");  // a handshake record
    EXPECT_EQ(got_ping, "ping");
    EXPECT_EQ(got_pong, "pong");
  }
}

// A read waiting for the peer ends with operation_aborted when the socket
// is cancelled or closed, or when `||` gives up on it; a cancelled stream
// goes on reading afterwards.
TEST_F(TlsStreamTest, CancelsAPendingRead) {
  enum class How { cancel_socket, close_socket, race_timer };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {
      {"the socket is cancelled", How::cancel_socket},
      {"the socket is closed", How::close_socket},
      {"a timer wins with ||", How::race_timer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As the server nothing more comes after the handshake, so the read
    // below surely waits on the socket.
    handshaken(/*ours_is_client=*/false);
    error_code aborted, later;
    std::string after;
    auto ours = [&]() -> awaitable<void> {
      std::array<char, 64> buffer;
      auto read = [&]() -> awaitable<void> {
        std::tie(aborted, std::ignore) = co_await ours_->async_read_some(asio::buffer(buffer), kTuple);
      };
      auto interrupt = [&]() -> awaitable<void> {
        // Runs once the read above is waiting on the socket.
        co_await asio::post(io_, asio::use_awaitable);
        if (c.how == How::cancel_socket) ours_->next_layer().cancel();
        if (c.how == How::close_socket) ours_->next_layer().close();
      };
      if (c.how == How::race_timer) {
        asio::steady_timer timer(io_, std::chrono::milliseconds(1));
        co_await (read() || timer.async_wait(asio::use_awaitable));
      } else {
        co_await (read() && interrupt());
      }
      co_await asio::async_write(*ours_, asio::buffer(std::string_view("go")), kTuple);
      auto [ec, n] = co_await ours_->async_read_some(asio::buffer(buffer), kTuple);
      later = ec;
      after.assign(buffer.data(), n);
    };
    auto peer = [&]() -> awaitable<void> {
      std::string go(2, '\0');
      auto [ec, n] = co_await asio::async_read(*peer_, asio::buffer(go), kTuple);
      if (!ec) co_await asio::async_write(*peer_, asio::buffer(std::string_view("still here")), kTuple);
    };
    run(ours(), peer());
    EXPECT_EQ(aborted, asio::error::operation_aborted) << aborted.message();
    if (c.how == How::close_socket) {
      EXPECT_TRUE(later);
    } else {
      EXPECT_FALSE(later) << later.message();
      EXPECT_EQ(after, "still here");
    }
  }
}

// A write does not complete before its records are with the layer below,
// also while a read is sending a record of its own (here our refusal of the
// peer's renegotiation, held back at the socket): a writer must not run
// ahead of the socket.
TEST_F(TlsStreamTest, CompletesAWriteOnlyOnceItsRecordsAreSent) {
  ssl::context client12(ssl::context::tls_client);
  client12.set_verify_mode(ssl::verify_peer);
  client12.add_certificate_authority(asio::buffer(testCA().cert_pem()));
  ASSERT_EQ(SSL_CTX_set_max_proto_version(client12.native_handle(), TLS1_2_VERSION), 1);
  auto [a, b] = connected();
  auto gate = std::make_shared<HeldSocket::Gate>();
  Stream<HeldSocket> ours(HeldSocket(std::move(a), gate), server_);
  Peer peer(std::move(b), client12);
  run(ours.async_handshake(Ours::server, asio::use_awaitable),
      peer.async_handshake(Peer::client, asio::use_awaitable));

  gate->closed = true;
  std::array<char, 64> buffer;
  bool read_done = false;
  ours.async_read_some(asio::buffer(buffer), [&](error_code, std::size_t) { read_done = true; });
  ASSERT_EQ(SSL_renegotiate(peer.native_handle()), 1);
  asio::async_write(peer, asio::buffer(std::string_view("ping")), [](error_code, std::size_t) {});
  io_.restart();
  for (int i = 0; i < 1000 && !gate->held; ++i) io_.run_one_for(std::chrono::seconds(1));
  ASSERT_TRUE(gate->held) << "our read sent no refusal";

  // Fits in the socket buffers: the peer stops reading once refused.
  const std::string big = pattern(40000, 4);
  bool write_done = false;
  error_code written;
  std::size_t passed_at_completion = 0;
  asio::async_write(ours, asio::buffer(big), [&](error_code ec, std::size_t) {
    write_done = true;
    written = ec;
    passed_at_completion = gate->passed;
  });
  while (io_.poll() > 0) {
  }
  EXPECT_FALSE(write_done) << "the write completed while the socket took nothing";

  gate->Open();
  io_.restart();
  io_.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(read_done);
  ASSERT_TRUE(write_done);
  if (!written) {
    EXPECT_GE(passed_at_completion, big.size());
  }
}

// Errors that other code on this thread left on OpenSSL's queue, before an
// operation starts or while it waits for the peer, fail none of ours.
TEST_F(TlsStreamTest, IgnoresErrorsLeftOnTheQueueByOthers) {
  auto [a, b] = connected();
  ours_ = std::make_unique<Ours>(std::move(a), client_);
  peer_ = std::make_unique<Peer>(std::move(b), server_);
  std::string first, second;
  error_code shutdown;
  auto ours = [&]() -> awaitable<void> {
    dirtyErrorQueue();
    co_await ours_->async_handshake(Ours::client, asio::use_awaitable);
    dirtyErrorQueue();
    co_await asio::async_write(*ours_, asio::buffer(std::string_view("ask")), asio::use_awaitable);
    dirtyErrorQueue();
    std::array<char, 1> byte;
    // Waits for the peer, who dirties the queue before its answer arrives.
    co_await ours_->async_read_some(asio::buffer(byte), asio::use_awaitable);
    first.assign(byte.data(), 1);
    dirtyErrorQueue();
    // Served from the record already decrypted.
    co_await ours_->async_read_some(asio::buffer(byte), asio::use_awaitable);
    second.assign(byte.data(), 1);
    dirtyErrorQueue();
    std::tie(shutdown) = co_await ours_->async_shutdown(kTuple);
  };
  auto peer = [&]() -> awaitable<void> {
    co_await peer_->async_handshake(Peer::server, asio::use_awaitable);
    std::string ask(3, '\0');
    co_await asio::async_read(*peer_, asio::buffer(ask), asio::use_awaitable);
    co_await asio::async_write(*peer_, asio::buffer(std::string_view("ok")), asio::use_awaitable);
    dirtyErrorQueue();
  };
  run(ours(), peer());
  EXPECT_EQ(first + second, "ok");
  EXPECT_FALSE(shutdown) << shutdown.message();
  ERR_clear_error();
}

}  // namespace
}  // namespace sealpost::ostrel::tls
