// Reading a request head and writing responses on one connection.
#include <memory>

#include "dov2eror/http/HttpRequest.h"
#include "harness.h"

namespace {

// HttpRequest is given a socket around a FakeConn registered directly, so no listener or Accept is
// involved.
class RequestTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    UseFakeTcp();
    conn = std::make_shared<fakes::FakeConn>(0);
    // PassRef hands the resource reference from AddResource to the wrapper instead of adding a
    // second one.
    socket = pp::TCPSocket(pp::PassRef(), browser().AddResource(conn));
  }
  // The reader is destroyed first, while its socket and the browser still exist; its destructor
  // closes the connection, as DestroyedWhileReadingRunsNoCallback shows.
  void TearDown() override {
    reader.reset();
    socket = pp::TCPSocket();
    ModuleTest::TearDown();
  }

  void StartReader() {
    // Each completion result is recorded; every finished head is expected to report exactly once.
    reader.reset(new HttpRequest(socket, pp::CompletionCallback([this](int32_t r) { results.push_back(r); })));
  }

  std::shared_ptr<fakes::FakeConn> conn;
  pp::TCPSocket socket;
  std::unique_ptr<HttpRequest> reader;
  std::vector<int32_t> results;
};

const char kWorkedHead[] = "GET /udp/239.1.1.1:5004 HTTP/1.1\r\nIcy-MetaData: 1\r\n\r\n";

// Six reads for 53 bytes fit reads of at most ten bytes: five full reads, then a short one of 3
// that holds the blank line.
TEST_F(RequestTest, WorkedExampleSixReads) {
  StartReader();
  ASSERT_EQ(53u, std::string(kWorkedHead).size());
  tcp.FeedBytes(*conn, kWorkedHead);
  Settle();
  EXPECT_EQ(6, conn->readCalls);
  EXPECT_EQ(std::vector<int32_t>{0}, results);
  // The CR LF pairs and the closing blank line are stripped, leaving only the text of each line.
  EXPECT_EQ((std::vector<std::string>{"GET /udp/239.1.1.1:5004 HTTP/1.1", "Icy-MetaData: 1"}), reader->headers);
  EXPECT_EQ("GET", reader->request);
  EXPECT_EQ("/udp/239.1.1.1:5004", reader->path);
  EXPECT_EQ(0, conn->closeCount);
}

// Sixty bytes end exactly on the sixth ten-byte read. Since the blank line is complete, no seventh
// read is started.
TEST_F(RequestTest, HeadOfAMultipleOfTenIsAnsweredWithoutMoreBytes) {
  StartReader();
  const std::string head = "GET /udp/239.1.1.1:5004 HTTP/1.1\r\nIcy-MetaData: 12345678\r\n\r\n";
  ASSERT_EQ(60u, head.size());
  tcp.FeedBytes(*conn, head);
  Settle();
  EXPECT_EQ(std::vector<int32_t>{0}, results);
  EXPECT_EQ(6, conn->readCalls);
  EXPECT_FALSE(conn->readPending);
  EXPECT_EQ("/udp/239.1.1.1:5004", reader->path);
}

// The second request arrives in the same reads but comes after the blank line, so it adds no line.
TEST_F(RequestTest, BytesAfterTheBlankLineAreNotLines) {
  StartReader();
  tcp.FeedBytes(*conn, "GET / HTTP/1.0\r\n\r\nGET /x HTTP/1.0\r\n\r\n");
  Settle();
  EXPECT_EQ(std::vector<int32_t>{0}, results);
  EXPECT_EQ(std::vector<std::string>{"GET / HTTP/1.0"}, reader->headers);
  EXPECT_EQ("/", reader->path);
}

struct SplitCase {
  const char* name;
  // FeedResult(0) is used for the empty string, and FeedBytes for every other entry.
  std::vector<std::string> reads;  // each fed separately; "" stands for the peer's end of stream
  std::vector<std::string> headers;
  std::string request;
  std::string path;
};

