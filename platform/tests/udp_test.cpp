// UDP over real sockets on 127.0.0.1 (unicast; groups are in the namespace
// tests), net addresses, and the resolver's numeric path, which looks nothing up.
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Raw sockets opened with UdpSocket are passed through Track so that TearDown closes them even
// when an assertion ends a test early.
class UdpTest : public PlatformTest {
 protected:
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    PlatformTest::TearDown();
  }
  int Track(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
};

// Every SetOption must report pending and deliver its result only through the callback. The table
// shows the accepted ranges: reuse takes true or 1, the TTL takes 0 and 128 but refuses 256 and
// -1, a buffer size refuses -1 and a boolean, and an unknown option number such as 77 is refused.
TEST_F(UdpTest, OptionsTakeTheirValuesAndRefuseBadOnes) {
  pp::UDPSocketExtensionVendor socket(handle());
  ASSERT_FALSE(socket.is_null());
  struct Case {
    int option;
    pp::Var value;
    int32_t expected;
  } cases[] = {
      {PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var(true), PP_OK},
      {PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var(1), PP_OK},
      {PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true), PP_OK},
      {PP_UDPSOCKET_OPTION_SEND_BUFFER_SIZE, pp::Var(65536), PP_OK},
      {PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE, pp::Var(10240), PP_OK},
      {PP_UDPSOCKET_EXT_OPTION_MULTICAST_TTL, pp::Var(128), PP_OK},
      {PP_UDPSOCKET_EXT_OPTION_MULTICAST_TTL, pp::Var(0), PP_OK},
      {PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var("yes"), PP_ERROR_BADARGUMENT},
      {PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(), PP_ERROR_BADARGUMENT},
      {PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE, pp::Var(-1), PP_ERROR_BADARGUMENT},
      {PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE, pp::Var(true), PP_ERROR_BADARGUMENT},
      {PP_UDPSOCKET_EXT_OPTION_MULTICAST_TTL, pp::Var(256), PP_ERROR_BADARGUMENT},
      {PP_UDPSOCKET_EXT_OPTION_MULTICAST_TTL, pp::Var(-1), PP_ERROR_BADARGUMENT},
      {77, pp::Var(1), PP_ERROR_BADARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + " " + c.value.DebugString());
    Completion set;
    EXPECT_EQ(PP_OK_COMPLETIONPENDING,
              socket.SetOption(static_cast<PP_UDPSocket_Option>(c.option), c.value, set.Callback()));
    // A count of zero right after the call shows the callback never runs inside SetOption itself.
    EXPECT_EQ(0, set.count);
    ASSERT_TRUE(Await(set));
    EXPECT_EQ(c.expected, set.result);
  }
}

TEST_F(UdpTest, AddressReuseLetsTwoSocketsBindOnePort) {
  const uint16_t port = FreePort(SOCK_DGRAM);
  pp::UDPSocket first(handle()), second(handle()), plain(handle());
  // Both SetUpUdp sockets end up on one port, while plain, which gets no options, is refused that
  // port with PP_ERROR_ADDRESS_IN_USE.
  SetUpUdp(first, Loopback(port));
  SetUpUdp(second, Loopback(port));

  Completion bound;
  plain.Bind(Loopback(port), bound.Callback());
  ASSERT_TRUE(Await(bound));
  EXPECT_EQ(PP_ERROR_ADDRESS_IN_USE, bound.result);

  Completion twice;
  // Binding a socket that is already bound fails with the generic PP_ERROR_FAILED, not with
  // address in use.
  first.Bind(Loopback(port), twice.Callback());
  ASSERT_TRUE(Await(twice));
  EXPECT_EQ(PP_ERROR_FAILED, twice.result);
}

