#include "jwt/noncestorage/redis/resp.h"

#include <gtest/gtest.h>

namespace sealpost::jwt::noncestorage::redis {
namespace {

TEST(Resp, CommandsAreArraysOfBulkStrings) {
  std::string out;
  AppendCommand(out, {"SET", "k\r\n1", "", "PXAT"});
  AppendCommand(out, {"PING"});
  EXPECT_EQ(out, "*4\r\n$3\r\nSET\r\n$4\r\nk\r\n1\r\n$0\r\n\r\n$4\r\nPXAT\r\n*1\r\n$4\r\nPING\r\n");
}

TEST(Resp, RepliesAreReadWholeWhateverTheirPieces) {
  const std::string bytes = "+OK\r\n$-1\r\n-MOVED 1 127.0.0.1:7000\r\n:2\r\n*2\r\n$1\r\na\r\n:5\r\n";
  // Fed in pieces of every size from one byte to all of it.
  for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
    SCOPED_TRACE(piece);
    ReplyReader reader;
    std::vector<ReplyPtr> replies;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      reader.Feed(std::string_view(bytes).substr(at, piece));
      for (;;) {
        auto reply = reader.Next();
        ASSERT_TRUE(reply) << reply.error().message();
        if (!*reply) break;
        replies.push_back(std::move(*reply));
      }
    }
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0]->type, REDIS_REPLY_STATUS);
    EXPECT_EQ(ReplyText(*replies[0]), "OK");
    EXPECT_EQ(replies[1]->type, REDIS_REPLY_NIL);
    EXPECT_EQ(replies[2]->type, REDIS_REPLY_ERROR);
    EXPECT_EQ(ReplyText(*replies[2]), "MOVED 1 127.0.0.1:7000");
    EXPECT_EQ(replies[3]->integer, 2);
    ASSERT_EQ(replies[4]->elements, 2u);
    EXPECT_EQ(ReplyText(*replies[4]->element[0]), "a");
  }
}

TEST(Resp, BytesThatAreNotTheProtocolFail) {
  ReplyReader reader;
  reader.Feed("HTTP/1.1 400 Bad Request\r\n");
  auto reply = reader.Next();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("protocol error"), std::string::npos);
}

}  // namespace
}  // namespace sealpost::jwt::noncestorage::redis
