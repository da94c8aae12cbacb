// What the wrappers do when the browser withdraws or replaces an interface.
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace {

class InterfacesTest : public PlatformTest {};

// The table covers both TCP versions offered, each one withdrawn alone, and both withdrawn. Only
// the last case makes the wrapper unavailable, so either version alone is enough for IsAvailable
// and for the constructor to yield a resource.
TEST_F(InterfacesTest, TcpIsAvailableWhileEitherVersionIsOffered) {
  struct Case {
    std::vector<const char*> withdrawn;
    bool available;
  } cases[] = {
      {{}, true},
      {{PPB_TCPSOCKET_INTERFACE_1_0}, true},
      {{PPB_TCPSOCKET_INTERFACE_1_1}, true},
      {{PPB_TCPSOCKET_INTERFACE_1_0, PPB_TCPSOCKET_INTERFACE_1_1}, false},
  };
  for (const Case& c : cases) {
    // Withdrawals would otherwise carry over between cases. The third case withdraws 1.1 after the
    // second withdrew 1.0, so without this restore it would run with both gone and see false
    // instead of true.
    browser().RestoreInterfaces();
    for (const char* name : c.withdrawn) browser().WithdrawInterface(name);
    // The trace shows only how many names were withdrawn (0, 1, 1, 2), so the two
    // single-withdrawal cases carry the same label.
    SCOPED_TRACE(c.withdrawn.size());
    EXPECT_EQ(c.available, pp::TCPSocket::IsAvailable());
    EXPECT_EQ(c.available, !pp::TCPSocket(handle()).is_null());
  }
}

TEST_F(InterfacesTest, ConstructorsGiveNullWithoutTheirInterface) {
  browser().WithdrawInterface(PPB_UDPSOCKET_INTERFACE_1_0);
  browser().WithdrawInterface(PPB_HOSTRESOLVER_INTERFACE_1_0);
  browser().WithdrawInterface(PPB_NETADDRESS_INTERFACE_1_0);
  EXPECT_FALSE(pp::UDPSocket::IsAvailable());
  EXPECT_FALSE(pp::UDPSocketExtensionVendor::IsAvailable());
  EXPECT_FALSE(pp::HostResolver::IsAvailable());
  EXPECT_FALSE(pp::NetAddress::IsAvailable());
  EXPECT_TRUE(pp::UDPSocket(handle()).is_null());
  EXPECT_TRUE(pp::UDPSocketExtensionVendor(handle()).is_null());
  EXPECT_TRUE(pp::HostResolver(handle()).is_null());
  // Loopback builds a NetAddress, so it also comes back null once the NetAddress interface is
  // withdrawn.
  EXPECT_TRUE(Loopback(80).is_null());

  // Here availability and creation part ways: IsAvailable needs the vendor extension, while the
  // constructor still gives a resource without it.
  browser().RestoreInterfaces();
  browser().WithdrawInterface(PPB_UDPSOCKET_EXTENSION_VENDOR_INTERFACE_0_1);
  EXPECT_FALSE(pp::UDPSocketExtensionVendor::IsAvailable());
  EXPECT_FALSE(pp::UDPSocketExtensionVendor(handle()).is_null());  // made through the UDP interface
}

// Each start call, made on a socket created while everything was offered, after
// the named interfaces were withdrawn.
TEST_F(InterfacesTest, StartCallsCompleteLaterWhenTheirInterfaceIsGone) {
  // All four objects are made while every interface is offered, so each case exercises a call on
  // an existing resource rather than a constructor that returns null.
  pp::TCPSocket tcp(handle());
  pp::UDPSocketExtensionVendor udp(handle());
  pp::HostResolver resolver(handle());
  pp::NetAddress addr = Loopback(0);
  // Its address never decides a result: every join and leave case expects PP_ERROR_NOINTERFACE.
  PP_MulticastMembership membership = {addr.pp_resource(), 0, 0};
  PP_HostResolver_Hint hint = {PP_NETADDRESS_FAMILY_UNSPECIFIED, 0};
  char buffer[16];

  using Call = std::function<int32_t(const pp::CompletionCallback&)>;
  struct Case {
    const char* what;
    std::vector<const char*> withdrawn;
    Call call;
    int32_t expected;
  } cases[] = {
      {"tcp bind with only 1.0", {PPB_TCPSOCKET_INTERFACE_1_1},
       [&](const pp::CompletionCallback& cb) { return tcp.Bind(addr, cb); }, PP_ERROR_NOINTERFACE},
      {"tcp listen with only 1.0", {PPB_TCPSOCKET_INTERFACE_1_1},
       [&](const pp::CompletionCallback& cb) { return tcp.Listen(20, cb); }, PP_ERROR_NOINTERFACE},
      {"tcp accept with only 1.0", {PPB_TCPSOCKET_INTERFACE_1_1},
       [&](const pp::CompletionCallback& cb) {
         // Accept reports through an output callback. This adapter passes only the result code on
         // to the plain callback and drops the accepted socket, so the loop below can treat every
         // case alike.
         pp::CompletionCallbackWithOutput<pp::TCPSocket> out([cb](int32_t r, pp::TCPSocket) { cb.Run(r); });
         return tcp.Accept(out);
       },
       PP_ERROR_NOINTERFACE},
      // Read goes on through 1.0; the socket is not connected, so the real one refuses.
      {"tcp read with only 1.0", {PPB_TCPSOCKET_INTERFACE_1_1},
       [&](const pp::CompletionCallback& cb) { return tcp.Read(buffer, 10, cb); }, PP_ERROR_FAILED},
      {"tcp read with neither", {PPB_TCPSOCKET_INTERFACE_1_1, PPB_TCPSOCKET_INTERFACE_1_0},
       [&](const pp::CompletionCallback& cb) { return tcp.Read(buffer, 10, cb); }, PP_ERROR_NOINTERFACE},
      {"tcp write with neither", {PPB_TCPSOCKET_INTERFACE_1_1, PPB_TCPSOCKET_INTERFACE_1_0},
       [&](const pp::CompletionCallback& cb) { return tcp.Write("x", 1, cb); }, PP_ERROR_NOINTERFACE},
      {"udp option", {PPB_UDPSOCKET_INTERFACE_1_0},
       [&](const pp::CompletionCallback& cb) {
         return udp.SetOption(PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var(true), cb);
       },
       PP_ERROR_NOINTERFACE},
      {"udp bind", {PPB_UDPSOCKET_INTERFACE_1_0},
       [&](const pp::CompletionCallback& cb) { return udp.Bind(addr, cb); }, PP_ERROR_NOINTERFACE},
      {"udp recvfrom", {PPB_UDPSOCKET_INTERFACE_1_0},
       [&](const pp::CompletionCallback& cb) {
         pp::CompletionCallbackWithOutput<pp::NetAddress> out([cb](int32_t r, pp::NetAddress) { cb.Run(r); });
         return udp.RecvFrom(buffer, 10, out);
       },
       PP_ERROR_NOINTERFACE},
      {"udp sendto", {PPB_UDPSOCKET_INTERFACE_1_0},
       [&](const pp::CompletionCallback& cb) { return udp.SendTo("x", 1, addr, cb); }, PP_ERROR_NOINTERFACE},
      {"join", {PPB_UDPSOCKET_EXTENSION_VENDOR_INTERFACE_0_1},
       [&](const pp::CompletionCallback& cb) { return udp.JoinMulticast(membership, cb); }, PP_ERROR_NOINTERFACE},
      {"leave", {PPB_UDPSOCKET_EXTENSION_VENDOR_INTERFACE_0_1},
       [&](const pp::CompletionCallback& cb) { return udp.LeaveMulticast(membership, cb); }, PP_ERROR_NOINTERFACE},
      {"resolve", {PPB_HOSTRESOLVER_INTERFACE_1_0},
       [&](const pp::CompletionCallback& cb) { return resolver.Resolve("127.0.0.1", 80, hint, cb); },
       PP_ERROR_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browser().RestoreInterfaces();
    for (const char* name : c.withdrawn) browser().WithdrawInterface(name);
    Completion done;
    // Even when the interface is missing, the call never completes synchronously. A count of 0
    // right after the call shows the callback did not run inside it.
    EXPECT_EQ(PP_OK_COMPLETIONPENDING, c.call(done.Callback()));
    EXPECT_EQ(0, done.count);
    ASSERT_TRUE(Await(done));
    EXPECT_EQ(c.expected, done.result);
    // Running the loop a while longer before checking the count proves the callback ran exactly
    // once. A second completion, for example from the real interface, would make the count 2.
    browser().RunFor(0.005);
    EXPECT_EQ(1, done.count);
  }

  // The queries without a callback give empty answers.
  browser().WithdrawInterface(PPB_NETADDRESS_INTERFACE_1_0);
  // The last case left the host resolver interface withdrawn and nothing restores it, so the
  // resolver queries below run without their interface too.
  EXPECT_EQ("", addr.DescribeAsString(true));
  EXPECT_EQ(PP_NETADDRESS_FAMILY_UNSPECIFIED, addr.GetFamily());
  EXPECT_EQ(0u, resolver.GetNetAddressCount());
  EXPECT_TRUE(resolver.GetNetAddress(0).is_null());
}

TEST_F(InterfacesTest, NullResourcesCompleteWithBadResourceUnlessTheInterfaceIsGone) {
  // Default-constructed wrappers hold no resource. Their calls still return
  // PP_OK_COMPLETIONPENDING and report the problem only through the callback.
  pp::UDPSocket null_udp;
  pp::TCPSocket null_tcp;
  Completion a, b, c;
  EXPECT_EQ(PP_OK_COMPLETIONPENDING, null_udp.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true), a.Callback()));
  EXPECT_EQ(PP_OK_COMPLETIONPENDING, null_tcp.Write("x", 1, b.Callback()));
  // a and b were issued before this withdrawal but complete after it, and they still get
  // PP_ERROR_BADRESOURCE. c, issued after it, gets PP_ERROR_NOINTERFACE, so a missing interface is
  // reported ahead of a null resource.
  browser().WithdrawInterface(PPB_UDPSOCKET_INTERFACE_1_0);
  EXPECT_EQ(PP_OK_COMPLETIONPENDING, null_udp.SetOption(PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true), c.Callback()));
  // The order in which the three complete is not asserted, only that all of them do.
  ASSERT_TRUE(RunUntil([&] { return a.count && b.count && c.count; }));
  EXPECT_EQ(PP_ERROR_BADRESOURCE, a.result);
  EXPECT_EQ(PP_ERROR_BADRESOURCE, b.result);
  EXPECT_EQ(PP_ERROR_NOINTERFACE, c.result);
  null_tcp.Close();  // harmless
}

