// The receiver: its set-up chain, the receive loop and pre-buffering.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>

#include "dov2eror/http/HttpClient.h"
#include "dov2eror/http/HttpServer.h"
#include "dov2eror/udp/UdpClient.h"
#include "harness.h"

namespace {

class ReceiverTest : public ModuleTest {
 public:
  void SetUp() override {
    ModuleTest::SetUp();
    UseFakeTcp();
    UseFakeUdp();
    instance = NewInstance();
    handle.reset(new pp::InstanceHandle(instance));
    server.reset(new HttpServer(InstanceObject(instance)));
    conn = std::make_shared<fakes::FakeConn>(instance);
    socket = pp::TCPSocket(pp::PassRef(), browser().AddResource(conn));
    client.reset(new HttpClient(socket, server.get(), *handle, 0));
    PP_NetAddress_IPv4 group = {};
    group.port = htons(5000);
    group.addr[0] = 239;
    group.addr[1] = 1;
    group.addr[2] = 1;
    group.addr[3] = 1;
    address = pp::NetAddress(*handle, group);
  }
  void TearDown() override {
    receiver.reset();
    client.reset();
    server.reset();
    socket = pp::TCPSocket();
    address = pp::NetAddress();
    ModuleTest::TearDown();
  }

  void Start(int preBufferingTime) {
    receiver.reset(new UdpClient(*handle, address, client.get()));
    receiver->listen(preBufferingTime, pp::CompletionCallback([this](int32_t r) { reports.push_back(r); }));
  }

  // Block sizes written to the player so far.
  std::vector<size_t> Blocks() const {
    std::vector<size_t> sizes;
    for (const std::string& w : conn->writes) sizes.push_back(w.size());
    return sizes;
  }

  PP_Instance instance = 0;
  std::unique_ptr<pp::InstanceHandle> handle;
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<fakes::FakeConn> conn;
  pp::TCPSocket socket;
  std::unique_ptr<HttpClient> client;
  pp::NetAddress address;
  std::unique_ptr<UdpClient> receiver;
  std::vector<int32_t> reports;
};

TEST_F(ReceiverTest, SetUpInOrderThenReceive) {
  Start(0);
  Settle();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ((std::vector<std::string>{"reuse", "broadcast", "bind", "buffer", "ttl", "join", "recv"}), udp.calls);
  ASSERT_EQ(4u, udp.options.size());
  EXPECT_EQ(0, udp.options[0].first);
  EXPECT_TRUE(udp.options[0].second.is_bool() && udp.options[0].second.AsBool());
  EXPECT_EQ(1, udp.options[1].first);
  EXPECT_TRUE(udp.options[1].second.is_bool() && udp.options[1].second.AsBool());
  EXPECT_EQ(3, udp.options[2].first);
  EXPECT_TRUE(udp.options[2].second.is_int());
  EXPECT_EQ(10240, udp.options[2].second.AsInt());
  EXPECT_EQ(101, udp.options[3].first);
  EXPECT_EQ(128, udp.options[3].second.AsInt());
  EXPECT_EQ(5000, ntohs(udp.bound.port));
  // Bound to the group itself, so that only datagrams sent to it arrive.
  EXPECT_EQ((std::vector<uint8_t>{239, 1, 1, 1}), std::vector<uint8_t>(udp.bound.addr, udp.bound.addr + 4));
  EXPECT_EQ(address.pp_resource(), udp.membership.multicast_addr);
  EXPECT_EQ(0, udp.membership.interface_addr);
  EXPECT_EQ(0, udp.membership.source_addr);
  EXPECT_EQ(239, udp.joinedGroup.addr[0]);
  EXPECT_TRUE(udp.recvPending);
  EXPECT_EQ(10240, udp.recvSize);
}

TEST_F(ReceiverTest, EveryStepFailureHasItsCode) {
  struct Case {
    const char* step;
    int notStarted;
    int failed;
  };
  const std::vector<Case> steps = {{"reuse", -110, -111},  {"broadcast", -112, -113}, {"bind", -114, -115},
                                   {"buffer", -118, -119}, {"ttl", -116, -117},       {"join", -120, -121}};
  struct Way {
    const char* name;
    fakes::FakeUdp::Step step;
    bool started;
  };
  const std::vector<Way> ways = {{"returns PP_OK", {PP_OK, PP_OK}, false},
                                 {"returns an error", {PP_ERROR_FAILED, PP_OK}, false},
                                 {"completes with an error", {PP_OK_COMPLETIONPENDING, PP_ERROR_ADDRESS_IN_USE}, true},
                                 {"completes positive", {PP_OK_COMPLETIONPENDING, 1}, true}};
  for (const Case& s : steps) {
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(s.step) + " " + w.name);
      udp = fakes::FakeUdp();
      udp.script[s.step] = w.step;
      reports.clear();
      Start(0);
      if (!w.started && std::string(s.step) == "reuse") {
        // Found inside listen itself.
        EXPECT_EQ(std::vector<int32_t>{s.notStarted}, reports);
      }
      Settle();
      EXPECT_EQ(std::vector<int32_t>{w.started ? s.failed : s.notStarted}, reports);
      ASSERT_FALSE(udp.calls.empty());
      EXPECT_EQ(s.step, udp.calls.back());  // nothing after the failed step
    }
  }
}

