// The stream side of a client: resolution, the receiver, relaying and the end of a stream.
#include "harness.h"

namespace {

const std::string kStreamHead = "HTTP/1.1 200 OK\r\n\r\n";

class StreamTest : public ServingModuleTest {
 protected:
  // Sends a bare request line and blank line with no headers.
  std::shared_ptr<fakes::FakeConn> Stream(const std::string& target) {
    return Request("GET " + target + " HTTP/1.1\r\n\r\n");
  }
  // stoull stops at the comma after the number. A reply without the key reads as 0.
  uint64_t Total() {
    auto conn = Get("/status");
    const std::string key = "\"bytesTotal\":";
    const std::string::size_type at = conn->written.find(key);
    return at == std::string::npos ? 0 : std::stoull(conn->written.substr(at + key.size()));
  }
};

// The head is written before resolution. So a resolution that completes with an error, or fails to
// start, closes after the head without any UDP call.
TEST_F(StreamTest, FailedResolutionClosesAfterTheHead) {
  resolver.resolveResult = PP_ERROR_NAME_NOT_RESOLVED;
  auto conn = Stream("/udp/nowhere.invalid:5000");
  EXPECT_EQ(kStreamHead, conn->written);
  EXPECT_EQ(1, conn->closeCount);
  EXPECT_TRUE(udp.calls.empty());

  resolver.resolveReturn = PP_ERROR_FAILED;  // the resolution does not even start
  auto other = Stream("/udp/239.1.1.1:5000");
  EXPECT_EQ(kStreamHead, other->written);
  EXPECT_EQ(1, other->closeCount);
  EXPECT_TRUE(udp.calls.empty());
}

// With the resolver interface withdrawn, nothing ends the request. The head stays written and the
// connection open with no resolution made.
TEST_F(StreamTest, WithoutResolverTheConnectionStaysOpenWithTheHead) {
  browser().WithdrawInterface(PPB_HOSTRESOLVER_INTERFACE_1_0);
  auto conn = Stream("/udp/239.1.1.1:5000");
  EXPECT_EQ(kStreamHead, conn->written);
  EXPECT_EQ(0, conn->closeCount);
  EXPECT_TRUE(resolver.hosts.empty());
}

TEST_F(StreamTest, FailedJoinLeavesTheHeadAndAnOpenConnection) {
  // The join step is left pending and then completes with an error. No receive is posted, and the
  // client is left open.
  udp.script["join"] = {PP_OK_COMPLETIONPENDING, PP_ERROR_FAILED};
  auto conn = Stream("/udp/239.1.1.1:5000");
  EXPECT_EQ(kStreamHead, conn->written);
  EXPECT_EQ(0, conn->closeCount);
  EXPECT_FALSE(udp.recvPending);
}

// The head write fails, yet resolution and reception still start. Only the 0-byte completion of
// the relayed write closes the connection and the group socket.
TEST_F(StreamTest, FailedHeadWriteStillStartsTheStream) {
  auto conn = tcp.Connect();
  Settle();
  conn->writeResults = {PP_ERROR_CONNECTION_RESET, 0};
  tcp.FeedBytes(*conn, "GET /udp/239.1.1.1:5000 HTTP/1.1\r\n\r\n");
  Settle();
  EXPECT_EQ(1u, resolver.hosts.size());
  ASSERT_TRUE(udp.recvPending);
  EXPECT_EQ(0, conn->closeCount);
  // The first relayed write that completes with 0 ends it.
  ASSERT_TRUE(udp.Deliver("abc"));
  Settle();
  EXPECT_EQ(1, conn->closeCount);
  EXPECT_EQ(1, udp.closeCount);
}

// Bytes are counted when their write starts. The 100 bytes count although the write fails, so the
// total is 100, then 100 + 50 + 7 = 157. The empty datagram adds nothing.
TEST_F(StreamTest, BlocksAreCountedWhenTheirWritesStartAndAGonePlayerEndsItsStream) {
  auto gone = Stream("/udp/239.1.1.1:5000");
  ASSERT_TRUE(udp.recvPending);
  gone->writeResults = {-2};  // the player has left: its next write fails
  ASSERT_TRUE(udp.Deliver(std::string(100, 'a')));
  Settle();
  EXPECT_EQ(1, gone->closeCount);
  EXPECT_EQ(1, udp.closeCount);
  EXPECT_EQ(100u, Total());  // counted although its write failed

  auto stays = Stream("/udp/239.1.1.1:5000");
  ASSERT_TRUE(udp.recvPending);
  ASSERT_TRUE(udp.Deliver(std::string(50, 'b')));
  Settle();
  ASSERT_TRUE(udp.Deliver(""));  // an empty datagram is dropped, not counted
  Settle();
  ASSERT_TRUE(udp.Deliver(std::string(7, 'c')));
  Settle();
  EXPECT_EQ(kStreamHead + std::string(50, 'b') + std::string(7, 'c'), stays->written);
  EXPECT_EQ(0, stays->closeCount);
  EXPECT_EQ(157u, Total());
}

// Only 3 of "abcdef" are written, and the stream goes on. There are three writes in all: the head
// and one per datagram, so the unwritten "def" is not sent again.
TEST_F(StreamTest, ShortRelayedWriteGoesOn) {
  auto conn = Stream("/udp/239.1.1.1:5000");
  conn->writeResults = {3};
  ASSERT_TRUE(udp.Deliver("abcdef"));
  Settle();
  ASSERT_TRUE(udp.Deliver("ghi"));
  Settle();
  EXPECT_EQ(0, conn->closeCount);
  EXPECT_EQ(3u, conn->writes.size());
}

}  // namespace
