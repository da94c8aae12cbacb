// Two instances torn down, in either order, while their streams play, writes
// are pending and a resolution is outstanding: the other instance goes on
// untouched, nothing of a destroyed instance runs afterwards, every connection
// is closed once, and no resource is left behind. Run under AddressSanitizer,
// this is also the check that no freed client, reader or receiver is reached.
#include "harness.h"

namespace {

const std::string kStreamHead = "HTTP/1.1 200 OK\r\n\r\n";
const std::string kStreamRequest = "GET /udp/239.1.1.1:5000 HTTP/1.1\r\nHost: relay\r\n\r\n";

// What one page has open.
struct Page {
  PP_Instance instance = 0;
  PP_Resource listener = 0;
  std::shared_ptr<fakes::FakeConn> stream;  // playing, with a write still pending
  std::shared_ptr<fakes::FakeConn> idle;    // connected, no request yet
  std::shared_ptr<fakes::FakeConn> resolving;  // stream request whose resolution is outstanding
  pp::CompletionCallback receive;     // the playing stream's pending receive
  pp::CompletionCallback resolution;  // the outstanding resolution
  uint64_t relayed = 0;
};

class TeardownTest : public ModuleTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    UseFakeTcp();
    UseFakeUdp();
    UseFakeResolver();
    baseline = browser().LiveResourceCount();
  }

  // A connection handed to the pending accept of one page's listener.
  std::shared_ptr<fakes::FakeConn> ConnectTo(PP_Resource listener) {
    auto l = browser().GetResourceAs<fakes::FakeListener>(listener);
    if (!l || !l->acceptPending) return nullptr;
    auto conn = std::make_shared<fakes::FakeConn>(0);
    l->acceptPending = false;
    *l->acceptOut = browser().AddResource(conn);
    browser().Complete(l->acceptCallback, PP_OK);
    Settle();
    return conn;
  }

  Page Open(int port) {
    Page page;
    page.instance = NewInstance();
    Send(page.instance, "{\"action\":\"getLoad\",\"id\":1,\"params\":{\"port\":" + std::to_string(port) + "}}");
    Settle();
    EXPECT_EQ((std::vector<std::string>{loadedReply(port, 1), listenReport(0)}), Posted(page.instance));
    page.listener = tcp.listeners.back();

    resolver.hold = false;
    page.stream = ConnectTo(page.listener);
    tcp.FeedBytes(*page.stream, kStreamRequest);
    Settle();
    EXPECT_TRUE(udp.recvPending);
    EXPECT_TRUE(udp.Deliver(std::string(1000, 'a')));
    Settle();
    page.stream->holdWrites = true;
    EXPECT_TRUE(udp.Deliver(std::string(500, 'b')));
    Settle();
    EXPECT_EQ(1u, page.stream->heldWrites.size());
    EXPECT_EQ(kStreamHead + std::string(1000, 'a') + std::string(500, 'b'), page.stream->written);
    page.relayed = 1500;
    page.receive = udp.recvCallback;

    page.idle = ConnectTo(page.listener);
    resolver.hold = true;
    page.resolving = ConnectTo(page.listener);
    tcp.FeedBytes(*page.resolving, kStreamRequest);
    Settle();
    EXPECT_EQ(kStreamHead, page.resolving->written);
    page.resolution = resolver.held;
    return page;
  }

  // The byte total a page's status document reports.
  std::string Status(const Page& page) {
    auto conn = ConnectTo(page.listener);
    EXPECT_TRUE(conn);
    if (!conn) return std::string();
    tcp.FeedBytes(*conn, "GET /status HTTP/1.1\r\n\r\n");
    Settle();
    EXPECT_EQ(1, conn->closeCount);
    const std::string::size_type at = conn->written.find("\"bytesTotal\":");
    if (at == std::string::npos) return std::string();
    return conn->written.substr(at + 13, conn->written.find(',', at) - at - 13);
  }

  void ExpectClosedOnce(const Page& page) {
    EXPECT_EQ(1, page.stream->closeCount);
    EXPECT_EQ(1, page.idle->closeCount);
    EXPECT_EQ(1, page.resolving->closeCount);
  }

  void Destroy(Page& page) {
    const std::string before = page.stream->written;
    browser().DestroyInstance(page.instance);
    Settle();
    ExpectClosedOnce(page);
    // Completions for what the instance had started now reach no one.
    tcp.ReleaseWrites(*page.stream);
    browser().Complete(page.resolution, PP_OK);
    browser().Complete(page.receive, 4);
    tcp.FeedResult(*page.idle, 0);
    Settle();
    EXPECT_EQ(before, page.stream->written);
    EXPECT_TRUE(page.idle->written.empty());
    EXPECT_TRUE(Posted(page.instance).empty());
    ExpectClosedOnce(page);
  }

  size_t baseline = 0;
};

TEST_P(TeardownTest, TwoInstancesGoInEitherOrderWhileStreamsPlay) {
  Page a = Open(8080);
  Page b = Open(8081);
  // Each page counts its own bytes.
  EXPECT_EQ("1500", Status(a));
  EXPECT_EQ("1500", Status(b));

  const bool aFirst = GetParam();
  Page& first = aFirst ? a : b;
  Page& second = aFirst ? b : a;

  Destroy(first);
  // The other page is untouched: its connections stay open and it still serves.
  EXPECT_EQ(0, second.stream->closeCount);
  EXPECT_EQ(0, second.idle->closeCount);
  EXPECT_EQ(std::to_string(second.relayed), Status(second));

  Destroy(second);
  EXPECT_EQ(baseline, browser().LiveResourceCount());
  EXPECT_EQ(2, udp.closeCount);  // one group socket per page's playing stream
}

INSTANTIATE_TEST_SUITE_P(Order, TeardownTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("FirstCreatedFirst") : std::string("LastCreatedFirst");
                         });

// The module shut down with an instance and its streams still open, then the
// browser reset for the next test: the same end the host program takes.
TEST_F(TeardownTest, ShutdownWithAnInstanceStillOpen) {
  Page a = Open(8080);
  browser().ShutdownModule();
  Settle();
  ExpectClosedOnce(a);
  tcp.ReleaseWrites(*a.stream);
  browser().Complete(a.resolution, PP_OK);
  browser().Complete(a.receive, 4);
  Settle();
  EXPECT_EQ(baseline, browser().LiveResourceCount());
  browser().ResetForTesting();
  EXPECT_EQ(0u, browser().LiveResourceCount());
}

}  // namespace
