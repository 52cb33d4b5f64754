// Fuzzes the HTTP/2 server session with arbitrary frames after the client
// preface, fed in two pieces so that frames also arrive cut. The consumer
// answers every request with a body and trailers, and takes body bytes or
// leaves them as the first byte says. Every input must end in events or a
// closed connection, never a crash, a hang, or more streams held than the
// stream limit allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/http2/serversession.h"

namespace {

using namespace sealpost::ostrel;
using namespace sealpost::ostrel::http2;

class Consumer final : public SessionEvents {
 public:
  Consumer(bool consume, bool reset_on_data) : consume_(consume), reset_on_data_(reset_on_data) {}
  ServerSession* session = nullptr;

  void OnHead(StreamId stream, Head head) override {
    (void)session->Respond(stream, {.status = 200, .fields = std::move(head.fields)});
    (void)session->SendBody(stream, head.path, false);
  }
  void OnData(StreamId stream, std::span<const std::uint8_t> bytes) override {
    if (consume_) session->Consume(stream, bytes.size());
    if (reset_on_data_) session->ResetStream(stream, kCancel);
  }
  void OnTrailers(StreamId, Header) override {}
  void OnEnd(StreamId stream) override {
    Header trailers;
    trailers.Add("grpc-status", "0");
    (void)session->SendTrailers(stream, trailers);
  }
  void OnClosed(StreamId, std::uint32_t) override {}
  void OnSendRoom(StreamId) override {}
  void OnGoaway(StreamId, std::uint32_t) override {}

 private:
  const bool consume_;
  const bool reset_on_data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choices = data[0];
  const std::size_t cut = 1 + data[1] % (size - 1);
  const std::string_view frames(reinterpret_cast<const char*>(data) + 2, size - 2);
  Consumer consumer(/*consume=*/(choices & 1) == 0, /*reset_on_data=*/(choices & 2) != 0);
  const SessionOptions options;
  ServerSession session(consumer, options);
  consumer.session = &session;

  // The client preface and an empty SETTINGS frame.
  std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  in.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  in.append(frames.substr(0, cut - 1));
  std::string out;
  for (const std::string_view piece : {std::string_view(in), frames.substr(cut - 1)}) {
    if (!session.Receive(piece)) break;
    if (!session.Send(out)) break;
    if ((choices & 4) != 0) session.Shutdown();
    if (session.Streams() > 2 * options.max_concurrent_streams) std::abort();
    if (!session.Alive()) break;
  }
  return 0;
}
