// TCP over real sockets on 127.0.0.1.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

class TcpTest : public PlatformTest {
 protected:
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    PlatformTest::TearDown();
  }
  int Track(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  pp::TCPSocket Accepted(int* client) {
    pp::TCPSocket s = Connection(client);
    Track(*client);
    return s;
  }
  std::vector<int> fds_;
};

TEST_F(TcpTest, ReadReturnsWhatIsWaitingThenZeroAtTheEnd) {
  int client;
  pp::TCPSocket conn = Accepted(&client);
  char buf[10];

  Completion first;
  ASSERT_EQ(PP_OK_COMPLETIONPENDING, conn.Read(buf, sizeof(buf), first.Callback()));
  EXPECT_EQ(0, first.count);
  SendAll(client, "hello");
  ASSERT_TRUE(Await(first));
  EXPECT_EQ(5, first.result);
  EXPECT_EQ("hello", std::string(buf, 5));

  // One read at a time: a second one while the first waits is refused.
  Completion waiting, second;
  conn.Read(buf, sizeof(buf), waiting.Callback());
  conn.Read(buf, sizeof(buf), second.Callback());
  ASSERT_TRUE(Await(second));
  EXPECT_EQ(PP_ERROR_INPROGRESS, second.result);
  EXPECT_EQ(0, waiting.count);
  SendAll(client, "!");
  ASSERT_TRUE(Await(waiting));
  EXPECT_EQ(1, waiting.result);

  // Already waiting: taken at once, but still reported later.
  SendAll(client, "0123456789abcdefghijklmno");
  std::string got;
  while (got.size() < 25) {
    Completion more;
    conn.Read(buf, sizeof(buf), more.Callback());
    EXPECT_EQ(0, more.count);
    ASSERT_TRUE(Await(more));
    ASSERT_GT(more.result, 0);
    got.append(buf, static_cast<size_t>(more.result));
  }
  EXPECT_EQ("0123456789abcdefghijklmno", got);

  ::shutdown(client, SHUT_WR);
  for (int i = 0; i < 2; ++i) {
    Completion end;
    conn.Read(buf, sizeof(buf), end.Callback());
    ASSERT_TRUE(Await(end));
    EXPECT_EQ(0, end.result);
  }

  // Bad arguments are refused.
  Completion a, b;
  conn.Read(buf, 0, a.Callback());
  conn.Read(nullptr, 5, b.Callback());
  ASSERT_TRUE(RunUntil([&] { return a.count && b.count; }));
  EXPECT_EQ(PP_ERROR_BADARGUMENT, a.result);
  EXPECT_EQ(PP_ERROR_BADARGUMENT, b.result);
}

struct Acceptor {
  int calls = 0;
  void Done(int32_t, pp::TCPSocket) { ++calls; }
};

struct Reader {
  std::vector<char> buffer = std::vector<char>(16, 'x');
  int calls = 0;
  void Done(int32_t) { ++calls; }
};

TEST_F(TcpTest, ReadForAGoneOwnerLeavesItsBufferAndTheBytesAlone) {
  int client;
  pp::TCPSocket conn = Accepted(&client);
  Reader reader;
  auto factory = std::make_unique<pp::CompletionCallbackFactory<Reader>>(&reader);
  ASSERT_EQ(PP_OK_COMPLETIONPENDING,
            conn.Read(reader.buffer.data(), 16, factory->NewCallback(&Reader::Done)));
  factory.reset();  // the owner goes; its buffer might go with it
  SendAll(client, "payload");
  browser().RunFor(0.05);
  EXPECT_EQ(0, reader.calls);
  EXPECT_EQ(std::string(16, 'x'), std::string(reader.buffer.begin(), reader.buffer.end()));

  // The bytes are still there for the next reader.
  char buf[16];
  Completion next;
  conn.Read(buf, sizeof(buf), next.Callback());
  ASSERT_TRUE(Await(next));
  EXPECT_EQ("payload", std::string(buf, static_cast<size_t>(next.result)));
}

