#include "ostrel/http/message.h"

#include <algorithm>
#include <cstring>

#include "ostrel/http/body.h"

namespace sealpost::ostrel {

namespace {

// A body served from memory; closing it does nothing.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - pos_);
    std::memcpy(buffer.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Status Close() override { return {}; }
  bool Buffered() const override { return true; }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace

BodyPtr NewStringBody(std::string text) { return std::make_shared<StringBody>(std::move(text)); }

ResponsePtr NewResponse(const RequestPtr& request, std::string content_type, int status, std::string body) {
  auto response = std::make_shared<Response>();
  response->request = request;
  if (request) response->transfer_encoding = request->transfer_encoding;
  response->header.Add("Content-Type", std::move(content_type));
  response->status_code = status;
  response->proto_major = 0;
  response->proto_minor = 0;
  response->content_length = static_cast<std::int64_t>(body.size());
  response->body = NewStringBody(std::move(body));
  return response;
}

}  // namespace sealpost::ostrel
