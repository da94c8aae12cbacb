// Sockets bound to a group's address share the group's kernel receive; each of
// them must still see exactly what a socket of its own would. Numbered
// datagrams are sent straight from a system socket (on loopback a send has
// reached every member when it returns), and each receiver's numbers are
// checked against what arrived between its join and its leave. Runs only in a
// private network namespace, like the other group tests.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace {


std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A platform socket that keeps one receive going and records the number that
// starts each datagram.
struct Receiver {
  explicit Receiver(const pp::InstanceHandle& h) : socket(h) {}
  pp::UDPSocketExtensionVendor socket;
  char buffer[65536];
  std::vector<int> got;
  std::vector<int32_t> sizes;
  int aborted = 0;
  void Start() {
    socket.RecvFrom(buffer, sizeof(buffer),
                    pp::CompletionCallbackWithOutput<pp::NetAddress>([this](int32_t result, pp::NetAddress) {
                      if (result < 0) {
                        if (result == PP_ERROR_ABORTED) ++aborted;
                        return;
                      }
                      got.push_back(std::stoi(std::string(buffer, static_cast<size_t>(result))));
                      sizes.push_back(result);
                      Start();
                    }));
  }
};

class FanoutTest : public GroupTest {
 protected:
  void TearDown() override {
    receivers_.clear();
    GroupTest::TearDown();
  }

  // A receiver set up as the module does it (reuse, bind, buffer, join),
  // bound to the group's own address, or to 0.0.0.0 with any_address.
  Receiver* Open(const char* group, uint16_t port, bool any_address = false, int buffer = 10240, bool join = true) {
    receivers_.push_back(std::make_unique<Receiver>(handle()));
    Receiver* r = receivers_.back().get();
    in_addr g;
    ::inet_pton(AF_INET, group, &g);
    const uint32_t host = ntohl(g.s_addr);
    const uint32_t bound = any_address ? 0 : host;
    SetUpUdp(r->socket, IPv4(static_cast<uint8_t>(bound >> 24), static_cast<uint8_t>(bound >> 16),
                             static_cast<uint8_t>(bound >> 8), static_cast<uint8_t>(bound), port));
    Completion set;
    r->socket.SetOption(PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE, pp::Var(buffer), set.Callback());
    EXPECT_TRUE(Await(set));
    EXPECT_EQ(PP_OK, set.result);
    if (join) {
      EXPECT_EQ(PP_OK, Membership(*r, group, port, true));
    }
    return r;
  }

  // A join or leave of group, from one source only when source is given.
  int32_t Membership(Receiver& r, const char* group, uint16_t port, bool join,
                     const pp::NetAddress* source = nullptr) {
    in_addr g;
    ::inet_pton(AF_INET, group, &g);
    const uint32_t host = ntohl(g.s_addr);
    pp::NetAddress address = IPv4(static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                                  static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host), port);
    PP_MulticastMembership membership = {address.pp_resource(), 0, source ? source->pp_resource() : 0};
    Completion done;
    EXPECT_EQ(PP_OK_COMPLETIONPENDING, join ? r.socket.JoinMulticast(membership, done.Callback())
                                            : r.socket.LeaveMulticast(membership, done.Callback()));
    EXPECT_TRUE(Await(done));
    return done.result;
  }

  // Sends the numbers [from, to), each padded to size bytes, without running the loop.
  void Send(const char* to, uint16_t port, int from, int until, size_t size = 16) {
    for (int i = from; i < until; ++i) {
      std::string text = std::to_string(i);
      text.resize(size, ' ');
      SendDatagram(sender_, text, to, port);
    }
  }

  // Runs the loop until each receiver has count datagrams, then a little more,
  // so that anything extra would show.
  void Collect(const std::vector<std::pair<Receiver*, size_t>>& wanted) {
    EXPECT_TRUE(RunUntil([&] {
      for (const auto& w : wanted)
        if (w.first->got.size() < w.second) return false;
      return true;
    }));
    browser().RunFor(0.02);
  }

  std::vector<std::unique_ptr<Receiver>> receivers_;
};