// The cases show that lines end only at CR LF, even when split across reads, and that only the
// first line is parsed. The method is the text before the first space, and the target runs from
// the first to the last space, with spaces around it trimmed. With fewer than two spaces (tabs do
// not count), both stay empty. End of stream, or a read shorter than asked, ends the head.
TEST_F(RequestTest, ReadSplits) {
  const std::vector<SplitCase> cases = {
      {"CR LF across two reads", {"GET /a HT\r", "\nX: 1\r\n\r\n"}, {"GET /a HT", "X: 1"}, "GET", "/a"},
      {"CR CR LF ends no line", {"GET /a H\r\r\nX\r\n\r\n"}, {"GET /a H\r\r\nX"}, "GET", "/a"},
      {"lone LF ends no line", {"GET /a HTTP/1.0\nHost: h\n\n"}, {"GET /a HTTP/1.0\nHost: h\n\n"}, "GET",
       "/a HTTP/1.0\nHost:"},
      {"CR then other byte stays", {"GET /a\rb X\r\n\r\n"}, {"GET /a\rb X"}, "GET", "/a\rb"},
      {"request line ended by a short read", {"GET /udp/1.2.3.4 HTTP/1.0"}, {"GET /udp/1.2.3.4 HTTP/1.0"}, "GET",
       "/udp/1.2.3.4"},
      {"head cut inside the request line", {"GET /udp/239.1.1"}, {"GET /udp/239.1.1"}, "", ""},
      {"end of stream at once", {""}, {}, "", ""},
      {"empty request line first", {"\r\nGET / HTTP/1.1\r\n\r\n"}, {"", "GET / HTTP/1.1"}, "", ""},
      {"lines then end of stream", {"GET /status HTTP/1.1\r\nHost: x\r\n", ""}, {"GET /status HTTP/1.1", "Host: x"},
       "GET", "/status"},
      {"held CR at the end", {"GET /a HTTP\r", ""}, {"GET /a HTTP"}, "GET", "/a"},
      {"spaces around the target", {"get  /status  HTTP/1.0\r\n\r\n"}, {"get  /status  HTTP/1.0"}, "get",
       "/status"},
      {"target with a space", {"GET /a b HTTP/1.1\r\n\r\n"}, {"GET /a b HTTP/1.1"}, "GET", "/a b"},
      {"text after the version", {"GET /status HTTP/1.1 x\r\n\r\n"}, {"GET /status HTTP/1.1 x"}, "GET",
       "/status HTTP/1.1"},
      {"one space only", {"GET /status\r\n\r\n"}, {"GET /status"}, "", ""},
      {"tab does not separate", {"GET\t/a\tHTTP/1.1\r\n\r\n"}, {"GET\t/a\tHTTP/1.1"}, "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    results.clear();
    reader.reset();
    // Each case gets a new connection, so leftover scripted steps or a closed state cannot carry
    // into the next case.
    conn = std::make_shared<fakes::FakeConn>(0);
    socket = pp::TCPSocket(pp::PassRef(), browser().AddResource(conn));
    StartReader();
    for (const std::string& r : c.reads) {
      if (r.empty())
        tcp.FeedResult(*conn, 0);
      else
        tcp.FeedBytes(*conn, r);
      Settle();
    }
    EXPECT_EQ(std::vector<int32_t>{0}, results);
    EXPECT_EQ(c.headers, reader->headers);
    EXPECT_EQ(c.request, reader->request);
    EXPECT_EQ(c.path, reader->path);
    // A head that is read successfully leaves the connection open; closing it is left to the
    // owner.
    EXPECT_EQ(0, conn->closeCount);
  }
}

// The error is reported as -1 and closes the connection once; the request line already read is
// still parsed. Neither getClose nor destruction closes it a second time.
TEST_F(RequestTest, ReadErrorClosesOnceAndReportsMinusOne) {
  StartReader();
  tcp.FeedBytes(*conn, "GET /status HTTP/1\r\n");
  tcp.FeedResult(*conn, PP_ERROR_CONNECTION_RESET);
  Settle();
  EXPECT_EQ(std::vector<int32_t>{-1}, results);
  EXPECT_EQ("/status", reader->path);
  EXPECT_EQ(1, conn->closeCount);
  reader->getClose();
  reader.reset();
  EXPECT_EQ(1, conn->closeCount);
}

TEST_F(RequestTest, ReadErrorBeforeAnyByte) {
  StartReader();
  tcp.FeedResult(*conn, PP_ERROR_FAILED);
  Settle();
  EXPECT_EQ(std::vector<int32_t>{-1}, results);
  EXPECT_TRUE(reader->headers.empty());
  EXPECT_EQ(1, conn->closeCount);
}

// Destruction closes the connection, which aborts the pending read. The later bytes then find no
// read, so the callback never runs.
TEST_F(RequestTest, DestroyedWhileReadingRunsNoCallback) {
  StartReader();
  tcp.FeedBytes(*conn, "GET /a HTT");
  Settle();
  EXPECT_TRUE(conn->readPending);
  reader.reset();
  EXPECT_EQ(1, conn->closeCount);
  tcp.FeedBytes(*conn, "P/1.1\r\n\r\n");
  Settle();
  EXPECT_TRUE(results.empty());
}

// ---------------------------------------------------------------- writes

class WriteTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    StartReader();
  }
  // The lambda captures into by reference, so the vector must outlive every write that could
  // complete.
  pp::CompletionCallback Record(std::vector<int32_t>& into) {
    return pp::CompletionCallback([&into](int32_t r) { into.push_back(r); });
  }
};

