#pragma once
// RequestParser: reads a request head straight into the Request that
// handlers see (no field map of the parser's own to copy from), and Finish
// applies the rules every entry shares: one Host field at most, a Host on
// HTTP/1.1, a target that is a URL (or a CONNECT authority), the host taken
// from an absolute-form target before the Host field. The listener and both
// interception loops build their requests here, so a head one of them
// refuses is refused by all.
//
//   auto request = std::make_shared<Request>();
//   RequestParser parser(*request);
//   co_await ReadHeader(stream, buffer, parser);
//   if (auto made = parser.Finish(); !made) { /* answer 400 */ }

#include <cstddef>
#include <cstdint>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include "error/error.h"
#include "ostrel/http/message.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"

namespace sealpost::ostrel {

class RequestParser final : public BodyWindowParser<true> {
 public:
  // long_fields: the fields too long for the parser (ReadHeader fills them
  // before the head is parsed); they are put back in their places. Needed
  // only until the head is parsed.
  explicit RequestParser(Request& request, const LongFields* long_fields = nullptr);

  // The first Expect field asks for "100 Continue".
  bool ExpectsContinue() const { return expect_continue_; }

  // Completes the request once the head is parsed: the head rules above,
  // the URL from the target, framing. An error names the rule broken.
  Status Finish();

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code&) override;

  // Adds the long fields that stood before the field at place.
  void addLongFieldsBefore(std::size_t place);

  Request& request_;
  const LongFields* long_fields_;
  std::size_t next_long_ = 0;
  std::size_t fields_seen_ = 0;
  int hosts_ = 0;
  bool head_done_ = false;
  bool saw_expect_ = false;
  bool expect_continue_ = false;
};

}  // namespace sealpost::ostrel