TEST_F(UdpTest, RecvFromGivesEachDatagramAndItsSender) {
  const uint16_t port = FreePort(SOCK_DGRAM);
  pp::UDPSocket socket(handle());
  SetUpUdp(socket, Loopback(port));
  int sender = Track(UdpSocket());
  const uint16_t sender_port = LocalPort(sender);

  char buf[64];
  std::vector<std::string> descriptions;
  // Each receive must be pending with no callback run yet. It records the sender's description and
  // returns the byte count or error code.
  auto receive = [&](int32_t size) {
    OutputCompletion<pp::NetAddress> got;
    EXPECT_EQ(PP_OK_COMPLETIONPENDING, socket.RecvFrom(buf, size, got.Callback()));
    EXPECT_EQ(0, got.count);
    EXPECT_TRUE(Await(got));
    descriptions.push_back(got.value.DescribeAsString(true));
    return got.result;
  };

  SendDatagram(sender, "abc", "127.0.0.1", port);
  EXPECT_EQ(3, receive(sizeof(buf)));
  EXPECT_EQ("abc", std::string(buf, 3));

  SendDatagram(sender, "", "127.0.0.1", port);
  EXPECT_EQ(0, receive(sizeof(buf)));  // an empty datagram

  // Waiting first, then the datagram.
  OutputCompletion<pp::NetAddress> later;
  // The receive is posted before any datagram exists, and running the loop for 10 ms shows it
  // stays pending until one arrives.
  socket.RecvFrom(buf, sizeof(buf), later.Callback());
  browser().RunFor(0.01);
  EXPECT_EQ(0, later.count);
  SendDatagram(sender, "later", "127.0.0.1", port);
  ASSERT_TRUE(Await(later));
  EXPECT_EQ(5, later.result);

  // Longer than the buffer: cut to the buffer.
  SendDatagram(sender, std::string(100, 'L'), "127.0.0.1", port);
  // The result is the number of bytes delivered, 10, not the 100 that were sent.
  EXPECT_EQ(10, receive(10));
  EXPECT_EQ(std::string(10, 'L'), std::string(buf, 10));

  const std::string from = "127.0.0.1:" + std::to_string(sender_port);
  for (const std::string& d : descriptions) EXPECT_EQ(from, d);
  PP_NetAddress_IPv4 ipv4 = {};
  ASSERT_TRUE(later.value.DescribeAsIPv4Address(&ipv4));
  // The port in PP_NetAddress_IPv4 is in network byte order, so it is compared with htons of the
  // host-order port.
  EXPECT_EQ(htons(sender_port), ipv4.port);
  EXPECT_EQ(127, ipv4.addr[0]);

  // Receiving does not pile up address resources.
  const size_t live = browser().LiveResourceCount();
  for (int i = 0; i < 20; ++i) {
    SendDatagram(sender, "x", "127.0.0.1", port);
    receive(sizeof(buf));
  }
  EXPECT_EQ(live, browser().LiveResourceCount());
}

// Loopback delivers at once, so a burst sent while nobody reads either fits
// the receive buffer or is dropped by the kernel.
TEST_F(UdpTest, ASmallReceiveBufferRequestIsRaisedToTheFloor) {
  // A buffer floor above the system's receive buffer limit can only be set with root rights, so
  // the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "raising past the system limit needs privileges";
  constexpr int kBurst = 2000;
  const std::string datagram(1316, 'd');
  // For one floor value, this sets up a fresh socket, asks for a 10240-byte receive buffer and
  // fires 2000 datagrams of 1316 bytes before reading anything. It then counts receives until 0.2
  // s pass with none completing.
  auto burst_received = [&](int floor) {
    browser().SetUdpReceiveBufferFloor(floor);
    const uint16_t port = FreePort(SOCK_DGRAM);
    pp::UDPSocket socket(handle());
    SetUpUdp(socket, Loopback(port));
    Completion set;
    socket.SetOption(PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE, pp::Var(10240), set.Callback());
    EXPECT_TRUE(Await(set));
    EXPECT_EQ(PP_OK, set.result);
    int sender = Track(UdpSocket());
    for (int i = 0; i < kBurst; ++i) SendDatagram(sender, datagram, "127.0.0.1", port);
    int received = 0;
    char buf[2048];
    // The last receive is still pending when the burst runs dry; its completion
    // (aborted by the close below) must find its counter alive.
    OutputCompletion<pp::NetAddress> got;
    for (;;) {
      got.count = 0;
      socket.RecvFrom(buf, sizeof(buf), got.Callback());
      // A timeout here means the socket ran dry, and it leaves the last receive pending; `got`
      // must outlive it until the close aborts it.
      if (!browser().RunUntil([&] { return got.count > 0; }, 0.2)) break;
      ++received;
    }
    socket.Close();
    EXPECT_TRUE(Await(got));
    return received;
  };
  // A floor of 4 << 20 = 4194304 bytes holds the 2000 × 1316 = 2632000 payload bytes, so all
  // arrive. A floor of 0 leaves the 10240-byte request in force, and most of the burst is dropped.
  EXPECT_EQ(kBurst, burst_received(4 << 20));
  EXPECT_LT(burst_received(0), kBurst);  // the request as it stands keeps only a few
}