// Reads everything from fd on a thread of its own until the peer ends.
class Drain {
 public:
  explicit Drain(int fd) : thread_([this, fd] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      data_.append(buf, static_cast<size_t>(n));
      size_ += static_cast<size_t>(n);
    }
  }) {}
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }
  size_t size() const { return size_; }
  const std::string& Join() {
    thread_.join();
    return data_;
  }

 private:
  std::string data_;
  std::atomic<size_t> size_{0};
  std::thread thread_;
};

// Writes connection i's block of a round: size bytes of its letter, the
// round's number first; what its stream must then hold and the write's size
// are recorded, and so is the write's result when it completes.
void WriteBlock(pp::TCPSocket& conn, int i, int round, int32_t size, std::string& expected,
                std::vector<int32_t>& sizes, std::vector<int32_t>& results) {
  std::string block(static_cast<size_t>(size), static_cast<char>('A' + i));
  block[0] = static_cast<char>(round);
  expected += block;
  sizes.push_back(size);
  conn.Write(block.data(), size, pp::CompletionCallback([&results](int32_t r) { results.push_back(r); }));
}

// Once every write to conns has completed, closes them and checks what each
// peer (drained by drains) got against expected, the bytes written to it,
// whose writes had sizes and completed with results: a connection not closed
// on the way got exactly its bytes and every write reported them; one closed
// on the way got a prefix of them that holds every write that completed, and
// its other writes were aborted. Every write completes exactly once.
void ExpectStreams(std::vector<pp::TCPSocket>& conns, std::vector<std::unique_ptr<Drain>>& drains,
                   const std::vector<std::string>& expected, const std::vector<std::vector<int32_t>>& sizes,
                   const std::vector<std::vector<int32_t>>& results, const std::function<bool(int)>& closed) {
  const int connections = static_cast<int>(conns.size());
  ASSERT_TRUE(ppb::Browser::Get().RunUntil(
      [&] {
        for (int i = 0; i < connections; ++i)
          if (results[i].size() != sizes[i].size()) return false;
        return true;
      },
      10.0));
  for (pp::TCPSocket& c : conns) c.Close();
  for (int i = 0; i < connections; ++i) {
    const std::string& got = drains[i]->Join();
    if (!closed(i)) {
      EXPECT_TRUE(got == expected[i]) << "connection " << i << ": " << got.size() << " of " << expected[i].size();
      EXPECT_EQ(sizes[i], results[i]) << "connection " << i;
      continue;
    }
    size_t done = 0, completed = 0;
    while (completed < results[i].size() && results[i][completed] == sizes[i][completed])
      done += static_cast<size_t>(sizes[i][completed++]);
    for (size_t k = completed; k < results[i].size(); ++k) EXPECT_EQ(PP_ERROR_ABORTED, results[i][k]);
    EXPECT_GE(got.size(), done) << "connection " << i;
    EXPECT_TRUE(expected[i].compare(0, got.size(), got) == 0) << "connection " << i;
  }
  ppb::Browser::Get().RunFor(0.01);
  for (int i = 0; i < connections; ++i) EXPECT_EQ(sizes[i].size(), results[i].size());  // each exactly once
}

