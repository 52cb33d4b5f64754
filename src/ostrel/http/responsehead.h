#pragma once
// The one renderer of response heads: every answer the engine writes (the
// listener's, those inside intercepted TLS tunnels, those of plain-HTTP
// interception and of a rejected CONNECT) gets its status line and fields
// here, in the form its options ask for.
//
//   ResponseHeadForm form{.reason = StandardReason(status), .chunked = true};
//   AppendResponseHead(out, status, response.header, form);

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

// The standard text of a status code, "<unknown-status>" for one without.
std::string_view StandardReason(int status);

// The status text of a response without a leading copy of the code: "200 OK"
// gives "OK". The code alone is how the client transport keeps an empty
// reason, so it gives "" rather than repeating the code as the reason.
std::string_view StatusText(const Response& response);

}  // namespace sealpost::ostrel