// The buffer starts as 32 'x' bytes so any write into it shows, and calls counts how often Done
// runs.
struct Receiver {
  std::vector<char> buffer = std::vector<char>(32, 'x');
  int calls = 0;
  void Done(int32_t, pp::NetAddress) { ++calls; }
};

TEST_F(UdpTest, ReceiveForAGoneOwnerLeavesItsBufferAndTheDatagramAlone) {
  const uint16_t port = FreePort(SOCK_DGRAM);
  pp::UDPSocket socket(handle());
  SetUpUdp(socket, Loopback(port));
  Receiver receiver;
  auto factory = std::make_unique<pp::CompletionCallbackFactory<Receiver>>(&receiver);
  socket.RecvFrom(receiver.buffer.data(), 32, factory->NewCallbackWithOutput(&Receiver::Done));
  // Destroying the factory before any datagram arrives abandons the receive. The test requires
  // that its callback never runs, its buffer is never written, and the datagram is left for the
  // next receive.
  factory.reset();
  int sender = Track(UdpSocket());
  SendDatagram(sender, "datagram", "127.0.0.1", port);
  browser().RunFor(0.05);
  EXPECT_EQ(0, receiver.calls);
  EXPECT_EQ(std::string(32, 'x'), std::string(receiver.buffer.begin(), receiver.buffer.end()));

  char buf[32];
  OutputCompletion<pp::NetAddress> next;
  socket.RecvFrom(buf, sizeof(buf), next.Callback());
  ASSERT_TRUE(Await(next));
  EXPECT_EQ("datagram", std::string(buf, static_cast<size_t>(next.result)));
}

TEST_F(UdpTest, CloseAndLastReleaseAbortTheReceive) {
  char buf[16];
  OutputCompletion<pp::NetAddress> closed, released;
  pp::UDPSocket socket(handle());
  SetUpUdp(socket, Loopback(FreePort(SOCK_DGRAM)));
  socket.RecvFrom(buf, sizeof(buf), closed.Callback());
  // A second Close on a closed socket is accepted.
  socket.Close();
  socket.Close();
  {
    pp::UDPSocket other(handle());
    SetUpUdp(other, Loopback(FreePort(SOCK_DGRAM)));
    other.RecvFrom(buf, sizeof(buf), released.Callback());
  }
  ASSERT_TRUE(RunUntil([&] { return closed.count && released.count; }));
  EXPECT_EQ(PP_ERROR_ABORTED, closed.result);
  EXPECT_EQ(PP_ERROR_ABORTED, released.result);
  // An aborted receive delivers a null address rather than a sender.
  EXPECT_TRUE(released.value.is_null());

  Completion after;
  // A closed socket refuses further options with PP_ERROR_FAILED.
  socket.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true), after.Callback());
  ASSERT_TRUE(Await(after));
  EXPECT_EQ(PP_ERROR_FAILED, after.result);
}

