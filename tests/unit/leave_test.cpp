// A streaming player that leaves is noticed through the read that stays pending
// on its connection, whether or not its stream carries data: its receiver is
// deleted, its connection closed and the client freed. Bytes it sends after its
// request are dropped and never disturb the stream.
#include "harness.h"

namespace {

const std::string kStreamHead = "HTTP/1.1 200 OK\r\n\r\n";
const std::string kStreamRequest = "GET /udp/239.1.1.1:5000 HTTP/1.1\r\nHost: relay\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 OK\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

class LeaveTest : public ServingModuleTest {
 protected:
  void SetUp() override {
    ServingModuleTest::SetUp();
    baseline = browser().LiveResourceCount();
  }

  std::shared_ptr<fakes::FakeConn> Stream(const std::string& target = "/udp/239.1.1.1:5000") {
    return Request("GET " + target + " HTTP/1.1\r\nHost: relay\r\n\r\n");
  }

  // The player's end of stream (0) or a connection error.
  void Leave(fakes::FakeConn& conn, int32_t result = 0) {
    tcp.FeedResult(conn, result);
    Settle();
  }

  // Everything the client held is released once it has been freed: its handle
  // on the connection, its resolver, its address and its receiver's socket.
  void ExpectEverythingReleased() { EXPECT_EQ(baseline, browser().LiveResourceCount()); }