TEST_F(FanoutTest, EachSocketGetsWhatArrivesBetweenItsJoinAndItsLeaveInOrderOnce) {
  const char* g = "239.30.0.1";
  const uint16_t port = 7100;
  Receiver* a = Open(g, port);
  a->Start();
  // Still waiting in the shared receive, unread, when b joins: not b's.
  Receiver* b = Open(g, port, false, 10240, false);
  Send(g, port, 0, 10);
  EXPECT_EQ(PP_OK, Membership(*b, g, port, true));
  b->Start();
  Send(g, port, 10, 20);
  Receiver* c = Open(g, port);
  c->Start();
  Send(g, port, 20, 30);
  Collect({{a, 30}, {b, 20}, {c, 10}});

  EXPECT_EQ(PP_OK, Membership(*b, g, port, false));
  Send(g, port, 30, 40);
  Collect({{a, 40}, {c, 20}});
  // c closes with its receive pending; a and b go on.
  c->socket.Close();
  Send(g, port, 40, 50);
  EXPECT_EQ(PP_OK, Membership(*b, g, port, true));
  Send(g, port, 50, 60);
  Collect({{a, 60}, {b, 30}});

  EXPECT_EQ(Range(0, 60), a->got);
  EXPECT_EQ(Range(10, 30) + Range(50, 60), b->got);
  EXPECT_EQ(Range(20, 40), c->got);
  EXPECT_EQ(1, c->aborted);

  // The last one gone, the next starts afresh.
  a->socket.Close();
  b->socket.Close();
  Send(g, port, 60, 70);
  Receiver* d = Open(g, port);
  d->Start();
  Send(g, port, 70, 75);
  Collect({{d, 5}});
  EXPECT_EQ(Range(70, 75), d->got);
}

TEST_F(FanoutTest, DatagramsOfEverySizeArriveWholeAndInOrder) {
  // Small ones share their storage, longer ones than that storage holds get
  // their own, up to the longest a UDP datagram over IPv4 can be.
  const char* g = "239.30.0.9";
  const uint16_t port = 7190;
  Receiver* a = Open(g, port, false, 1 << 20);
  Receiver* b = Open(g, port, false, 1 << 20);
  a->Start();
  b->Start();
  const size_t sizes[] = {16, 65507, 1316, 16 * 1024, 16364, 40000, 1316, 1, 65507, 9000, 1316};
  std::vector<int32_t> sent;
  int n = 0;
  for (size_t size : sizes) {
    Send(g, port, n, n + 1, size);
    sent.push_back(static_cast<int32_t>(size));
    ++n;
    if (n % 4 == 0) browser().RunFor(0.01);  // some read alone, some together
  }
  Collect({{a, sent.size()}, {b, sent.size()}});
  for (Receiver* r : {a, b}) {
    EXPECT_EQ(Range(0, n), r->got);
    EXPECT_EQ(sent, r->sizes);
  }
}

TEST_F(FanoutTest, ReceivesThatAdvanceThroughABufferWriteOnlyTheirDatagrams) {
  // As a pre-buffering reader does: each receive asks for the room after the
  // last datagram, and the buffer is filled front to back, then again from
  // its start. Whatever the platform does to the pages it writes, nothing
  // past a datagram's end may change before a receive asks for that room,
  // whether the datagram comes from a shared group or the socket's own.
  struct Case {
    const char* name;
    bool any_address;
  };
  const Case cases[] = {{"shared", false}, {"own", true}};
  uint16_t port = 7210;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* g = "239.30.0.12";
    Receiver* r = Open(g, port, c.any_address, 1 << 20);
    Receiver* other = Open(g, port, c.any_address, 1 << 20);
    other->Start();
    const size_t kSize = 1316, kRoom = 10240;
    std::vector<char> buffer(64 * kSize + kRoom + 3000, '#');
    const std::vector<char> untouched(buffer.size(), '#');
    size_t pos = 0;
    int received = 0, overwritten = 0;
    std::vector<int> got;
    std::function<void()> arm = [&] {
      r->socket.RecvFrom(buffer.data() + pos, static_cast<int32_t>(kRoom),
                         pp::CompletionCallbackWithOutput<pp::NetAddress>([&](int32_t result, pp::NetAddress) {
                           if (result <= 0) return;
                           const size_t end = pos + static_cast<size_t>(result);
                           got.push_back(std::stoi(std::string(buffer.data() + pos, static_cast<size_t>(result))));
                           if (std::memcmp(buffer.data() + end, untouched.data(), buffer.size() - end) != 0) ++overwritten;
                           pos = end + kRoom > buffer.size() ? 0 : end;
                           if (pos == 0) buffer.assign(buffer.size(), '#');
                           ++received;
                           arm();
                         }));
    };
    arm();
    const int kCount = 150;  // the buffer filled twice over and some
    for (int i = 0; i < kCount; i += 10) {
      Send(g, port, i, i + 10, kSize);
      browser().RunFor(0.002);
    }
    Collect({{other, kCount}});
    EXPECT_TRUE(RunUntil([&] { return received == kCount; }));
    EXPECT_EQ(Range(0, kCount), got);
    EXPECT_EQ(0, overwritten);
    ++port;
  }
}

