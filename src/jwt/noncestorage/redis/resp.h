#pragma once
// The Redis protocol's bytes: commands written as arrays of bulk strings,
// replies read by hiredis's reader (no I/O of its own here).
//
//   std::string out;
//   AppendCommand(out, {"SET", key, "1", "NX", "PXAT", "1700000000000"});
//   ReplyReader reader;
//   reader.Feed(bytes);
//   auto reply = reader.Next();   // Result<ReplyPtr>; null until a reply is whole

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <hiredis/hiredis.h>

#include "error/error.h"

namespace sealpost::jwt::noncestorage::redis {

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Appends one command to out.
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args);

// The text of a status, error or string reply ("" for other kinds).
std::string_view ReplyText(const redisReply& reply);

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  void Feed(std::string_view bytes);
  // The next whole reply, or null when more bytes are needed; an error when
  // the bytes are not the protocol (the reader is of no use afterwards).
  Result<ReplyPtr> Next();

 private:
  redisReader* reader_;
};

}  // namespace sealpost::jwt::noncestorage::redis
