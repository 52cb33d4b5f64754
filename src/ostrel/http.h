#pragma once
// The engine's HTTP messages as handlers see them: requests and responses
// with ordered, case-insensitive header maps and streamed bodies. Handlers
// (the signer, the verifier) use only this header; the wire machinery stays
// inside the engine.

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/url.h"

namespace sealpost::ostrel {

// Header fields in arrival order; names compare without regard to case and
// are kept as first written. Several values of one name keep their order.
class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a value, keeping earlier values of the same name.
  void Add(std::string name, std::string value);
  // Replaces every value of the name by this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // Removes the fields of every one of these names, in one pass.
  void Del(std::initializer_list<std::string_view> names);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The first value, or none; valid until the header changes. Unlike Get, copies nothing.
  const std::string* Find(std::string_view name) const;
  // Calls fn(value) for every value of the name in order, copying nothing.
  template <typename Fn>
  void ForEachValue(std::string_view name, Fn&& fn) const {
    for (const auto& f : fields_) {
      if (SameName(f.name, name)) fn(std::string_view(f.value));
    }
  }

  const std::vector<Field>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }
  bool Empty() const { return fields_.empty(); }
  // Room for this many fields in all, for a header built from a known count.
  void Reserve(std::size_t fields) { fields_.reserve(fields); }

  // Whether two field names are the same name.
  static bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  }

 private:
  std::vector<Field> fields_;
};

// A body stream, read once and closed by whoever consumes it. Its concrete
// kinds (a body arriving from a peer, a body held in memory) live in the engine.
class Body;
using BodyPtr = std::shared_ptr<Body>;

// A body served from memory whose close does nothing.
BodyPtr NewStringBody(std::string text);

struct Request {
  std::string method = "GET";
  url::Url url;
  std::string request_uri;  // the request-target as received; cleared before forwarding
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;         // the Host value (or the authority of a CONNECT)
  std::string remote_addr;  // the peer's address, host:port
  std::int64_t content_length = 0;  // -1 when unknown
  std::vector<std::string> transfer_encoding;
  BodyPtr body;  // none for a request without a body
};
using RequestPtr = std::shared_ptr<Request>;

struct Response {
  int status_code = 200;
  std::string status;  // "200 OK"; may be empty for responses built by handlers
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::int64_t content_length = -1;  // -1 when unknown
  std::vector<std::string> transfer_encoding;
  BodyPtr body;
  RequestPtr request;  // the request this answers
};
using ResponsePtr = std::shared_ptr<Response>;

// A canned response to request: the status, one Content-Type header and the
// body text served from memory.
ResponsePtr NewResponse(const RequestPtr& request, std::string content_type, int status,
                        std::string body);

}  // namespace sealpost::ostrel
