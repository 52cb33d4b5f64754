#include "ostrel/http.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "ostrel/body.h"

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

void Header::Add(std::string name, std::string value) {
  // Messages carry a handful of fields: room for several at once instead of
  // a regrowth at every one of the first few.
  constexpr std::size_t kFirstRoom = 8;
  if (fields_.capacity() == 0) fields_.reserve(kFirstRoom);
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.name, name); });
}

void Header::Del(std::initializer_list<std::string_view> names) {
  std::erase_if(fields_, [&](const Field& f) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return SameName(f.name, name); });
  });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& f : fields_) {
    if (SameName(f.name, name)) values.push_back(f.value);
  }
  return values;
}

const std::string* Header::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.name, name)) return &f.value;
  }
  return nullptr;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.name, name); });
}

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