  size_t baseline = 0;
};

// Whatever state its stream is in, a player's end of stream or a connection
// error ends the stream at once, and everything the client held is released.
// Streams whose set-up failed keep the head and an open connection without
// data until then.
TEST_F(LeaveTest, PlayerLeavingEndsTheStreamInEveryState) {
  struct Case {
    std::string name;
    std::string step;  // the failing set-up step of the receiver, if any
    bool withoutResolver;
    bool holdResolution;
    int32_t leave;
    bool receiving;  // the receiver is waiting for a datagram
  };
  const std::vector<Case> cases = {
      {"silent stream", "", false, false, 0, true},
      {"silent stream, reset", "", false, false, PP_ERROR_CONNECTION_RESET, true},
      {"silent stream, aborted", "", false, false, PP_ERROR_CONNECTION_ABORTED, true},
      {"join failed", "join", false, false, 0, false},
      {"bind failed", "bind", false, false, PP_ERROR_FAILED, false},
      {"no resolver", "", true, false, 0, false},
      {"resolving", "", false, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    udp = fakes::FakeUdp();
    if (!c.step.empty()) udp.script[c.step] = {PP_OK_COMPLETIONPENDING, PP_ERROR_FAILED};
    if (c.withoutResolver) browser().WithdrawInterface(PPB_HOSTRESOLVER_INTERFACE_1_0);
    resolver.hold = c.holdResolution;

    auto conn = Stream();
    EXPECT_EQ(kStreamHead, conn->written);
    EXPECT_EQ(0, conn->closeCount);
    EXPECT_EQ(c.receiving, udp.recvPending);
    EXPECT_TRUE(conn->readPending);  // the connection is watched

    Leave(*conn, c.leave);
    EXPECT_EQ(kStreamHead, conn->written);
    EXPECT_EQ(1, conn->closeCount);
    if (c.receiving) {
      EXPECT_EQ(1, udp.closeCount);  // the receiver went with it
    }
    if (c.holdResolution) {
      resolver.Finish(PP_OK);  // too late: no receiver is made
      Settle();
      EXPECT_TRUE(udp.calls.empty());
    }
    ExpectEverythingReleased();
    if (c.withoutResolver) UseFakeResolver();
  }
}

TEST_F(LeaveTest, BytesAfterTheRequestAreDroppedAndTheStreamGoesOn) {
  // A pipelined request and binary bytes right behind the head, in the same
  // read as its end, then more while the stream plays.
  std::string chatter = "GET /status HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 3000; ++i) chatter.push_back(static_cast<char>(i * 7));
  auto conn = Request(kStreamRequest + chatter);
  ASSERT_TRUE(udp.recvPending);
  ASSERT_TRUE(udp.Deliver(std::string(1316, 'a')));
  Settle();
  tcp.FeedBytes(*conn, std::string(100000, '\0') + "\r\n\r\n");
  Settle();
  ASSERT_TRUE(udp.Deliver(std::string(1316, 'b')));
  Settle();
  tcp.FeedBytes(*conn, "x");
  Settle();
  ASSERT_TRUE(udp.Deliver(std::string(7, 'c')));
  Settle();
  EXPECT_EQ(kStreamHead + std::string(1316, 'a') + std::string(1316, 'b') + std::string(7, 'c'), conn->written);
  EXPECT_EQ(0, conn->closeCount);
  EXPECT_TRUE(conn->reads.empty());  // everything it sent was read (and dropped)
  EXPECT_TRUE(conn->readPending);
  EXPECT_EQ(1u, resolver.hosts.size());  // no second request was served

  Leave(*conn);
  EXPECT_EQ(1, conn->closeCount);
  EXPECT_EQ(1, udp.closeCount);
  ExpectEverythingReleased();
}

// A player that half-closes (ends its side after its request, but would still
// read) is taken as gone: it will send nothing more, and HTTP players do not do
// this. The watch starts once the head's write has completed, so such a player
// still gets the head before the close.
TEST_F(LeaveTest, HalfClosingPlayerGetsTheHeadThenTheClose) {
  auto conn = tcp.Connect();
  Settle();
  conn->holdWrites = true;
  tcp.FeedBytes(*conn, kStreamRequest);
  tcp.FeedResult(*conn, 0);
  Settle();
  EXPECT_EQ(0, conn->closeCount);
  EXPECT_FALSE(conn->readPending);
  EXPECT_TRUE(resolver.hosts.empty());
  conn->holdWrites = false;
  tcp.ReleaseWrites(*conn);
  Settle();
  EXPECT_EQ(kStreamHead, conn->written);
  EXPECT_EQ(1, conn->closeCount);
  ExpectEverythingReleased();
}

// A read completion and write completions may both end a client, in either
// order: it disconnects once.
TEST_F(LeaveTest, ReadEndAndFailedWritesInEitherOrderDisconnectOnce) {
  // The player's end first, the failed writes after it.
  auto conn = Stream();
  conn->holdWrites = true;
  conn->writeResults = {PP_ERROR_CONNECTION_RESET, PP_ERROR_CONNECTION_RESET};
  ASSERT_TRUE(udp.Deliver("abc"));
  Settle();
  ASSERT_TRUE(udp.Deliver("def"));
  Settle();
  Leave(*conn, PP_ERROR_CONNECTION_RESET);
  EXPECT_EQ(1, conn->closeCount);
  EXPECT_EQ(1, udp.closeCount);
  tcp.ReleaseWrites(*conn);
  Settle();
  EXPECT_EQ(1, conn->closeCount);
  EXPECT_EQ(1, udp.closeCount);

  // A failed write first: closing aborts the pending read, whose completion
  // finds the client disconnected.
  auto other = Stream();
  other->writeResults = {0};
  ASSERT_TRUE(udp.Deliver("abc"));
  Settle();
  EXPECT_EQ(1, other->closeCount);
  EXPECT_FALSE(other->readPending);
  EXPECT_EQ(2, udp.closeCount);
  Leave(*other);
  EXPECT_EQ(1, other->closeCount);
  ExpectEverythingReleased();
}

TEST_F(LeaveTest, RestartWithWatchedStreamsClosesEachOnce) {
  auto a = Stream();
  auto b = Stream("/udp/239.1.1.2:5000");
  Send(instance, R"({"action":"getLoad","id":2,"params":{"port":8081}})");
  Settle();
  EXPECT_EQ(1, a->closeCount);
  EXPECT_EQ(1, b->closeCount);
  EXPECT_EQ(2, udp.closeCount);
  Leave(*a);
  EXPECT_EQ(1, a->closeCount);
}

TEST_F(LeaveTest, ReadErrorInTheRequestEndsTheStreamWithoutData) {
  // The reader closed the connection after a read error; the head's write
  // fails, and the watch's read on the closed connection ends the client
  // before any datagram (the stream would otherwise wait for one).
  auto conn = tcp.Connect();
  Settle();
  tcp.FeedBytes(*conn, "GET /udp/239.1.1.1:5000 HTTP/1.1\r\n");
  tcp.FeedResult(*conn, PP_ERROR_CONNECTION_RESET);
  Settle();
  EXPECT_EQ(1, conn->closeCount);
  ExpectEverythingReleased();
}

// Status and 404 replies keep their bytes and their close, and arm no read.
TEST_F(LeaveTest, StatusAndNotFoundAreUnchanged) {
  // Answers target, holding the reply's writes until the request has been
  // read; no read beyond the request's own is made, then or after the reply.
  auto answer = [this](const std::string& target) {
    auto conn = tcp.Connect();
    Settle();
    conn->holdWrites = true;
    tcp.FeedBytes(*conn, "GET " + target + " HTTP/1.1\r\n\r\n");
    Settle();
    EXPECT_FALSE(conn->readPending) << target;
    const int requestReads = conn->readCalls;
    conn->holdWrites = false;
    tcp.ReleaseWrites(*conn);
    Settle();
    EXPECT_EQ(requestReads, conn->readCalls) << target;
    EXPECT_EQ(1, conn->closeCount) << target;
    return conn;
  };
  EXPECT_EQ(kNotFound, answer("/nothing")->written);
  auto status = answer("/status");
  EXPECT_EQ(2u, status->writes.size());
  EXPECT_EQ(233u, status->written.size());
  ExpectEverythingReleased();
}

}  // namespace
