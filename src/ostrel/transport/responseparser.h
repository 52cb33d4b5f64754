#pragma once
// Reads the transport's responses. A head that is plainly simple (a final
// status, ordinary fields, the body told by its length) is read here
// directly, more cheaply than Beast's parser reads it, and its body is then
// copied out by its length; every other head goes through Beast's parser,
// which stays the judge of anything unusual or hostile. The simple reading
// accepts only heads Beast accepts, and gives exactly what Beast gives (a
// differential test holds it to that). It reads a common head in about
// 0.4 us where Beast's parser takes 0.5 (bench/heads): some 0.1 us, under
// 0.5 % of the ~32 us of CPU a proxied request costs (bench/engine).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "ostrel/http/message.h"
#include "ostrel/http/parserbody.h"

namespace sealpost::ostrel::transport {

// The head straight into the engine's own fields (the parser keeps no copy
// of its own), the body into the window its reader gives it.
class ResponseParser final : private BodyWindowParser<false> {
 public:
  using BeastParser = BodyWindowParser<false>;

  int status_code = 0;
  int version = 11;
  std::string status;  // "200 OK"
  Header header;       // all fields but Transfer-Encoding, in order
  std::optional<std::string> content_length_text;  // the first Content-Length as sent

  // Beast's parser, to configure and to read a head that ReadSimpleHead
  // declined; its callbacks fill the fields above.
  BeastParser& beast_parser() { return *this; }

  // Reads a whole, plainly simple head at the start of buffer and consumes
  // it. False, with nothing consumed or set, for any other head: Beast's
  // parser then reads it from the same bytes.
  bool ReadSimpleHead(boost::beast::flat_buffer& buffer, bool head_request);

  // Whether Beast's parser has been given any byte (its heads only).
  bool got_some() const { return BeastParser::got_some(); }
  bool keep_alive() const { return simple_ ? simple_keep_alive_ : BeastParser::keep_alive(); }
  bool need_eof() const { return !simple_ && BeastParser::need_eof(); }
  bool chunked() const { return !simple_ && BeastParser::chunked(); }
  boost::optional<std::uint64_t> content_length() const {
    return simple_ ? simple_length_ : BeastParser::content_length();
  }
  bool is_done() const { return simple_ ? remaining_ == 0 : BeastParser::is_done(); }

  // The body, as with Beast's parser: Output sets the window, put copies
  // body bytes into it (need_buffer once it is full), put_eof tells whether
  // the end of the stream ends the body or cuts it short.
  void eager(bool v) { BeastParser::eager(v); }
  void Output(char* data, std::size_t size);
  std::size_t Room() const { return simple_ ? room_ : BeastParser::Room(); }
  std::size_t put(boost::asio::const_buffer data, boost::system::error_code& ec);
  void put_eof(boost::system::error_code& ec);

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int http_version,
                        boost::system::error_code&) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code&) override {}

  // Set once ReadSimpleHead read the head: Beast's parser then never sees
  // this message.
  bool simple_ = false;
  bool simple_keep_alive_ = false;
  boost::optional<std::uint64_t> simple_length_;
  std::uint64_t remaining_ = 0;  // body bytes still to come
  char* window_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace sealpost::ostrel::transport
