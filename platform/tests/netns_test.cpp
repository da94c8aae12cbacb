// Multicast groups and name lookups. These run only inside a private network
// namespace with nothing but loopback (see CMakeLists.txt); the first test
// refuses to go on anywhere else.
#include <net/if.h>

#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Tests build on GroupTest, whose sender_ socket and SendDatagram deliver datagrams to the groups
// and ports given.
class NetnsTest : public GroupTest {
 protected:

  // A receiving socket set up as the module does it, joined to group.
  void Join(pp::UDPSocketExtensionVendor& socket, uint16_t port, const pp::NetAddress& group) {
    SetUpUdp(socket, IPv4(0, 0, 0, 0, port));
    // Each option is set and awaited before the next. An ASSERT failure inside this void helper
    // returns only from Join, not from the test.
    for (auto option : {std::make_pair(PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE, 10240),
                        std::make_pair(PP_UDPSOCKET_EXT_OPTION_MULTICAST_TTL, 128)}) {
      Completion set;
      socket.SetOption(option.first, pp::Var(option.second), set.Callback());
      ASSERT_TRUE(Await(set));
      ASSERT_EQ(PP_OK, set.result);
    }
    // The membership holds the group's resource with no interface and no source, making it a plain
    // join of the whole group.
    PP_MulticastMembership membership = {group.pp_resource(), 0, 0};
    Completion joined;
    ASSERT_EQ(PP_OK_COMPLETIONPENDING, socket.JoinMulticast(membership, joined.Callback()));
    ASSERT_TRUE(Await(joined));
    ASSERT_EQ(PP_OK, joined.result);
  }

  // Keeps one receive going on a socket and records every datagram.
  struct Collector {
    pp::UDPSocket socket;
    // 2048 bytes holds every datagram these tests send, the longest being 1316 bytes.
    char buffer[2048];
    std::vector<std::string> got;
    void Start() {
      socket.RecvFrom(buffer, sizeof(buffer), pp::CompletionCallbackWithOutput<pp::NetAddress>(
                                                  [this](int32_t result, pp::NetAddress) {
                                                    // On an error no new receive is started, so the
                                                    // chain ends instead of spinning on a failing
                                                    // socket.
                                                    if (result < 0) return;
                                                    got.emplace_back(buffer, static_cast<size_t>(result));
                                                    // Re-arming from inside the completion keeps exactly
                                                    // one receive outstanding, so got keeps the order of
                                                    // arrival.
                                                    Start();
                                                  }));
    }
  };
};

TEST_F(NetnsTest, AJoinedSocketReceivesItsGroup) {
  const uint16_t port = 5004;
  pp::UDPSocketExtensionVendor socket(handle());
  Join(socket, port, IPv4(239, 10, 0, 1, port));
  Collector c{socket, {}, {}};
  c.Start();
  SendDatagram(sender_, "first", "239.10.0.1", port);
  SendDatagram(sender_, std::string(1316, 'T'), "239.10.0.1", port);
  ASSERT_TRUE(RunUntil([&] { return c.got.size() == 2; }));
  EXPECT_EQ("first", c.got[0]);
  EXPECT_EQ(1316u, c.got[1].size());
}

TEST_F(NetnsTest, SocketsOnOnePortReceiveOnlyTheGroupsTheyJoined) {
  const uint16_t port = 1234;
  pp::UDPSocketExtensionVendor a(handle()), b(handle());
  Join(a, port, IPv4(239, 1, 1, 1, port));
  Join(b, port, IPv4(239, 1, 1, 2, port));
  Collector ca{a, {}, {}}, cb{b, {}, {}};
  ca.Start();
  cb.Start();
  for (int i = 0; i < 20; ++i) {
    SendDatagram(sender_, "A" + std::to_string(i), "239.1.1.1", port);
    SendDatagram(sender_, "B" + std::to_string(i), "239.1.1.2", port);
    SendDatagram(sender_, "C" + std::to_string(i), "239.1.1.3", port);  // nobody's group
  }
  // Waiting for at least 20 on each socket, then running 50 ms more, gives stray "C" datagrams or
  // duplicates time to show up before the exact size checks.
  ASSERT_TRUE(RunUntil([&] { return ca.got.size() >= 20 && cb.got.size() >= 20; }));
  browser().RunFor(0.05);
  ASSERT_EQ(20u, ca.got.size());
  ASSERT_EQ(20u, cb.got.size());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ("A" + std::to_string(i), ca.got[static_cast<size_t>(i)]);
    EXPECT_EQ("B" + std::to_string(i), cb.got[static_cast<size_t>(i)]);
  }
}

