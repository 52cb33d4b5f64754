#include "jwt/noncestorage/redis/resp.h"

#include <new>

#include <fmt/format.h>

namespace sealpost::jwt::noncestorage::redis {

void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size());
  for (std::string_view arg : args) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", arg.size());
    out += arg;
    out += "\r\n";
  }
}

std::string_view ReplyText(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
    case REDIS_REPLY_STRING:
      return {reply.str, reply.len};
    default:
      return {};
  }
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

void ReplyReader::Feed(std::string_view bytes) {
  // Fails only when memory runs out, which the next reply then reports.
  redisReaderFeed(reader_, bytes.data(), bytes.size());
}

Result<ReplyPtr> ReplyReader::Next() {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    return Failf("protocol error: {}", reader_->errstr);
  }
  return ReplyPtr(static_cast<redisReply*>(reply));
}

}  // namespace sealpost::jwt::noncestorage::redis
