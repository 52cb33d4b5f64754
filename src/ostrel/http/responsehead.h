#pragma once
// The one renderer of response heads: every answer the engine writes (the
// listener's, those inside intercepted TLS tunnels, those of plain-HTTP
// interception and of a rejected CONNECT) gets its status line and fields
// here, in the form its options ask for.
//
//   const ReasonPhrase reason(status);
//   ResponseHeadForm form{.reason = reason.view(), .chunked = true};
//   AppendResponseHead(out, status, response.header, form);

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/http/message.h"

namespace sealpost::ostrel {

struct ResponseHeadForm {
  int major = 1;  // the status line's version
  int minor = 1;
  std::string_view reason{};  // the text after the code (may be empty)
  // Fields sorted by name (bytes compared, fields of one name in their
  // order), the added fields in their sorted places; otherwise the fields in
  // their order and the added ones after them.
  bool sorted = false;
  bool drop_length = false;      // leaves the fields' Content-Length out
  bool drop_connection = false;  // leaves the fields' Connection out
  // Fields the writer adds: its own framing, connection and date. Each
  // member has its default written out, so that a designated initializer
  // may leave it out.
  std::optional<std::int64_t> content_length{};
  bool chunked = false;           // "Transfer-Encoding: chunked"
  std::string_view connection{};  // none when empty
  std::string_view date{};        // none when empty
};

// Appends the status line, the fields and the empty line. Transfer-Encoding
// fields are always left out (the writer frames the body itself); a name that
// is no token is dropped and line ends in values become spaces, so no handler
// or upstream can smuggle a field or an answer. scratch: room for the sorted
// form's field order that the caller keeps between heads.
void AppendResponseHead(std::string& out, int status, const Header& header, const ResponseHeadForm& form,
                        std::vector<const Header::Field*>* scratch = nullptr);

// The reason phrase the engine writes for a status code: its standard text,
// "status code N" for a code without one. Not copyable: the text may be
// held inside it.
//
//   const ReasonPhrase reason(status);
//   AppendResponseHead(out, status, header, {.reason = reason.view()});
class ReasonPhrase {
 public:
  explicit ReasonPhrase(int status);
  ReasonPhrase(const ReasonPhrase&) = delete;
  ReasonPhrase& operator=(const ReasonPhrase&) = delete;
  std::string_view view() const { return text_; }

 private:
  std::array<char, 24> own_{};
  std::string_view text_;
};

// The status text of a response without a leading copy of the code: "200 OK"
// gives "OK". The code alone is how the client transport keeps an empty
// reason, so it gives "" rather than repeating the code as the reason.
std::string_view StatusText(const Response& response);

}  // namespace sealpost::ostrel