// Datagrams that wait in the socket are taken several at a time; each receive
// still gets exactly one, in order, cut to its own buffer, with its own sender,
// also when the owner of a receive is gone in between.
TEST_F(UdpTest, ABurstComesOutOneDatagramPerReceiveInOrder) {
  const uint16_t port = FreePort(SOCK_DGRAM);
  pp::UDPSocket socket(handle());
  SetUpUdp(socket, Loopback(port));
  int first = Track(UdpSocket());
  int second = Track(UdpSocket());
  std::vector<std::string> sent;
  std::vector<uint16_t> senders;
  // Datagram i is 1 + 7i bytes of one letter: 1, 8, ..., 71. Every third one, starting with i = 0,
  // comes from second and the rest from first, so the receiver must match each payload with the
  // right sender.
  for (int i = 0; i < 11; ++i) {
    std::string payload(static_cast<size_t>(1 + i * 7), static_cast<char>('a' + i));
    int from = i % 3 == 0 ? second : first;
    SendDatagram(from, payload, "127.0.0.1", port);
    sent.push_back(payload);
    senders.push_back(LocalPort(from));
  }

  char buf[48];
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // Before the third receive, an abandoned receive is posted, and it must neither consume
    // datagram 2 nor write into its buffer.
    if (i == 2) {
      // A receive whose owner goes takes nothing: the datagram waits for the next.
      Receiver gone;
      auto factory = std::make_unique<pp::CompletionCallbackFactory<Receiver>>(&gone);
      socket.RecvFrom(gone.buffer.data(), 32, factory->NewCallbackWithOutput(&Receiver::Done));
      factory.reset();
      browser().RunFor(0.01);
      EXPECT_EQ(0, gone.calls);
      EXPECT_EQ(std::string(32, 'x'), std::string(gone.buffer.begin(), gone.buffer.end()));
    }
    OutputCompletion<pp::NetAddress> got;
    ASSERT_EQ(PP_OK_COMPLETIONPENDING, socket.RecvFrom(buf, sizeof(buf), got.Callback()));
    EXPECT_EQ(0, got.count);
    ASSERT_TRUE(Await(got));
    // Payloads longer than the 48-byte buffer are cut: i = 7 sends 50 bytes and expects 48, and i
    // = 10 sends 71 and expects 48.
    const std::string expected = sent[i].substr(0, sizeof(buf));
    ASSERT_EQ(static_cast<int32_t>(expected.size()), got.result);
    EXPECT_EQ(expected, std::string(buf, expected.size()));
    EXPECT_EQ("127.0.0.1:" + std::to_string(senders[i]), got.value.DescribeAsString(true));
  }

  // Drained: the next receive waits for the next datagram.
  OutputCompletion<pp::NetAddress> later;
  // With all 11 datagrams consumed, a new receive stays pending for 20 ms until "after" is sent.
  socket.RecvFrom(buf, sizeof(buf), later.Callback());
  browser().RunFor(0.02);
  EXPECT_EQ(0, later.count);
  SendDatagram(first, "after", "127.0.0.1", port);
  ASSERT_TRUE(Await(later));
  EXPECT_EQ("after", std::string(buf, static_cast<size_t>(later.result)));
}

// Receiving on a socket that was never bound completes with PP_ERROR_FAILED.
TEST_F(UdpTest, RecvFromBeforeBindIsRefused) {
  pp::UDPSocket socket(handle());
  char buf[8];
  OutputCompletion<pp::NetAddress> got;
  socket.RecvFrom(buf, sizeof(buf), got.Callback());
  ASSERT_TRUE(Await(got));
  EXPECT_EQ(PP_ERROR_FAILED, got.result);
}

TEST_F(UdpTest, SendToReachesThePeer) {
  int peer = Track(UdpSocket());
  pp::UDPSocket socket(handle());
  // Port 0 lets the system pick any free port for the sending socket.
  SetUpUdp(socket, Loopback(0));
  std::string datagram = "to the peer";
  Completion sent;
  socket.SendTo(datagram.data(), static_cast<int32_t>(datagram.size()), Loopback(LocalPort(peer)), sent.Callback());
  datagram.assign(datagram.size(), '#');  // taken during the call
  ASSERT_TRUE(Await(sent));
  // SendTo reports the number of bytes sent, 11 for "to the peer".
  EXPECT_EQ(11, sent.result);
  EXPECT_TRUE(RunUntil([&] { return Pending(peer) == "to the peer"; }));
}

// ---- addresses ----