// A test's stand-in that records the calls and hands them on to the real one.
class RecordingTcp : public ppb::TCPSocketInterface {
 public:
  // RecordingTcp never deletes real_, so the real interface must outlive the recording.
  explicit RecordingTcp(ppb::TCPSocketInterface* real) : real_(real) {}
  // One entry per forwarded call, in call order. Listen and Write add their argument so that the
  // expected list can check it.
  std::vector<std::string> calls;

  PP_Resource Create(PP_Instance instance) override {
    calls.push_back("create");
    return real_->Create(instance);
  }
  int32_t Bind(PP_Resource s, PP_Resource addr, const pp::CompletionCallback& cb) override {
    calls.push_back("bind");
    return real_->Bind(s, addr, cb);
  }
  int32_t Listen(PP_Resource s, int32_t backlog, const pp::CompletionCallback& cb) override {
    calls.push_back("listen " + std::to_string(backlog));
    return real_->Listen(s, backlog, cb);
  }
  int32_t Accept(PP_Resource s, PP_Resource* accepted, const pp::CompletionCallback& cb) override {
    calls.push_back("accept");
    return real_->Accept(s, accepted, cb);
  }
  int32_t Read(PP_Resource s, char* buffer, int32_t n, const pp::CompletionCallback& cb) override {
    calls.push_back("read");
    return real_->Read(s, buffer, n, cb);
  }
  int32_t Write(PP_Resource s, const char* buffer, int32_t n, const pp::CompletionCallback& cb) override {
    // The string is built from exactly n bytes rather than up to a terminator, so "write hey"
    // shows precisely the bytes handed on.
    calls.push_back("write " + std::string(buffer, static_cast<size_t>(n)));
    return real_->Write(s, buffer, n, cb);
  }
  void Close(PP_Resource s) override {
    calls.push_back("close");
    real_->Close(s);
  }

