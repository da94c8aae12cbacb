// What the platform tests share: a small module of their own, a fixture that
// starts it in a fresh browser, completion recorders and loopback helpers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pp/completion_callback.h"
#include "pp/host_resolver.h"
#include "pp/instance.h"
#include "pp/module.h"
#include "pp/net_address.h"
#include "pp/tcp_socket.h"
#include "pp/udp_socket.h"
#include "pp/var.h"
#include "ppb/browser.h"

// True when loopback is the only interface: a private network namespace, where
// tests may join groups and resolve names.
inline bool OnlyLoopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if (i->ifa_name != nullptr && std::string(i->ifa_name) != "lo") only = false;
  ::freeifaddrs(list);
  return only;
}

// ---- the test module (test_module.cpp) ----
namespace testmod {

// What the module and its instances did, in order ("init a=1", "message hi", ...).
extern std::vector<std::string> log;
extern int modules_alive;
extern int instances_alive;
// Knobs for the next start.
extern bool create_no_module;
extern bool module_init_fails;

void Reset();

}  // namespace testmod

// ---- completions ----

// Counts the runs of its callbacks and keeps the last result.
struct Completion {
  int count = 0;
  int32_t result = 0;
  pp::CompletionCallback Callback() {
    return pp::CompletionCallback([this](int32_t r) {
      ++count;
      result = r;
    });
  }
};

template <typename T>
struct OutputCompletion {
  int count = 0;
  int32_t result = 0;
  T value;
  pp::CompletionCallbackWithOutput<T> Callback() {
    return pp::CompletionCallbackWithOutput<T>([this](int32_t r, T v) {
      ++count;
      result = r;
      value = v;
    });
  }
};

// ---- the fixture ----

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser().ResetForTesting();
#ifdef QUORVEL_TEST_PLAIN_SENDS
    browser().SetBatchedSends(ppb::BatchedSends::kNever);
#else
    browser().SetBatchedSends(ppb::BatchedSends::kAlways);
#endif
    testmod::Reset();
    ASSERT_EQ(PP_OK, browser().StartModule());
    instance_ = browser().CreateInstance();
    ASSERT_NE(0, instance_);
  }
  void TearDown() override { browser().ResetForTesting(); }

  static ppb::Browser& browser() { return ppb::Browser::Get(); }
  pp::InstanceHandle handle() const { return pp::InstanceHandle(instance_); }

  // Runs the loop until done holds; false after a generous time without it.
  static bool RunUntil(const std::function<bool()>& done) { return browser().RunUntil(done, 10.0); }
  static bool Await(const Completion& c, int n = 1) {
    return RunUntil([&] { return c.count >= n; });
  }
  template <typename T>
  static bool Await(const OutputCompletion<T>& c) {
    return RunUntil([&] { return c.count >= 1; });
  }

  pp::NetAddress IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) const {
    PP_NetAddress_IPv4 addr;
    addr.port = htons(port);
    addr.addr[0] = a;
    addr.addr[1] = b;
    addr.addr[2] = c;
    addr.addr[3] = d;
    return pp::NetAddress(handle(), addr);
  }
  pp::NetAddress Loopback(uint16_t port) const { return IPv4(127, 0, 0, 1, port); }

  // A listening TCP socket on 127.0.0.1; its port goes to *port.
  pp::TCPSocket Listen(uint16_t* port) {
    *port = FreePort(SOCK_STREAM);
    pp::TCPSocket listener(handle());
    Completion bound, listening;
    EXPECT_EQ(PP_OK_COMPLETIONPENDING, listener.Bind(Loopback(*port), bound.Callback()));
    EXPECT_TRUE(Await(bound));
    EXPECT_EQ(PP_OK, bound.result);
    EXPECT_EQ(PP_OK_COMPLETIONPENDING, listener.Listen(20, listening.Callback()));
    EXPECT_TRUE(Await(listening));
    EXPECT_EQ(PP_OK, listening.result);
    return listener;
  }

  // One accepted connection and the client's end of it (*client).
  pp::TCPSocket Connection(int* client) {
    uint16_t port = 0;
    listener_ = Listen(&port);
    *client = Connect(port);
    OutputCompletion<pp::TCPSocket> accepted;
    listener_.Accept(accepted.Callback());
    EXPECT_TRUE(Await(accepted));
    EXPECT_EQ(PP_OK, accepted.result);
    EXPECT_FALSE(accepted.value.is_null());
    return accepted.value;
  }

  // ---- plain system sockets for the other end ----

  static uint16_t FreePort(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
  }

  static int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa))) << std::strerror(errno);
    return fd;
  }

  static void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }

  // What is waiting on fd now (empty when nothing is).
  static std::string Pending(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Whether the peer of fd has ended its side (a read gives 0 or an error).
  static bool PeerEnded(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  static int UdpSocket(uint16_t port = 0, uint32_t addr = INADDR_LOOPBACK) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa))) << std::strerror(errno);
    return fd;
  }

  static uint16_t LocalPort(int fd) {
    sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  static void SendDatagram(int fd, const std::string& bytes, const char* to, uint16_t port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, to, &sa.sin_addr);
    sa.sin_port = htons(port);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)))
        << std::strerror(errno);
  }

  // Every option the module sets, then a bind to 0.0.0.0 (or to addr) at port.
  void SetUpUdp(pp::UDPSocket& socket, const pp::NetAddress& addr) {
    const std::pair<PP_UDPSocket_Option, pp::Var> options[] = {
        {PP_UDPSOCKET_OPTION_ADDRESS_REUSE, pp::Var(true)},
        {PP_UDPSOCKET_OPTION_BROADCAST, pp::Var(true)},
    };
    for (const auto& option : options) {
      Completion set;
      ASSERT_EQ(PP_OK_COMPLETIONPENDING, socket.SetOption(option.first, option.second, set.Callback()));
      ASSERT_TRUE(Await(set));
      ASSERT_EQ(PP_OK, set.result);
    }
    Completion bound;
    ASSERT_EQ(PP_OK_COMPLETIONPENDING, socket.Bind(addr, bound.Callback()));
    ASSERT_TRUE(Await(bound));
    ASSERT_EQ(PP_OK, bound.result);
  }

  PP_Instance instance_ = 0;
  pp::TCPSocket listener_;
};

// Tests that join groups: they run only in a private network namespace (and
// are skipped elsewhere), with a plain system socket to send from.
class GroupTest : public PlatformTest {
 protected:
  void SetUp() override {
    if (!OnlyLoopback()) GTEST_SKIP() << "not in a private network namespace";
    PlatformTest::SetUp();
    sender_ = UdpSocket(0, INADDR_LOOPBACK);
  }
  void TearDown() override {
    if (sender_ >= 0) ::close(sender_);
    PlatformTest::TearDown();
  }

  int sender_ = -1;
};