TEST_F(ReceiverTest, WithdrawnInterfaces) {
  browser().WithdrawInterface(PPB_UDPSOCKET_INTERFACE_1_0);
  Start(0);
  Settle();
  EXPECT_EQ(std::vector<int32_t>{-111}, reports);

  UseFakeUdp();
  browser().WithdrawInterface(PPB_UDPSOCKET_EXTENSION_VENDOR_INTERFACE_0_1);
  reports.clear();
  Start(0);
  Settle();
  EXPECT_EQ(std::vector<int32_t>{-121}, reports);
}

TEST_F(ReceiverTest, NonIpv4GroupBindsTheZeroAddress) {
  PP_NetAddress_IPv6 v6 = {};
  v6.port = htons(5000);
  v6.addr[0] = 0xff;
  v6.addr[1] = 0x02;
  v6.addr[15] = 1;
  address = pp::NetAddress(*handle, v6);
  udp.bound.port = 1;
  Start(0);
  Settle();
  EXPECT_EQ(0, udp.bound.port);
  EXPECT_EQ(address.pp_resource(), udp.membership.multicast_addr);
}

TEST_F(ReceiverTest, DeletedWhileAStepIsPending) {
  Start(0);
  receiver.reset();
  Settle();
  EXPECT_EQ(std::vector<std::string>{"reuse"}, udp.calls);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(1, udp.closeCount);
}

TEST_F(ReceiverTest, WithoutPreBufferingEachDatagramGoesAlone) {
  Start(-5);
  Settle();
  const std::vector<std::string> datagrams = {"first", std::string(1316, 'b'), "", std::string(10240, 'c')};
  for (const std::string& d : datagrams) {
    ASSERT_TRUE(udp.Deliver(d));
    Settle();
  }
  EXPECT_EQ((std::vector<size_t>{5, 1316, 10240}), Blocks());
  EXPECT_EQ("first" + std::string(1316, 'b') + std::string(10240, 'c'), conn->written);
  ASSERT_EQ(5u, udp.recvBuffers.size());
  for (char* b : udp.recvBuffers) EXPECT_EQ(udp.recvBuffers[0], b);
  EXPECT_EQ(5u + 1316 + 10240, server->getTotalRecevicedBytes());
}

// A steady stream: datagrams of size bytes, interval seconds apart, the first one
// interval after the join.
std::vector<size_t> steadyBlocks(ReceiverTest& t, fakes::FakeUdp& udp, int preBufferingTime, size_t size,
                                 double interval, int count) {
  t.Start(preBufferingTime);
  const double join = 1000.0;
  ppb::Browser::Get().SetTimeTicks(join);
  ModuleTest::Settle();
  for (int i = 1; i <= count; ++i) {
    ppb::Browser::Get().SetTimeTicks(join + i * interval);
    EXPECT_TRUE(udp.Deliver(std::string(size, static_cast<char>('a' + i % 26))));
    ModuleTest::Settle();
  }
  return t.Blocks();
}

TEST_F(ReceiverTest, PreBufferingWorkedExample) {
  EXPECT_EQ((std::vector<size_t>{53956, 53956, 53956}), steadyBlocks(*this, udp, 1500, 1316, 0.03125, 3 * 41 + 5));
}

TEST_F(ReceiverTest, PreBufferingOneMillisecond) {
  EXPECT_EQ((std::vector<size_t>{10528, 10528, 10528}), steadyBlocks(*this, udp, 1, 1316, 0.03125, 3 * 8 + 3));
}

TEST_F(ReceiverTest, PreBufferingFiveSecondsGivesTheLargestBatch) {
  // 1000 bytes every millisecond: 1000000 bytes per second, 5000000 in 5 s.
  std::vector<size_t> blocks = steadyBlocks(*this, udp, 5000, 1000, 0.001, 2100);
  EXPECT_EQ((std::vector<size_t>{1014000, 1014000}), blocks);
}

TEST_F(ReceiverTest, FirstDatagramIsMeasuredFromTheJoin) {
  // Join at 1000 s, datagrams of 10240 bytes 5 s apart: 2048 B/s, so with 20000 ms
  // the batch is 40960 and two datagrams stay held. Measured from any earlier
  // moment, the first rate would be lower, the batch near the floor, and the
  // second datagram would hand both over.
  Start(20000);
  browser().SetTimeTicks(1000.0);
  Settle();
  browser().SetTimeTicks(1005.0);
  ASSERT_TRUE(udp.Deliver(std::string(10240, 'x')));
  Settle();
  browser().SetTimeTicks(1010.0);
  ASSERT_TRUE(udp.Deliver(std::string(10240, 'y')));
  Settle();
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(20480 + udp.recvBuffers[0], udp.recvBuffers[2]);
}