// Each head reports its full byte count: 19, then 51 with one extra line, then 124 once the length
// adds its two lines.
TEST_F(WriteTest, TheThreeHeads) {
  std::vector<int32_t> done;
  reader->getWriteHead(200, {}, -1, Record(done));
  reader->getWriteHead(404, {"Access-Control-Allow-Origin: *"}, -1, Record(done));
  reader->getWriteHead(200, {"Access-Control-Allow-Origin: *", "Content-Type: application/json"}, 109, Record(done));
  Settle();
  ASSERT_EQ(3u, conn->writes.size());
  EXPECT_EQ(std::string("HTTP/1.1 200 OK\r\n\r\n"), conn->writes[0]);
  EXPECT_EQ(19u, conn->writes[0].size());
  EXPECT_EQ("HTTP/1.1 404 OK\r\nAccess-Control-Allow-Origin: *\r\n\r\n", conn->writes[1]);
  EXPECT_EQ(51u, conn->writes[1].size());
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
      "Content-Length: 109\r\nConnection: Closed\r\n\r\n",
      conn->writes[2]);
  EXPECT_EQ(124u, conn->writes[2].size());
  EXPECT_EQ((std::vector<int32_t>{19, 51, 124}), done);
}

// Codes below 1 or above 599 become 200, while 1 and 599 are kept. A length of 0 or less adds no
// Content-Length or Connection line. Extra lines are written verbatim, even when empty.
TEST_F(WriteTest, StatusCodeAndLengthRules) {
  struct Case {
    int code;
    int length;
    std::vector<std::string> lines;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, -1, {}, "HTTP/1.1 200 OK\r\n\r\n"},
      {-1, -1, {}, "HTTP/1.1 200 OK\r\n\r\n"},
      {600, -1, {}, "HTTP/1.1 200 OK\r\n\r\n"},
      {1000, -1, {}, "HTTP/1.1 200 OK\r\n\r\n"},
      {599, -1, {}, "HTTP/1.1 599 OK\r\n\r\n"},
      {1, -1, {}, "HTTP/1.1 1 OK\r\n\r\n"},
      {200, 1, {}, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Closed\r\n\r\n"},
      {200, 0, {}, "HTTP/1.1 200 OK\r\n\r\n"},
      {200, 1000, {"A: b"}, "HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 1000\r\nConnection: Closed\r\n\r\n"},
      {200, -1, {" spaced ", ""}, "HTTP/1.1 200 OK\r\n spaced \r\n\r\n\r\n"},
  };
  std::vector<int32_t> done;
  for (const Case& c : cases) reader->getWriteHead(c.code, c.lines, c.length, Record(done));
  Settle();
  ASSERT_EQ(cases.size(), conn->writes.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].text, conn->writes[i]) << i;
}

TEST_F(WriteTest, DataWithAZeroByteIsWrittenWhole) {
  std::vector<int32_t> done;
  reader->getWriteData(std::string("ab\0cd", 5), Record(done));
  Settle();
  EXPECT_EQ(std::string("ab\0cd", 5), conn->written);
  EXPECT_EQ(std::vector<int32_t>{5}, done);
}

// The scripted short count of 5 reaches the handler as it is, and no second write is made for the
// rest.
TEST_F(WriteTest, ShortWriteIsHandedOnUnchanged) {
  std::vector<int32_t> done;
  conn->writeResults = {5};
  reader->getWriteBuffer("0123456789", 10, Record(done));
  Settle();
  EXPECT_EQ(std::vector<int32_t>{5}, done);
  EXPECT_EQ(1u, conn->writes.size());
}

// Each write takes its bytes when it starts, so the 'b' appears only in the second and third
// writes. The held results 10, 0 and -2 each go back to their own handler, in order.
TEST_F(WriteTest, OverlappingBufferWritesEachReachTheirOwnHandler) {
  std::vector<int32_t> first, second, third;
  conn->holdWrites = true;
  conn->writeResults = {10, 0, -2};
  char buffer[10] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
  reader->getWriteBuffer(buffer, 10, Record(first));
  buffer[0] = 'b';  // the bytes were taken when the write started
  reader->getWriteBuffer(buffer, 10, Record(second));
  reader->getWriteBuffer(buffer, 3, Record(third));
  tcp.ReleaseWrites(*conn);
  Settle();
  EXPECT_EQ(std::vector<int32_t>{10}, first);
  EXPECT_EQ(std::vector<int32_t>{0}, second);
  EXPECT_EQ(std::vector<int32_t>{-2}, third);
  EXPECT_EQ("aaaaaaaaaabaaaaaaaaabaa", conn->written);
}

// The reader is destroyed while both writes are held, so their completions, released later, run no
// handler.
TEST_F(WriteTest, NoHandlerRunsAfterTheWriterIsGone) {
  std::vector<int32_t> done;
  conn->holdWrites = true;
  reader->getWriteHead(200, {}, -1, Record(done));
  reader->getWriteBuffer("x", 1, Record(done));
  reader.reset();
  tcp.ReleaseWrites(*conn);
  Settle();
  EXPECT_TRUE(done.empty());
}

}  // namespace