TEST_F(TcpTest, WritesStartedBackToBackArriveWholeAndInOrder) {
  browser().SetWriteQueueCap(64u << 20);
  int client;
  pp::TCPSocket conn = Accepted(&client);

  std::string expected;
  std::vector<int32_t> sizes;
  std::vector<int32_t> results;
  std::vector<int> order;
  auto start = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int index = static_cast<int>(sizes.size());
      const int32_t size = 1 + (index * 7919) % 30000;
      std::string block(static_cast<size_t>(size), static_cast<char>('a' + index % 26));
      block[0] = static_cast<char>(index & 0xff);
      expected += block;
      sizes.push_back(size);
      results.push_back(0);
      conn.Write(block.data(), size, pp::CompletionCallback([&, index](int32_t r) {
                   results[static_cast<size_t>(index)] = r;
                   order.push_back(index);
                 }));
      // The caller's bytes were taken during the call.
      std::fill(block.begin(), block.end(), '#');
    }
  };
  start(600);  // far more than the socket takes at once
  EXPECT_TRUE(order.empty());
  Drain drain(client);
  browser().RunFor(0.01);
  start(600);  // some behind pending ones, some maybe straight out
  ASSERT_TRUE(RunUntil([&] { return order.size() == sizes.size(); }));
  conn.Close();
  const std::string& got = drain.Join();

  ASSERT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got);
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], results[i]) << i;
    EXPECT_EQ(static_cast<int>(i), order[i]);
  }
  browser().RunFor(0.01);
  EXPECT_EQ(sizes.size(), order.size());  // each exactly once
}

// Connections written in turn share the memory of their queues: each still
// gets exactly its own bytes, in order, each write completes once, and
// connections closed half-way disturb no other.
TEST_F(TcpTest, ManyConnectionsWrittenInTurnEachGetTheirOwnBytesInOrder) {
  browser().SetWriteQueueCap(64u << 20);
  constexpr int kConnections = 40;  // more than the queues' shared chunks
  constexpr int kRounds = 120;
  constexpr int kClosed = 4;  // the first ones, half-way through
  std::vector<pp::TCPSocket> conns;
  std::vector<std::unique_ptr<Drain>> drains;
  for (int i = 0; i < kConnections; ++i) {
    int client;
    conns.push_back(Accepted(&client));
    drains.push_back(std::make_unique<Drain>(client));
  }
  std::vector<std::string> expected(kConnections);
  std::vector<std::vector<int32_t>> sizes(kConnections);
  std::vector<std::vector<int32_t>> results(kConnections);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      if (i < kClosed && round > kRounds / 2) continue;
      // Some rounds write more than a queue keeps in a shared chunk.
      const int32_t size = 1 + (round * 7919 + i * 104729) % (round % 10 == 0 ? 200000 : 9000);
      WriteBlock(conns[i], i, round, size, expected[i], sizes[i], results[i]);
    }
    browser().Poll();
    if (round == kRounds / 2)
      for (int i = 0; i < kClosed; ++i) conns[i].Close();
  }
  ExpectStreams(conns, drains, expected, sizes, results, [&](int i) { return i < kClosed; });
}

// Each connection written from its own read's completion, forty in one turn:
// their sends are made in several batches within the turn (the first ones
// while later connections are still to be written), and a connection closed
// from a later completion, after its send went out or while it waits, loses
// nothing that its completed writes reported.
TEST_F(TcpTest, ConnectionsWrittenFromTheirReadsInOneTurnGetTheirOwnBytes) {
  browser().SetWriteQueueCap(64u << 20);
  constexpr int kConnections = 40;
  constexpr int kRounds = 30;
  constexpr int kClosed[] = {2, 37};  // by the last connection's read, half-way
  std::vector<pp::TCPSocket> conns;
  std::vector<int> clients;
  std::vector<std::unique_ptr<Drain>> drains;
  for (int i = 0; i < kConnections; ++i) {
    int client;
    conns.push_back(Accepted(&client));
    clients.push_back(client);
  }
  std::vector<std::string> expected(kConnections);
  std::vector<std::vector<int32_t>> sizes(kConnections), results(kConnections);
  std::vector<bool> closed(kConnections, false);
  int reads = 0;
  char byte[kConnections];
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kConnections; ++i)
      if (!closed[i]) {
        ASSERT_EQ(1, ::send(clients[i], "r", 1, 0));
      }
    for (int i = 0; i < kConnections; ++i) {
      if (closed[i]) continue;
      conns[i].Read(&byte[i], 1, pp::CompletionCallback([&, i, round](int32_t r) {
                      ++reads;
                      if (r != 1) return;
                      // Some writes are larger than a batched send.
                      const int32_t size = 1 + (round * 7919 + i * 104729) % (round % 7 == 3 ? 40000 : 3000);
                      WriteBlock(conns[i], i, round, size, expected[i], sizes[i], results[i]);
                      if (i == kConnections - 1 && round == kRounds / 2)
                        for (int c : kClosed) {
                          conns[c].Close();
                          closed[c] = true;
                        }
                    }));
    }
    if (round == 0)
      for (int i = 0; i < kConnections; ++i) drains.push_back(std::make_unique<Drain>(clients[i]));
    const int want = reads + kConnections - (round > kRounds / 2 ? 2 : 0);
    ASSERT_TRUE(RunUntil([&] { return reads >= want; }));
  }
  ExpectStreams(conns, drains, expected, sizes, results, [&](int i) { return static_cast<bool>(closed[i]); });
}