TEST_F(FanoutTest, ManyGroupsAndPortsStayApart) {
  // Ten groups on one port with three sockets each, the first group again on
  // a second port, a socket bound to 0.0.0.0 (which also takes datagrams
  // sent to the port on 127.0.0.1), and one bound to the first group but
  // joined to the second (which takes neither).
  const uint16_t port = 7200, other_port = 7201;
  const int kGroups = 10;
  std::vector<std::string> groups;
  std::vector<std::vector<Receiver*>> sockets(kGroups);
  for (int i = 0; i < kGroups; ++i) groups.push_back("239.31.0." + std::to_string(i + 1));
  for (int i = 0; i < kGroups; ++i)
    for (int k = 0; k < 3; ++k) sockets[static_cast<size_t>(i)].push_back(Open(groups[static_cast<size_t>(i)].c_str(), port));
  Receiver* other = Open(groups[0].c_str(), other_port);
  Receiver* any = Open(groups[0].c_str(), port, true);
  Receiver* crossed = Open(groups[0].c_str(), port, false, 10240, false);
  EXPECT_EQ(PP_OK, Membership(*crossed, groups[1].c_str(), port, true));
  for (auto& r : receivers_) r->Start();

  std::vector<int> any_wanted;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kGroups; ++i) Send(groups[static_cast<size_t>(i)].c_str(), port, 100 * i + round, 100 * i + round + 1);
    Send(groups[0].c_str(), other_port, 5000 + round, 5001 + round);
    Send("239.31.0.99", port, 6000 + round, 6001 + round);  // nobody's group
    Send("127.0.0.1", port, 7000 + round, 7001 + round);
    any_wanted.push_back(round);
    any_wanted.push_back(7000 + round);
    if (round % 5 == 4) browser().RunFor(0.001);
  }
  std::vector<std::pair<Receiver*, size_t>> wanted{{other, 20}, {any, 40}};
  for (auto& list : sockets)
    for (Receiver* r : list) wanted.push_back({r, 20});
  Collect(wanted);

  for (int i = 0; i < kGroups; ++i)
    for (Receiver* r : sockets[static_cast<size_t>(i)]) EXPECT_EQ(Range(100 * i, 100 * i + 20), r->got) << groups[static_cast<size_t>(i)];
  EXPECT_EQ(Range(5000, 5020), other->got);
  EXPECT_EQ(any_wanted, any->got);
  EXPECT_EQ(std::vector<int>(), crossed->got);
}

TEST_F(FanoutTest, AHundredSocketsGetADenseStreamThatPausesAndResumesWhole) {
  // With this many sockets a dense stream is read a few milliseconds apart;
  // after a pause it is read as it arrives again, until it is dense again. A
  // socket that joins after the pause and one that leaves before it see only
  // their own part.
  const char* g = "239.34.0.1";
  const uint16_t port = 7500;
  std::vector<Receiver*> many;
  for (int i = 0; i < 100; ++i) many.push_back(Open(g, port));
  for (Receiver* r : many) r->Start();
  Receiver* leaving = many.back();

  auto stream = [&](int from, int until) {
    for (int i = from; i < until; i += 4) {
      Send(g, port, i, i + 4 < until ? i + 4 : until);
      browser().RunFor(0.0002);
    }
  };
  stream(0, 400);
  Collect({{leaving, 400}});
  EXPECT_EQ(PP_OK, Membership(*leaving, g, port, false));
  browser().RunFor(0.05);  // the pause
  Receiver* late = Open(g, port);
  late->Start();
  Send(g, port, 400, 401);  // one alone, then dense again
  browser().RunFor(0.01);
  stream(401, 800);

  std::vector<std::pair<Receiver*, size_t>> wanted{{late, 400}};
  for (Receiver* r : many)
    if (r != leaving) wanted.push_back({r, 800});
  Collect(wanted);
  for (Receiver* r : many) {
    if (r == leaving) continue;
    ASSERT_EQ(Range(0, 800), r->got);
  }
  EXPECT_EQ(Range(0, 400), leaving->got);
  EXPECT_EQ(Range(400, 800), late->got);
}