 private:
  ppb::TCPSocketInterface* real_;
};

TEST_F(InterfacesTest, AReplacementIsUsedUntilTheRealOneIsRestored) {
  // The replacement is installed for version 1.1 only. Every TCP call made through it, including
  // those inside Connection, is recorded before being forwarded.
  RecordingTcp recording(browser().RealTCPSocket());
  browser().SetInterface(PPB_TCPSOCKET_INTERFACE_1_1, &recording);

  int client = -1;
  pp::TCPSocket connection = Connection(&client);
  Completion wrote;
  connection.Write("hey", 3, wrote.Callback());
  ASSERT_TRUE(Await(wrote));
  EXPECT_EQ(3, wrote.result);
  EXPECT_TRUE(RunUntil([&] { return Pending(client) == "hey"; }));
  connection.Close();
  // The first four entries come from setting up the connection (a listen backlog of 20 included),
  // then the write and the close.
  EXPECT_EQ((std::vector<std::string>{"create", "bind", "listen 20", "accept", "write hey", "close"}),
            recording.calls);

  browser().RestoreInterfaces();
  // After the restore, the table handed out for 1.1 is the real one again.
  EXPECT_EQ(static_cast<const void*>(browser().RealTCPSocket()), browser().GetInterface(PPB_TCPSOCKET_INTERFACE_1_1));
  pp::TCPSocket other(handle());
  // Creating a socket after the restore adds no "create" entry, which shows the replacement is no
  // longer consulted.
  EXPECT_EQ(6u, recording.calls.size());
  ::close(client);
}

}  // namespace