// A connection closed in the turn in which it was written, once its flush has
// left its send for the end of the turn (as batched sends do): the send is not
// made, its write is aborted, once, and the connection flushed beside it gets
// its bytes. Sent at once instead, the bytes arrive whole and the write
// reports them.
TEST_F(TcpTest, ClosingAConnectionWhoseSendWaitsForTheTurnsEndLeavesTheOthersAlone) {
  int a_client, b_client, c1_client, c2_client;
  pp::TCPSocket a = Accepted(&a_client);
  pp::TCPSocket b = Accepted(&b_client);
  pp::TCPSocket c1 = Accepted(&c1_client);
  pp::TCPSocket c2 = Accepted(&c2_client);
  ASSERT_EQ(1, ::send(c1_client, "1", 1, 0));
  ASSERT_EQ(1, ::send(c2_client, "2", 1, 0));
  const std::string bytes(4096, 'w');
  const int32_t size = static_cast<int32_t>(bytes.size());
  Completion wrote_a, wrote_b, read1, read2;
  a.Write(bytes.data(), size, wrote_a.Callback());
  b.Write(bytes.data(), size, wrote_b.Callback());
  // The turn: the first read completes, the flushes run, then the second
  // read's callback closes a.
  char buf1[4], buf2[4];
  c1.Read(buf1, sizeof buf1, read1.Callback());
  c2.Read(buf2, sizeof buf2, pp::CompletionCallback([&](int32_t r) {
            read2.count++;
            read2.result = r;
            a.Close();
          }));
  ASSERT_TRUE(Await(wrote_a));
  ASSERT_TRUE(Await(wrote_b));
  EXPECT_EQ(1, read1.result);
  EXPECT_EQ(1, read2.result);
  EXPECT_EQ(size, wrote_b.result);

  std::string got_a;
  char buf[8192];
  for (ssize_t n; (n = ::recv(a_client, buf, sizeof buf, 0)) > 0;) got_a.append(buf, static_cast<size_t>(n));
#ifdef QUORVEL_TEST_PLAIN_SENDS
  EXPECT_EQ(size, wrote_a.result);
#else
  EXPECT_EQ(PP_ERROR_ABORTED, wrote_a.result);
#endif
  EXPECT_EQ(wrote_a.result == size ? bytes : std::string(), got_a);
  std::string got_b;
  while (got_b.size() < bytes.size()) {
    const ssize_t n = ::recv(b_client, buf, sizeof buf, 0);
    if (n <= 0) break;
    got_b.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(bytes, got_b);
  browser().RunFor(0.01);
  EXPECT_EQ(1, wrote_a.count);
  EXPECT_EQ(1, wrote_b.count);
}

TEST_F(TcpTest, WritesToAPeerThatIsGoneFail) {
  browser().SetWriteQueueCap(64u << 20);
  int client;
  pp::TCPSocket conn = Accepted(&client);

  // Fill the path while the peer does not read, so that some writes wait.
  const std::string block(256 * 1024, 'z');
  std::vector<Completion> writes(40);
  for (Completion& w : writes) conn.Write(block.data(), static_cast<int32_t>(block.size()), w.Callback());
  browser().RunFor(0.02);
  const int done_before = static_cast<int>(std::count_if(writes.begin(), writes.end(), [](const Completion& w) {
    return w.count > 0;
  }));
  ASSERT_LT(done_before, 40);

  // The peer goes away with a reset.
  linger hard = {1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ::close(client);
  fds_.clear();

  ASSERT_TRUE(RunUntil([&] {
    return std::all_of(writes.begin(), writes.end(), [](const Completion& w) { return w.count > 0; });
  }));
  int failed = 0;
  for (Completion& w : writes) {
    EXPECT_EQ(1, w.count);
    EXPECT_TRUE(w.result == static_cast<int32_t>(block.size()) || w.result < 0) << w.result;
    if (w.result < 0) ++failed;
  }
  EXPECT_GT(failed, 0);

  Completion later;
  conn.Write("more", 4, later.Callback());
  ASSERT_TRUE(Await(later));
  EXPECT_LT(later.result, 0);
}

TEST_F(TcpTest, WriteToAClosedPeerEventuallyFails) {
  int client;
  pp::TCPSocket conn = Accepted(&client);
  ::close(client);
  fds_.clear();
  int32_t result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i) {
    Completion w;
    conn.Write("data", 4, w.Callback());
    ASSERT_TRUE(Await(w));
    result = w.result;
  }
  EXPECT_LT(result, 0);
}

TEST_F(TcpTest, PastTheQueueCapWritesFailWithNoSpace) {
  browser().SetWriteQueueCap(256 * 1024);
  int client;
  pp::TCPSocket conn = Accepted(&client);

  const std::string block(64 * 1024, 'q');
  std::vector<std::unique_ptr<Completion>> writes;
  for (int i = 0; i < 2000; ++i) {
    writes.push_back(std::make_unique<Completion>());
    conn.Write(block.data(), static_cast<int32_t>(block.size()), writes.back()->Callback());
    browser().Poll();
    if (writes.back()->count > 0 && writes.back()->result == PP_ERROR_NOSPACE) break;
  }
  ASSERT_TRUE(Await(*writes.back()));
  ASSERT_EQ(PP_ERROR_NOSPACE, writes.back()->result) << "the cap never tripped";

  // From then on the connection only fails, even for a small write and a reader
  // that wakes up.
  Pending(client);
  Completion small;
  conn.Write("x", 1, small.Callback());
  ASSERT_TRUE(Await(small));
  EXPECT_EQ(PP_ERROR_NOSPACE, small.result);

  conn.Close();
  ASSERT_TRUE(RunUntil([&] {
    return std::all_of(writes.begin(), writes.end(), [](const std::unique_ptr<Completion>& w) { return w->count > 0; });
  }));
  for (auto& w : writes) {
    EXPECT_EQ(1, w->count);
    EXPECT_TRUE(w->result == 64 * 1024 || w->result == PP_ERROR_NOSPACE || w->result == PP_ERROR_ABORTED)
        << w->result;
  }
}

// A peer dropped for not reading must learn it: an orderly end would wait
// behind the bytes the kernel still holds for it, so the connection is reset.
TEST_F(TcpTest, ClosingAConnectionPastItsCapResetsIt) {
  browser().SetWriteQueueCap(64 * 1024);
  int client;
  pp::TCPSocket conn = Accepted(&client);
  const int small = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

  const std::string block(16 * 1024, 'r');
  std::vector<std::unique_ptr<Completion>> writes;
  for (int i = 0; i < 10000; ++i) {
    writes.push_back(std::make_unique<Completion>());
    conn.Write(block.data(), static_cast<int32_t>(block.size()), writes.back()->Callback());
    browser().Poll();
    if (writes.back()->count > 0 && writes.back()->result == PP_ERROR_NOSPACE) break;
  }
  ASSERT_TRUE(Await(*writes.back()));
  ASSERT_EQ(PP_ERROR_NOSPACE, writes.back()->result);
  pollfd before = {client, POLLRDHUP, 0};
  EXPECT_EQ(0, ::poll(&before, 1, 0));  // nothing tells the peer yet

  conn.Close();
  pollfd after = {client, POLLRDHUP, 0};
  ASSERT_EQ(1, ::poll(&after, 1, 2000));
  EXPECT_NE(0, after.revents & (POLLHUP | POLLERR));
}

TEST_F(TcpTest, CloseAbortsPendingOperationsOnce) {
  int client;
  pp::TCPSocket conn = Accepted(&client);
  browser().SetWriteQueueCap(64u << 20);

  char buf[8];
  Completion read;
  conn.Read(buf, sizeof(buf), read.Callback());
  const std::string block(1 << 20, 'w');
  std::vector<Completion> writes(32);
  for (Completion& w : writes) conn.Write(block.data(), static_cast<int32_t>(block.size()), w.Callback());
  OutputCompletion<pp::TCPSocket> accept;
  listener_.Accept(accept.Callback());
  browser().RunFor(0.01);

  conn.Close();
  listener_.Close();
  conn.Close();  // twice: harmless
  ASSERT_TRUE(RunUntil([&] {
    return read.count && accept.count &&
           std::all_of(writes.begin(), writes.end(), [](const Completion& w) { return w.count > 0; });
  }));
  browser().RunFor(0.01);
  EXPECT_EQ(1, read.count);
  EXPECT_EQ(PP_ERROR_ABORTED, read.result);
  EXPECT_EQ(1, accept.count);
  EXPECT_EQ(PP_ERROR_ABORTED, accept.result);
  EXPECT_TRUE(accept.value.is_null());
  EXPECT_EQ(PP_ERROR_ABORTED, writes.back().result);
  for (Completion& w : writes) EXPECT_EQ(1, w.count);

  // A closed socket refuses further calls, later.
  Completion after;
  conn.Read(buf, sizeof(buf), after.Callback());
  ASSERT_TRUE(Await(after));
  EXPECT_LT(after.result, 0);
}

TEST_F(TcpTest, ReleasingTheLastReferenceClosesTheConnection) {
  int client;
  Completion read;
  size_t live_before;
  {
    pp::TCPSocket conn = Accepted(&client);
    char buf[8];
    conn.Read(buf, sizeof(buf), read.Callback());
    live_before = browser().LiveResourceCount();
  }
  EXPECT_EQ(live_before - 1, browser().LiveResourceCount());
  ASSERT_TRUE(Await(read));
  EXPECT_EQ(PP_ERROR_ABORTED, read.result);
  EXPECT_TRUE(RunUntil([&] { return PeerEnded(client); }));
}

TEST_F(TcpTest, DestroyingTheInstanceClosesItsSockets) {
  int client;
  pp::TCPSocket conn = Accepted(&client);
  char buf[8];
  Completion read;
  conn.Read(buf, sizeof(buf), read.Callback());
  browser().DestroyInstance(instance_);
  ASSERT_TRUE(Await(read));
  EXPECT_EQ(PP_ERROR_ABORTED, read.result);
  EXPECT_TRUE(RunUntil([&] { return PeerEnded(client); }));
}

TEST_F(TcpTest, AcceptHandsOverEachConnection) {
  uint16_t port = 0;
  pp::TCPSocket listener = Listen(&port);
  int first = Track(Connect(port));
  int second = Track(Connect(port));
  SendAll(first, "one");
  SendAll(second, "two");
  for (const char* expected : {"one", "two"}) {
    OutputCompletion<pp::TCPSocket> accepted;
    EXPECT_EQ(PP_OK_COMPLETIONPENDING, listener.Accept(accepted.Callback()));
    EXPECT_EQ(0, accepted.count);
    ASSERT_TRUE(Await(accepted));
    ASSERT_EQ(PP_OK, accepted.result);
    char buf[8];
    Completion read;
    accepted.value.Read(buf, sizeof(buf), read.Callback());
    ASSERT_TRUE(Await(read));
    EXPECT_EQ(expected, std::string(buf, static_cast<size_t>(read.result)));
  }

  // An accept whose owner is gone takes no connection: it waits for the next one.
  Acceptor gone;
  auto factory = std::make_unique<pp::CompletionCallbackFactory<Acceptor>>(&gone);
  listener.Accept(factory->NewCallbackWithOutput(&Acceptor::Done));
  factory.reset();
  int third = Track(Connect(port));
  SendAll(third, "three");
  browser().RunFor(0.05);
  EXPECT_EQ(0, gone.calls);
  const size_t live = browser().LiveResourceCount();

  OutputCompletion<pp::TCPSocket> accepted;
  listener.Accept(accepted.Callback());
  ASSERT_TRUE(Await(accepted));
  ASSERT_EQ(PP_OK, accepted.result);
  EXPECT_EQ(live + 1, browser().LiveResourceCount());
  char buf[8];
  Completion read;
  accepted.value.Read(buf, sizeof(buf), read.Callback());
  ASSERT_TRUE(Await(read));
  EXPECT_EQ("three", std::string(buf, static_cast<size_t>(read.result)));
}

TEST_F(TcpTest, BindAndListenReportTheirErrors) {
  // A port some other socket listens on.
  int other = Track(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  ASSERT_EQ(0, ::listen(other, 1));
  const uint16_t taken = LocalPort(other);

  pp::TCPSocket socket(handle());
  Completion early, in_use, bad, bound, again;
  socket.Listen(20, early.Callback());  // before Bind
  socket.Bind(Loopback(taken), in_use.Callback());
  socket.Bind(pp::NetAddress(), bad.Callback());
  ASSERT_TRUE(RunUntil([&] { return early.count && in_use.count && bad.count; }));
  EXPECT_EQ(PP_ERROR_FAILED, early.result);
  EXPECT_EQ(PP_ERROR_ADDRESS_IN_USE, in_use.result);
  EXPECT_EQ(PP_ERROR_BADARGUMENT, bad.result);

  socket.Bind(Loopback(FreePort(SOCK_STREAM)), bound.Callback());
  ASSERT_TRUE(Await(bound));
  EXPECT_EQ(PP_OK, bound.result);
  socket.Bind(Loopback(FreePort(SOCK_STREAM)), again.Callback());
  ASSERT_TRUE(Await(again));
  EXPECT_EQ(PP_ERROR_FAILED, again.result);
}

// The highest descriptor open now.
int HighestFd() {
  int highest = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
  }
  return highest;
}

TEST_F(TcpTest, AcceptOutOfDescriptorsFailsThenRecovers) {
  uint16_t port = 0;
  pp::TCPSocket listener = Listen(&port);
  int client = Track(Connect(port));

  rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(HighestFd() + 1);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);

  OutputCompletion<pp::TCPSocket> starved;
  listener.Accept(starved.Callback());
  const bool completed = Await(starved);

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(completed);
  EXPECT_EQ(PP_ERROR_NOSPACE, starved.result);
  EXPECT_TRUE(starved.value.is_null());

  // The connection waited in the queue; the next accept takes it.
  OutputCompletion<pp::TCPSocket> accepted;
  listener.Accept(accepted.Callback());
  ASSERT_TRUE(Await(accepted));
  EXPECT_EQ(PP_OK, accepted.result);
  SendAll(client, "ok");
  char buf[4];
  Completion read;
  accepted.value.Read(buf, sizeof(buf), read.Callback());
  ASSERT_TRUE(Await(read));
  EXPECT_EQ(2, read.result);
}

}  // namespace