TEST_F(FanoutTest, ALaggingSocketOverflowsAlone) {
  // A small receive buffer: the lagging socket's backlog holds a few
  // datagrams of 1000 bytes, as its kernel buffer would.
  browser().SetUdpReceiveBufferFloor(16384);
  const char* g = "239.32.0.1";
  const uint16_t port = 7300;
  Receiver* reader = Open(g, port, false, 16384);
  Receiver* lagging = Open(g, port, false, 16384);
  reader->Start();
  for (int i = 0; i < 60; ++i) {
    Send(g, port, i, i + 1, 1000);
    ASSERT_TRUE(RunUntil([&] { return reader->got.size() == static_cast<size_t>(i + 1); }));
  }
  lagging->Start();
  Collect({{lagging, 1}});
  Send(g, port, 60, 70, 1000);
  Collect({{reader, 70}, {lagging, 11}});

  EXPECT_EQ(Range(0, 70), reader->got);
  // The oldest that fitted, then nothing until the backlog had room again.
  const size_t kept = lagging->got.size() - 10;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 60u);
  EXPECT_EQ(Range(0, static_cast<int>(kept)) + Range(60, 70), lagging->got);
}

TEST_F(FanoutTest, MembershipAnswersAreTheSocketsOwn) {
  // The same calls on a socket bound to the group (sharing) and on one bound
  // to 0.0.0.0 (not sharing) give the same answers.
  const char* g = "239.33.0.1";
  const uint16_t port = 7400;
  Receiver* shared = Open(g, port);
  Receiver* own = Open(g, port, true);
  struct Step {
    const char* what;
    const char* group;
    bool join;
    int32_t expected;
  } steps[] = {
      {"join again", g, true, PP_ERROR_ADDRESS_IN_USE},
      {"leave", g, false, PP_OK},
      {"leave again", g, false, PP_ERROR_ADDRESS_INVALID},
      {"join a unicast address", "127.0.0.1", true, PP_ERROR_BADARGUMENT},
      {"join once more", g, true, PP_OK},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.expected, Membership(*shared, s.group, port, s.join));
    EXPECT_EQ(s.expected, Membership(*own, s.group, port, s.join));
  }
  // Joined again: both receive.
  shared->Start();
  own->Start();
  Send(g, port, 0, 3);
  Collect({{shared, 3}, {own, 3}});
  EXPECT_EQ(Range(0, 3), shared->got);
  EXPECT_EQ(Range(0, 3), own->got);
}

TEST_F(FanoutTest, AReceivePendingWhenTheSocketStopsSharingCompletesFromItsOwn) {
  // A join made while a receive waits for the shared receiver stops the
  // sharing (whether the system takes it or refuses it as a second join of
  // the same group): the receive takes the next datagram from the socket's
  // own kernel socket.
  struct Case {
    const char* what;
    const char* join;
    int32_t answer;
  } cases[] = {
      {"a second group", "239.35.0.2", PP_OK},
      {"the same group again", "239.35.0.1", PP_ERROR_ADDRESS_IN_USE},
  };
  const char* g = "239.35.0.1";
  uint16_t port = 7600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver* r = Open(g, ++port);
    r->Start();
    Send(g, port, 0, 3);
    Collect({{r, 3}});
    EXPECT_EQ(c.answer, Membership(*r, c.join, port, true));
    Send(g, port, 3, 6);
    Collect({{r, 6}});
    EXPECT_EQ(Range(0, 6), r->got);
  }
}

TEST_F(FanoutTest, WhatTheSocketsOwnHeldBeforeItSharesNeverComesOut) {
  // A join from one source is the socket's own: what it brings and is left
  // unread stays on the socket's own kernel socket. A plain join of the group
  // then shares it, and once that is left the receive looks at the socket's
  // own again: nothing from before the plain join may come out there.
  const char* g = "239.36.0.1";
  const uint16_t port = 7700;
  Receiver* r = Open(g, port, false, 10240, false);
  const pp::NetAddress source = IPv4(127, 0, 0, 1, 0);
  EXPECT_EQ(PP_OK, Membership(*r, g, port, true, &source));
  Send(g, port, 0, 5);
  EXPECT_EQ(PP_OK, Membership(*r, g, port, false, &source));
  EXPECT_EQ(PP_OK, Membership(*r, g, port, true));
  r->Start();
  Send(g, port, 5, 10);
  Collect({{r, 5}});
  EXPECT_EQ(PP_OK, Membership(*r, g, port, false));
  Send(g, port, 10, 12);
  browser().RunFor(0.05);
  EXPECT_EQ(Range(5, 10), r->got);
}

}  // namespace
