// One request per connection: routing, the status document, 404s and the life of a client.
#include <arpa/inet.h>

#include "dov2eror/http/HttpServer.h"
#include "harness.h"

namespace {

// The status reply when nothing has been relayed. It is 233 bytes: a 124-byte head and a 109-byte
// JSON body, sent as two writes. The body's Content-Length changes with the digit count of
// bytesTotal.
const std::string kStatusZero =
    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
    "Content-Length: 109\r\nConnection: Closed\r\n\r\n"
    "{\"bytesTotal\":0,\"errors\":-1,\"name\":\"Zentavo Local UDP proxy\",\"starts\":-1,\"success\":\"true\","
    "\"version\":\"1.000\"}\n";
// The 404 reply is 51 bytes: the status line of 17 bytes, the one header of 32 bytes and the blank
// line of 2 bytes. It has no Content-Length and no body.
const std::string kNotFound = "HTTP/1.1 404 OK\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const std::string kStreamHead = "HTTP/1.1 200 OK\r\n\r\n";

// Holding the resolver leaves each stream request waiting on its resolution after the head is
// written. Its connection therefore stays open and no receiver is made, which the Stream rows of
// the table rely on.
class RoutingTest : public ServingModuleTest {
 protected:
  void SetUp() override {
    ServingModuleTest::SetUp();
    resolver.hold = true;
  }
};

TEST_F(RoutingTest, StatusWhileNothingWasRelayed) {
  auto conn = Get("/status");
  EXPECT_EQ(kStatusZero, conn->written);
  // 233 is 124 bytes of head plus the 109-byte body.
  EXPECT_EQ(233u, conn->written.size());
  EXPECT_EQ(2u, conn->writes.size());
  EXPECT_EQ(1, conn->closeCount);
}

// Closed means the connection is shut without a byte written. This is distinct from a 404, which
// writes its head first.
enum class Outcome { Status, NotFound, Stream, Closed };

struct RouteCase {
  std::string method;
  std::string target;
  Outcome outcome;
  // host and port are checked only for Stream rows; for other outcomes they stay empty.
  std::string host;  // stream: the host resolved
  uint16_t port;     // stream: the port resolved
};

// The table pins down how routing parses. The method and the first path segment match in any case.
// Empty segments are skipped. On /status a query glued to the segment gives a 404, but on /udp it
// is cut off. A missing port resolves as 80, and an empty port as 0. Ports wrap to 16 bits: 70000
// becomes 70000 - 65536 = 4464, and -1 becomes 65535. A bare /udp resolves the host "udp".
TEST_F(RoutingTest, RoutingTable) {
  const std::vector<RouteCase> cases = {
      {"GET", "/", Outcome::NotFound, "", 0},
      {"GET", "//", Outcome::NotFound, "", 0},
      {"GET", "/status", Outcome::Status, "", 0},
      {"get", "/status", Outcome::Status, "", 0},
      {"Get", "/Status/x", Outcome::Status, "", 0},
      {"GET", "//status/", Outcome::Status, "", 0},
      {"GET", "/status/?x=1", Outcome::Status, "", 0},
      {"GET", "/%20status", Outcome::NotFound, "", 0},
      {"GET", "/status?x=1", Outcome::NotFound, "", 0},
      {"GET", "/udp/239.1.1.1:5000", Outcome::Stream, "239.1.1.1", 5000},
      {"GET", "/udp/239.1.1.1:5000/?prebuffering=2000", Outcome::Stream, "239.1.1.1", 5000},
      {"GET", "/udp/239.1.1.1:5000?prebuffering=2000", Outcome::Stream, "239.1.1.1", 5000},
      {"GET", "/udp/239.1.1.1?prebuffering=2000", Outcome::Stream, "239.1.1.1", 80},
      {"GET", "/udp/239.1.1.1:5000?x=a:b", Outcome::Stream, "239.1.1.1", 5000},
      {"GET", "/udp/?prebuffering=2000", Outcome::Stream, "", 80},
      {"GET", "/UDP//239.1.1.1", Outcome::Stream, "239.1.1.1", 80},
      {"GET", "/udp", Outcome::Stream, "udp", 80},
      {"GET", "/udp/239.1.1.1:70000", Outcome::Stream, "239.1.1.1", 4464},
      {"GET", "/udp/239.1.1.1:-1", Outcome::Stream, "239.1.1.1", 65535},
      {"GET", "/udp/239.1.1.1:", Outcome::Stream, "239.1.1.1", 0},
      {"GET", "/udp/Group.Example:1234/extra", Outcome::Stream, "Group.Example", 1234},
      {"GET", "/udp/", Outcome::NotFound, "", 0},
      {"GET", "/udp//", Outcome::NotFound, "", 0},
      {"GET", "/udp?prebuffering=500", Outcome::NotFound, "", 0},
      {"GET", "/other", Outcome::NotFound, "", 0},
      {"GET", "/other/x", Outcome::NotFound, "", 0},
      {"HEAD", "/status", Outcome::Closed, "", 0},
      {"POST", "/udp/239.1.1.1:5000", Outcome::Closed, "", 0},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Stream rows must add exactly one resolution and all other rows none, so the count is taken
    // per request.
    const size_t resolvesBefore = resolver.hosts.size();
    auto conn = Request(c.method + " " + c.target + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(conn);
    switch (c.outcome) {
      case Outcome::Status:
        EXPECT_EQ(kStatusZero, conn->written);
        EXPECT_EQ(1, conn->closeCount);
        break;
      case Outcome::NotFound:
        EXPECT_EQ(kNotFound, conn->written);
        EXPECT_EQ(51u, conn->written.size());
        EXPECT_EQ(1, conn->closeCount);
        break;
      case Outcome::Closed:
        EXPECT_EQ("", conn->written);
        EXPECT_EQ(1, conn->closeCount);
        break;
      case Outcome::Stream:
        EXPECT_EQ(kStreamHead, conn->written);
        EXPECT_EQ(0, conn->closeCount);
        ASSERT_EQ(resolvesBefore + 1, resolver.hosts.size());
        EXPECT_EQ(c.host, resolver.hosts.back());
        EXPECT_EQ(c.port, resolver.ports.back());
        // The resolution asks for no address family and no flags, so IPv4 and IPv6 hosts both
        // resolve.
        EXPECT_EQ(PP_NETADDRESS_FAMILY_UNSPECIFIED, resolver.hints.back().family);
        EXPECT_EQ(0, resolver.hints.back().flags);
        break;
    }
    if (c.outcome != Outcome::Stream) {
      EXPECT_EQ(resolvesBefore, resolver.hosts.size());
    }
  }
}

TEST_F(RoutingTest, NoRequestLineOrTooFewSpacesClosesWithoutAByte) {
  // Each head lacks a request line with two spaces. A missing version, an empty head or no line
  // end at all closes the connection without writing.
  for (const std::string head : {"GET /status\r\n\r\n", "\r\n\r\n", "garbage"}) {
    auto conn = Request(head);
    EXPECT_EQ("", conn->written) << head;
    EXPECT_EQ(1, conn->closeCount) << head;
  }
  auto silent = tcp.Connect();
  Settle();
  // A read that ends with 0 before any byte arrived also closes once without writing.
  tcp.FeedResult(*silent, 0);
  Settle();
  EXPECT_EQ("", silent->written);
  EXPECT_EQ(1, silent->closeCount);
}

// The cases show how the parameter is parsed. Its name matches in any case. Only the first
// occurrence counts. A leading + and digits are read, and trailing text is ignored. An empty,
// non-numeric or negative value means no pre-buffering.
TEST_F(RoutingTest, PreBufferingComesFromTheRequestAlone) {
  // Without pre-buffering each datagram goes out at once; with it, a small one is held.
  resolver.hold = false;
  struct Case {
    std::string query;
    bool held;
  };
  const std::vector<Case> cases = {{"", false},           {"?prebuffering=", false},  {"?prebuffering=abc", false},
                                   {"?prebuffering=-100", false}, {"?PREBUFFERING=500", true},
                                   {"?prebuffering=0&prebuffering=500", false}, {"?prebuffering=500&prebuffering=0", true},
                                   {"?prebuffering=+7x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case gets a fresh fake, so recvPending and the delivered datagram belong to this case's
    // stream alone.
    udp = fakes::FakeUdp();
    auto conn = Get("/udp/239.1.1.1:5000" + c.query);
    ASSERT_TRUE(udp.recvPending);
    ASSERT_TRUE(udp.Deliver(std::string(1316, 'x')));
    Settle();
    EXPECT_EQ(kStreamHead.size() + (c.held ? 0 : 1316), conn->written.size());
    // Stop this stream before the next case replaces the fake.
    conn->writeResults = {0};
    udp.Deliver(std::string(20000, 'y'));
    Settle();
    udp.Deliver(std::string(20000, 'y'));
    Settle();
  }
}

// The request line is routed even though the read then fails with no blank line. The status head,
// 124 bytes, is written. Its write fails, so the body never follows, and the connection closes
// once.
TEST_F(RoutingTest, ReadErrorAfterARequestLineAnswersIntoTheClosedConnection) {
  auto conn = tcp.Connect();
  Settle();
  conn->writeResults = {PP_ERROR_FAILED};
  tcp.FeedBytes(*conn, "GET /status HTTP/1\r\n");
  tcp.FeedResult(*conn, PP_ERROR_CONNECTION_RESET);
  Settle();
  ASSERT_EQ(1u, conn->writes.size());
  EXPECT_EQ(124u, conn->writes[0].size());
  EXPECT_EQ(1, conn->closeCount);
}

TEST_F(RoutingTest, FailedStatusHeadWritesNoDocument) {
  auto conn = tcp.Connect();
  Settle();
  // The head write fails, so the body write is skipped. The connection still closes exactly once.
  conn->writeResults = {PP_ERROR_CONNECTION_RESET};
  tcp.FeedBytes(*conn, "GET /status HTTP/1.1\r\n\r\n");
  Settle();
  EXPECT_EQ(1u, conn->writes.size());
  EXPECT_EQ(1, conn->closeCount);
}

TEST_F(RoutingTest, ShortStatusHeadStillWritesTheDocument) {
  auto conn = tcp.Connect();
  Settle();
  // A head write completing with 0 bytes is not treated as a failure. The body is still written
  // before the close.
  conn->writeResults = {0};
  tcp.FeedBytes(*conn, "GET /status HTTP/1.1\r\n\r\n");
  Settle();
  EXPECT_EQ(2u, conn->writes.size());
  EXPECT_EQ(1, conn->closeCount);
}

TEST_F(RoutingTest, FailedNotFoundHeadStillCloses) {
  auto conn = tcp.Connect();
  Settle();
  conn->writeResults = {PP_ERROR_FAILED};
  tcp.FeedBytes(*conn, "GET /nothing HTTP/1.1\r\n\r\n");
  Settle();
  EXPECT_EQ(1, conn->closeCount);
}

// Sending getLoad again restarts the server. Every open client, streaming or still waiting, is
// closed once. An already closed client is not closed again. The relayed total survives the
// restart.
TEST_F(RoutingTest, RestartDisconnectsEveryClientAndKeepsTheTotal) {
  resolver.hold = false;
  auto stream = Get("/udp/239.1.1.1:5000");
  ASSERT_TRUE(udp.Deliver(std::string(1000, 'a')));
  Settle();
  auto waiting = tcp.Connect();  // connected, nothing sent yet
  Settle();
  auto done = Get("/nothing");
  EXPECT_EQ(1, done->closeCount);

  Send(instance, R"({"action":"getLoad","id":2,"params":{"port":8081}})");
  Settle();
  EXPECT_EQ(1, stream->closeCount);
  EXPECT_EQ(1, waiting->closeCount);
  EXPECT_EQ(1, done->closeCount);  // not closed twice
  EXPECT_EQ(1, udp.closeCount);    // the stream's group socket

  auto status = Get("/status");
  EXPECT_NE(std::string::npos, status->written.find("\"bytesTotal\":1000,"));
}

// The resolution completes only after its client was dropped by the restart, so no UDP call may
// follow.
TEST_F(RoutingTest, ResolutionAfterARestartMakesNoReceiver) {
  auto conn = Get("/udp/239.1.1.1:5000");
  EXPECT_EQ(1u, resolver.hosts.size());
  Send(instance, R"({"action":"getLoad","id":2,"params":{"port":8081}})");
  Settle();
  EXPECT_EQ(1, conn->closeCount);
  resolver.Finish(PP_OK);
  Settle();
  EXPECT_TRUE(udp.calls.empty());
}

// Totals go past 32 bits and are printed in full. 4294967295 + 1 = 4294967296, and adding 0
// changes nothing.
TEST_F(RoutingTest, LargeTotalsAreWrittenInFull) {
  HttpServer* server = nullptr;
  // A server of its own, on the same fake socket interface.
  HttpServer own(InstanceObject(instance));
  server = &own;
  std::vector<int32_t> started;
  server->listen(9000, 0, pp::CompletionCallback([&](int32_t r) { started.push_back(r); }));
  Settle();
  // The listen callback reports 0 once the fake socket is listening.
  ASSERT_EQ(std::vector<int32_t>{0}, started);

  server->getAddBytes(4294967295u);
  server->getAddBytes(1);
  server->getAddBytes(0);
  auto conn = Get("/status");
  EXPECT_NE(std::string::npos, conn->written.find("\"bytesTotal\":4294967296,"));

  // The total becomes UINT64_MAX. Its 20 digits replace the single "0", so the body grows from 109
  // to 128 bytes and Content-Length follows.
  server->getAddBytes(UINT64_MAX - 4294967296u);
  auto max = Get("/status");
  const std::string::size_type body = max->written.find("\r\n\r\n") + 4;
  EXPECT_EQ(128u, max->written.size() - body);
  EXPECT_NE(std::string::npos, max->written.find("\"bytesTotal\":18446744073709551615,"));
  EXPECT_NE(std::string::npos, max->written.find("Content-Length: 128\r\n"));
}

// A failed accept does not stop the server. A new accept is posted within 5 seconds of browser
// time and status is still served.
TEST_F(RoutingTest, AcceptErrorsDoNotStopTheServer) {
  tcp.FailAccept(PP_ERROR_CONNECTION_ABORTED);
  Settle();
  EXPECT_TRUE(browser().RunUntil([&] { return tcp.AcceptPending(); }, 5.0));
  auto conn = Get("/status");
  EXPECT_EQ(kStatusZero, conn->written);
}

// Destroying the instance closes the stream, the waiting connection and the group socket once
// each.
TEST_F(RoutingTest, DestroyingTheInstanceWhileClientsAreOpen) {
  resolver.hold = false;
  auto stream = Get("/udp/239.1.1.1:5000");
  auto waiting = tcp.Connect();
  Settle();
  browser().DestroyInstance(instance);
  Settle();
  EXPECT_EQ(1, stream->closeCount);
  EXPECT_EQ(1, waiting->closeCount);
  EXPECT_EQ(1, udp.closeCount);
  // A datagram completing now reaches no one.
  udp.Deliver("late");
  Settle();
  EXPECT_EQ(kStreamHead, stream->written);
}

}  // namespace