TEST_F(NetnsTest, LeavingAGroupStopsItsDatagrams) {
  const uint16_t port = 6000;
  pp::UDPSocketExtensionVendor socket(handle());
  pp::NetAddress first = IPv4(239, 2, 0, 1, port);
  Join(socket, port, first);
  pp::NetAddress second_addr = IPv4(239, 2, 0, 2, port);
  PP_MulticastMembership second = {second_addr.pp_resource(), 0, 0};
  Completion joined, left;
  // The join and the leave are issued back to back without awaiting either, so both are pending
  // together. RunUntil then waits for both to complete.
  socket.JoinMulticast(second, joined.Callback());
  PP_MulticastMembership leave = {first.pp_resource(), 0, 0};
  socket.LeaveMulticast(leave, left.Callback());
  ASSERT_TRUE(RunUntil([&] { return joined.count && left.count; }));
  ASSERT_EQ(PP_OK, joined.result);
  ASSERT_EQ(PP_OK, left.result);

  Collector c{socket, {}, {}};
  c.Start();
  SendDatagram(sender_, "left", "239.2.0.1", port);
  SendDatagram(sender_, "kept", "239.2.0.2", port);
  // "left" is sent first, so if the leave had not taken effect it would be the first datagram
  // received.
  ASSERT_TRUE(RunUntil([&] { return !c.got.empty(); }));
  EXPECT_EQ("kept", c.got[0]);
}

TEST_F(NetnsTest, JoinRefusesWhatIsNoGroup) {
  pp::UDPSocketExtensionVendor socket(handle());
  SetUpUdp(socket, IPv4(0, 0, 0, 0, 7000));
  pp::NetAddress unicast = IPv4(127, 0, 0, 1, 7000);
  struct Case {
    const char* what;
    PP_MulticastMembership membership;
  } cases[] = {
      {"unicast address", {unicast.pp_resource(), 0, 0}},
      {"no address", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Completion joined;
    EXPECT_EQ(PP_OK_COMPLETIONPENDING, socket.JoinMulticast(c.membership, joined.Callback()));
    ASSERT_TRUE(Await(joined));
    // Only a negative result is required; the specific error code is not fixed.
    EXPECT_LT(joined.result, 0);
  }
}

TEST_F(NetnsTest, NamesResolveOnTheWorkerAndCompleteOnTheLoop) {
  PP_HostResolver_Hint any = {PP_NETADDRESS_FAMILY_UNSPECIFIED, 0};
  pp::HostResolver resolver(handle());
  Completion done;
  EXPECT_EQ(PP_OK_COMPLETIONPENDING, resolver.Resolve("localhost", 8554, any, done.Callback()));
  EXPECT_EQ(0, done.count);
  ASSERT_TRUE(Await(done));
  ASSERT_EQ(PP_OK, done.result);
  ASSERT_GE(resolver.GetNetAddressCount(), 1u);
  EXPECT_EQ("127.0.0.1:8554", resolver.GetNetAddress(0).DescribeAsString(true));  // IPv4 first

  pp::HostResolver missing(handle());
  Completion failed;
  // The .invalid top-level domain is reserved and never resolves, so the lookup fails without
  // depending on outside DNS.
  missing.Resolve("no-such-host.invalid", 80, any, failed.Callback());
  ASSERT_TRUE(Await(failed));
  EXPECT_EQ(PP_ERROR_NAME_NOT_RESOLVED, failed.result);
  EXPECT_EQ(0u, missing.GetNetAddressCount());

  // Released while the lookup runs: aborted once, and the late answer is dropped.
  Completion aborted;
  {
    // The resolver goes out of scope while its lookup is still running on the worker.
    pp::HostResolver gone(handle());
    gone.Resolve("localhost", 80, any, aborted.Callback());
  }
  ASSERT_TRUE(Await(aborted));
  EXPECT_EQ(PP_ERROR_ABORTED, aborted.result);
  // Running 100 ms after the abort gives the worker's late answer time to arrive. The count stays
  // at 1, so that answer never reaches the callback.
  browser().RunFor(0.1);
  EXPECT_EQ(1, aborted.count);
}

}  // namespace
