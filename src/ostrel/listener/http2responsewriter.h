#pragma once
// The listener's HTTP/2 ResponseWriter (internal to the listener): the
// answer of one stream as a response head, DATA and trailers queued on the
// connection's session. A writer waits while the client has not taken what
// is queued, so a slow reader slows the upstream it is fed from.

#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "ostrel/http/message.h"
#include "ostrel/http2/serversession.h"
#include "ostrel/transport/http2stream.h"
#include "ostrel/pipeline/responsewriter.h"

namespace sealpost::ostrel::listener {

using transport::Http2Stream;

class Http2ResponseWriter final : public ResponseWriter {
 public:
  Http2ResponseWriter(http2::ServerSession& session, Http2Stream& stream, const Request& request)
      : session_(session), stream_(stream), head_request_(request.method == "HEAD") {}

  Header& header() override { return header_; }
  void WriteHeader(int status_code) override;
  boost::asio::awaitable<Status> Write(std::span<const char> data) override;
  boost::asio::awaitable<Status> Flush() override;
  void AddTrailers(const Header& trailers) override;
  void Abandon() override { abandoned_ = true; }
  Result<ClientConnPtr> Hijack() override;
  // HTTP/2 has no upgrades (its requests cannot carry Upgrade): refused.
  boost::asio::awaitable<Status> SwitchProtocols(ByteStreamPtr upstream, std::chrono::nanoseconds idle,
                                                 std::shared_ptr<UpgradeCounts> counts) override;

  // Completes the answer after the handler returned.
  void Finish();

 private:
  // Submits the response head; end: nothing follows it.
  Status SendHead(bool end);
  bool BodyAllowed() const;

  http2::ServerSession& session_;
  Http2Stream& stream_;
  const bool head_request_;
  Header header_;
  int status_ = 0;
  bool head_sent_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  std::optional<Header> trailers_;
};

}  // namespace sealpost::ostrel::listener