TEST_F(UdpTest, AddressesDescribeThemselves) {
  pp::NetAddress v4 = IPv4(192, 0, 2, 7, 8080);
  EXPECT_EQ(PP_NETADDRESS_FAMILY_IPV4, v4.GetFamily());
  EXPECT_EQ("192.0.2.7", v4.DescribeAsString(false));
  EXPECT_EQ("192.0.2.7:8080", v4.DescribeAsString(true));
  PP_NetAddress_IPv4 back = {};
  ASSERT_TRUE(v4.DescribeAsIPv4Address(&back));
  // 8080 is 0x1F90, and network byte order puts the high byte 0x1F first.
  EXPECT_EQ(0x1F, reinterpret_cast<uint8_t*>(&back.port)[0]);  // network byte order
  EXPECT_EQ(0x90, reinterpret_cast<uint8_t*>(&back.port)[1]);
  EXPECT_EQ(7, back.addr[3]);
  PP_NetAddress_IPv6 not6 = {};
  EXPECT_FALSE(v4.DescribeAsIPv6Address(&not6));

  PP_NetAddress_IPv6 ipv6 = {};
  ipv6.port = htons(443);
  ipv6.addr[0] = 0x20;
  ipv6.addr[1] = 0x01;
  ipv6.addr[2] = 0x0d;
  ipv6.addr[3] = 0xb8;
  ipv6.addr[15] = 1;
  pp::NetAddress v6(handle(), ipv6);
  EXPECT_EQ(PP_NETADDRESS_FAMILY_IPV6, v6.GetFamily());
  EXPECT_EQ("2001:db8::1", v6.DescribeAsString(false));
  EXPECT_EQ("[2001:db8::1]:443", v6.DescribeAsString(true));
  PP_NetAddress_IPv4 untouched;
  // Filling the struct with 0xAB lets the next checks prove that a refused conversion writes
  // nothing into it.
  std::memset(&untouched, 0xAB, sizeof(untouched));
  EXPECT_FALSE(v6.DescribeAsIPv4Address(&untouched));
  EXPECT_EQ(0xABAB, untouched.port);
  EXPECT_EQ(0xAB, untouched.addr[0]);
  PP_NetAddress_IPv6 same = {};
  ASSERT_TRUE(v6.DescribeAsIPv6Address(&same));
  EXPECT_EQ(0, std::memcmp(&same, &ipv6, sizeof(same)));

  // A default-constructed NetAddress has no family and describes itself as an empty string.
  pp::NetAddress none;
  EXPECT_EQ(PP_NETADDRESS_FAMILY_UNSPECIFIED, none.GetFamily());
  EXPECT_EQ("", none.DescribeAsString(true));
}

// ---- the resolver's numeric path ----

TEST_F(UdpTest, NumericHostsResolveWithoutALookup) {
  // The hint limits the family: "::1" resolves unhinted but fails under an IPv4 hint. A bracketed
  // IPv6 host is accepted, and an empty host fails.
  struct Case {
    const char* host;
    PP_NetAddress_Family hint;
    int32_t result;
    const char* first;
  } cases[] = {
      {"127.0.0.1", PP_NETADDRESS_FAMILY_UNSPECIFIED, PP_OK, "127.0.0.1:5004"},
      {"239.1.2.3", PP_NETADDRESS_FAMILY_IPV4, PP_OK, "239.1.2.3:5004"},
      {"::1", PP_NETADDRESS_FAMILY_UNSPECIFIED, PP_OK, "[::1]:5004"},
      {"[ff02::1]", PP_NETADDRESS_FAMILY_UNSPECIFIED, PP_OK, "[ff02::1]:5004"},
      {"::1", PP_NETADDRESS_FAMILY_IPV4, PP_ERROR_NAME_NOT_RESOLVED, ""},
      {"", PP_NETADDRESS_FAMILY_UNSPECIFIED, PP_ERROR_NAME_NOT_RESOLVED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    pp::HostResolver resolver(handle());
    PP_HostResolver_Hint hint = {c.hint, 0};
    Completion done;
    // Even a numeric host, which needs no lookup, completes only through the callback.
    EXPECT_EQ(PP_OK_COMPLETIONPENDING, resolver.Resolve(c.host, 5004, hint, done.Callback()));
    EXPECT_EQ(0, done.count);
    ASSERT_TRUE(Await(done));
    EXPECT_EQ(c.result, done.result);
    if (c.result == PP_OK) {
      EXPECT_EQ(1u, resolver.GetNetAddressCount());
      EXPECT_EQ(c.first, resolver.GetNetAddress(0).DescribeAsString(true));
    } else {
      EXPECT_EQ(0u, resolver.GetNetAddressCount());
    }
    // Asking for an index past the address count gives a null address, both after success and
    // after failure.
    EXPECT_TRUE(resolver.GetNetAddress(1).is_null());
  }
}

}  // namespace
