#pragma once
// A blocking client over the transport for code outside the engine's
// coroutines (the key registry client, tools): requests run on a context
// and thread of the client's own, and the caller waits for the whole answer.
//
//   auto client = transport::SyncClient::Create(transport::DefaultOptions());
//   auto reply = (*client)->Do(request);   // Result<SyncReply>, body read whole

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/http/message.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel::transport {

// Reads body to its end and closes it. A body longer than max_body fails
// with too_long as its error text; a body that is none reads as "".
boost::asio::awaitable<Result<std::string>> ReadBody(BodyPtr body, std::size_t max_body, std::string too_long);

struct SyncReply {
  ResponsePtr response;  // status and headers; its body has been read and closed
  std::string body;
};

class SyncClient {
 public:
  // A client with a transport of these options (fails like NewTransport).
  static Result<std::unique_ptr<SyncClient>> Create(Options options);
  ~SyncClient();

  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // Sends the request and reads the answer whole; an answer body longer than
  // max_body fails the call. Safe to call from several threads at once.
  Result<SyncReply> Do(RequestPtr request, std::size_t max_body = 16 << 20);

  // The transport underneath (its pool belongs to this client's context).
  const TransportPtr& transport() const;

 private:
  struct State;
  explicit SyncClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sealpost::ostrel::transport
