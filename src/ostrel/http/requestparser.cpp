#include "ostrel/http/requestparser.h"

#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>


namespace sealpost::ostrel {

namespace http = boost::beast::http;

namespace {

// Into the string's own room: no string of its own to move in.
void assign(std::string& to, boost::beast::string_view view) { to.assign(view.data(), view.size()); }

}  // namespace

RequestParser::RequestParser(Request& request, const LongFields* long_fields)
    : request_(request), long_fields_(long_fields) {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                                    int version, boost::system::error_code&) {
  assign(request_.method, method);
  assign(request_.request_uri, target);
  request_.proto_major = version / 10;
  request_.proto_minor = version % 10;
}

void RequestParser::addLongFieldsBefore(std::size_t place) {
  if (long_fields_ == nullptr) return;
  for (; next_long_ < long_fields_->size() && (*long_fields_)[next_long_].position <= place; ++next_long_) {
    const LongField& field = (*long_fields_)[next_long_];
    request_.header.Add(field.name, field.value);
  }
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::system::error_code&) {
  // Trailer fields of a chunked body come after the handlers saw the request.
  if (head_done_) return;
  addLongFieldsBefore(fields_seen_++);
  if (name == http::field::host) {
    if (hosts_++ == 0) assign(request_.host, value);
    return;
  }
  if (name == http::field::transfer_encoding) return;
  if (name == http::field::expect && !saw_expect_) {
    saw_expect_ = true;
    expect_continue_ = boost::beast::iequals(value, "100-continue");
  }
  request_.header.Add(std::string(name_string.data(), name_string.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(boost::system::error_code&) {
  addLongFieldsBefore(fields_seen_);
  head_done_ = true;
  long_fields_ = nullptr;
  if (chunked()) {
    request_.content_length = -1;
    request_.transfer_encoding = {"chunked"};
  } else {
    request_.content_length = static_cast<std::int64_t>(content_length().value_or(0));
  }
}

Status RequestParser::Finish() {
  Request& request = request_;
  if (request.request_uri.empty()) return Failf("empty request target");
  if (request.method == "CONNECT" && request.request_uri.front() != '/') {
    request.url.host = request.request_uri;
  } else if (auto parsed = url::Url::ParseInto(request.request_uri, request.url); !parsed) {
    return parsed;
  }
  // Two Host fields leave the peers behind the proxy to pick one each.
  if (hosts_ > 1) return Failf("too many Host headers");
  if (hosts_ == 0 && request.proto_minor >= 1) return Failf("missing required Host header");
  // An absolute-form target names the host; its Host field does not.
  if (!request.url.host.empty()) request.host = request.url.host;
  return {};
}

}  // namespace sealpost::ostrel
