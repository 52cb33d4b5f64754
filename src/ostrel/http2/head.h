#pragma once
// One HTTP/2 header block as the sessions take and give it: the pseudo-header
// fields of a request or a response, the regular fields, and whether the
// message ends with it. translate.h turns it into the engine's Request and
// Response and back.

#include <cstdint>
#include <string>

#include "ostrel/http/header.h"

namespace sealpost::ostrel::http2 {

struct Head {
  // A request's pseudo-header fields; empty when absent (a CONNECT has
  // neither :scheme nor :path). Each member has its default written out,
  // so that a designated initializer may leave it out.
  std::string method{};
  std::string scheme{};
  std::string authority{};
  std::string path{};
  int status = 0;   // a response's :status
  Header fields{};  // the regular fields; sent with their names in lower case
  bool end_stream = false;  // no body and no trailers follow
};

}  // namespace sealpost::ostrel::http2