TEST_F(ReceiverTest, SameTimeAndEmptyDatagramsCountInTheRate) {
  // The rate is all bytes over all time: a datagram that reads the same time as
  // the one before adds its bytes, an empty one adds its time.
  Start(1000);
  browser().SetTimeTicks(1000.0);
  Settle();
  browser().SetTimeTicks(1000.5);
  ASSERT_TRUE(udp.Deliver(std::string(9000, 'x')));  // 18000 B/s: batch floor 20480, held
  Settle();
  ASSERT_TRUE(udp.Deliver(std::string(2000, 'y')));  // same time: 11000 B in 0.5 s, batch 22000: held
  Settle();
  EXPECT_TRUE(Blocks().empty());
  browser().SetTimeTicks(1001.5);
  ASSERT_TRUE(udp.Deliver(""));  // 11000 B in 1.5 s: the batch falls to 20480 and the held bytes go
  Settle();
  EXPECT_EQ(std::vector<size_t>{11000}, Blocks());
  EXPECT_EQ(std::string(9000, 'x') + std::string(2000, 'y'), conn->written);
}

TEST_F(ReceiverTest, BurstsGiveBlocksOfThePreBufferingTime) {
  // A bursty sender: a frame's 20 datagrams of 1316 bytes back to back (10 us
  // apart, or read at one and the same time), a frame every 40 ms: 658000 B/s.
  // A block is about the pre-buffering time of the stream (the batch size less
  // the room of one receive; a window of 2.5 frames reads the rate up to a
  // fifth low or high, and the first block of all only knows a frame or two),
  // and the first block is due after about that time.
  const double rate = 20 * 1316 / 0.040;
  for (int ms : {1, 100, 1000, INT32_MAX}) {
    for (double apart : {10e-6, 0.0}) {
      SCOPED_TRACE("prebuffering " + std::to_string(ms) + " ms, datagrams " + std::to_string(apart) + " s apart");
      udp = fakes::FakeUdp();
      conn->writes.clear();
      conn->written.clear();
      Start(ms);
      const double join = 1000.0;
      browser().SetTimeTicks(join);
      Settle();
      const double batch = std::min(1024000.0, std::max(20480.0, rate * (ms / 1000.0)));
      double firstBlockAt = -1;
      for (int frame = 1; frame <= 125; ++frame) {
        for (int i = 0; i < 20; ++i) {
          browser().SetTimeTicks(join + frame * 0.040 + i * apart);
          ASSERT_TRUE(udp.Deliver(std::string(1316, 'f')));
          Settle();
          if (firstBlockAt < 0 && !conn->writes.empty()) firstBlockAt = browser().Now() - join;
        }
      }
      const std::vector<size_t> blocks = Blocks();
      ASSERT_GE(blocks.size(), 3u);
      for (size_t b : blocks) {
        EXPECT_GE(static_cast<double>(b), 0.5 * batch - 10240);
        EXPECT_LE(static_cast<double>(b), std::min(1.3 * batch, 1024000.0));
      }
      EXPECT_LE(firstBlockAt, 1.3 * batch / rate + 0.040);
    }
  }
}

TEST_F(ReceiverTest, FailedReceiveEndsReceptionAndDropsHeldBytes) {
  Start(1000);
  Settle();
  ASSERT_TRUE(udp.Deliver(std::string(100, 'x')));
  Settle();
  ASSERT_TRUE(udp.FailReceive(PP_ERROR_FAILED));
  Settle();
  EXPECT_EQ(std::vector<int32_t>{-1}, reports);
  EXPECT_FALSE(udp.recvPending);
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(ReceiverTest, BatchesStayInBoundsAndKeepEveryByteInOrder) {
  Start(60000);
  browser().SetTimeTicks(1.0);
  Settle();
  std::mt19937 random(7);
  std::string sent;
  double now = 1.0;
  for (int i = 0; i < 3000; ++i) {
    // Bursts microseconds apart (rates beyond 32 bits), pauses, and equal times.
    const int pick = static_cast<int>(random() % 3);
    now += pick == 0 ? 1e-9 : pick == 1 ? 0.0 : 0.01 * (random() % 100);
    browser().SetTimeTicks(now);
    const std::ptrdiff_t offset = udp.recvBuffer - udp.recvBuffers[0];
    ASSERT_LE(offset, 1013760);
    std::string d(random() % 10241, static_cast<char>('A' + i % 26));
    sent += d;
    ASSERT_TRUE(udp.Deliver(d));
    Settle();
  }
  for (size_t b : Blocks()) {
    EXPECT_LE(b, 1024000u);
    EXPECT_GT(b, 10240u);
  }
  ASSERT_LE(conn->written.size(), sent.size());
  EXPECT_EQ(sent.substr(0, conn->written.size()), conn->written);
  EXPECT_GT(conn->written.size(), 0u);
}

}  // namespace
