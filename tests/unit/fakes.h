// Scripted stand-ins for the browser's socket and resolver interfaces, put in
// place through the browser's interface registry.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pp/completion_callback.h"
#include "pp/types.h"
#include "pp/var.h"
#include "ppb/browser.h"
#include "ppb/interfaces.h"

namespace fakes {

// Every scripted interface goes through this one process-wide browser, so resources, completions
// and the harness's reset all share its state.
inline ppb::Browser& browser() { return ppb::Browser::Get(); }

// Completes cb later with result; bytes are copied into dest first, and only when
// the callback can still reach its owner (the owner's buffer may be gone).
inline void completeWithBytes(const pp::CompletionCallback& cb, char* dest, std::string bytes, int32_t result) {
  // The callback is copied and the bytes are captured by value, because the caller's reference and
  // its temporary substring may be gone by the time the completion runs.
  pp::CompletionCallback target = cb;
  // The copy into dest happens inside the wrapping callback, when the browser delivers the
  // completion, so the bytes land just before target runs and not when the completion is queued.
  browser().Complete(pp::CompletionCallback([target, dest, bytes](int32_t r) {
                       // With empty bytes nothing is copied, so a zero-byte result never touches
                       // dest, even if dest is null.
                       if (target.IsLive() && !bytes.empty()) std::memcpy(dest, bytes.data(), bytes.size());
                       target.Run(r);
                     }),
                     result);
}

// ---------------------------------------------------------------- TCP

struct FakeConn : ppb::ResourceObject {
  // One accepted connection, reached by handle through GetResourceAs, which holds both the read
  // script and the record of what was written and closed.
  explicit FakeConn(PP_Instance i) : ResourceObject(i) {}
  // Scripted read results: bytes (served up to the size asked) or a bare result.
  struct Step {
    // When isBytes is true, bytes is served and result is ignored; when it is false, only result
    // is used.
    bool isBytes;
    std::string bytes;
    int32_t result;
  };
  // Consumed from the front by Serve. A bytes step can take several reads and is popped only once
  // all its bytes have been handed out.
  std::deque<Step> reads;
  // Only one read is remembered: a second Read before completion replaces the buffer, size and
  // callback of the first.
  bool readPending = false;
  char* readBuffer = nullptr;
  int32_t readSize = 0;
  pp::CompletionCallback readCallback;
  // Counts every Read on this connection, including those made after Close that fail at once.
  int readCalls = 0;

  // One entry per Write call, in order; written holds the same bytes joined together.
  std::vector<std::string> writes;
  std::string written;
  std::deque<int32_t> writeResults;  // scripted results of the next writes; else the full count
  bool holdWrites = false;           // completions wait for ReleaseWrites
  // Each held write keeps its callback and the result it will complete with; ReleaseWrites drains
  // them in FIFO order.
  std::deque<std::pair<pp::CompletionCallback, int32_t>> heldWrites;
  // Any positive count makes later reads fail with PP_ERROR_FAILED.
  int closeCount = 0;
};

// The socket handle that Create returns. Accept parks its request here until Connect or FailAccept
// answers it.
struct FakeListener : ppb::ResourceObject {
  explicit FakeListener(PP_Instance i) : ResourceObject(i) {}
  bool acceptPending = false;
  // Connect writes the new connection's handle through this pointer, so the caller's slot must
  // stay valid until then.
  PP_Resource* acceptOut = nullptr;
  pp::CompletionCallback acceptCallback;
  int acceptCalls = 0;
};

// One object serves both listening and connected sockets; the type found behind a handle decides
// which, and a handle of the wrong type gets PP_ERROR_BADRESOURCE.
class FakeTcp : public ppb::TCPSocketInterface {
 public:
  // What the listening side's calls return and complete with.
  int32_t bindReturn = PP_OK_COMPLETIONPENDING;
  int32_t bindResult = PP_OK;
  int32_t listenReturn = PP_OK_COMPLETIONPENDING;
  int32_t listenResult = PP_OK;
  // When set, Create returns 0 and records no listener.
  bool nullSockets = false;  // Create gives 0
  std::vector<PP_NetAddress_IPv4> bindAddresses;
  std::vector<int32_t> backlogs;
  // Connect, FailAccept and AcceptPending use back(), so at least one socket must have been
  // created before they are called.
  std::vector<PP_Resource> listeners;  // every socket made through Create

  // Create always makes a listener. Connections come only from Connect, or from a FakeConn that a
  // test registers itself.
  PP_Resource Create(PP_Instance instance) override {
    if (nullSockets) return 0;
    PP_Resource r = browser().AddResource(std::make_shared<FakeListener>(instance));
    listeners.push_back(r);
    return r;
  }
  int32_t Bind(PP_Resource socket, PP_Resource addr, const pp::CompletionCallback& cb) override {
    PP_NetAddress_IPv4 ipv4 = {};
    // The real net-address interface decodes addr, so the recorded address holds exactly the IP
    // and port the code asked for.
    browser().RealNetAddress()->DescribeAsIPv4Address(addr, &ipv4);
    bindAddresses.push_back(ipv4);
    (void)socket;
    // If bindReturn is set to PP_ERROR_FAILED, Bind returns it directly and cb never runs. With
    // the pending default, cb completes later with bindResult.
    if (bindReturn != PP_OK_COMPLETIONPENDING) return bindReturn;
    browser().Complete(cb, bindResult);
    return PP_OK_COMPLETIONPENDING;
  }
  int32_t Listen(PP_Resource, int32_t backlog, const pp::CompletionCallback& cb) override {
    backlogs.push_back(backlog);
    if (listenReturn != PP_OK_COMPLETIONPENDING) return listenReturn;
    browser().Complete(cb, listenResult);
    return PP_OK_COMPLETIONPENDING;
  }
  // Accept never completes by itself; the test decides the outcome through Connect or FailAccept.
  int32_t Accept(PP_Resource socket, PP_Resource* accepted, const pp::CompletionCallback& cb) override {
    auto l = browser().GetResourceAs<FakeListener>(socket);
    if (!l) {
      browser().Complete(cb, PP_ERROR_BADRESOURCE);
      return PP_OK_COMPLETIONPENDING;
    }
    l->acceptCalls++;
    l->acceptPending = true;
    l->acceptOut = accepted;
    l->acceptCallback = cb;
    return PP_OK_COMPLETIONPENDING;
  }
  // The read is stored and served right away if a step is queued. Otherwise it stays pending until
  // FeedBytes, FeedResult or Close.
  int32_t Read(PP_Resource socket, char* buffer, int32_t bytes_to_read, const pp::CompletionCallback& cb) override {
    auto c = browser().GetResourceAs<FakeConn>(socket);
    if (!c) {
      browser().Complete(cb, PP_ERROR_BADRESOURCE);
      return PP_OK_COMPLETIONPENDING;
    }
    c->readCalls++;
    // The closed check comes before any read is stored, so readPending stays false and a later
    // Close has nothing to abort.
    if (c->closeCount > 0) {
      // As on the platform: a closed connection reads nothing.
      browser().Complete(cb, PP_ERROR_FAILED);
      return PP_OK_COMPLETIONPENDING;
    }
    c->readPending = true;
    c->readBuffer = buffer;
    c->readSize = bytes_to_read;
    c->readCallback = cb;
    Serve(*c);
    return PP_OK_COMPLETIONPENDING;
  }
  int32_t Write(PP_Resource socket, const char* buffer, int32_t n, const pp::CompletionCallback& cb) override {
    auto c = browser().GetResourceAs<FakeConn>(socket);
    if (!c) {
      browser().Complete(cb, PP_ERROR_BADRESOURCE);
      return PP_OK_COMPLETIONPENDING;
    }
    // A negative n records no bytes, but n is still completed as the result unless writeResults
    // overrides it.
    std::string bytes(buffer, buffer + (n > 0 ? n : 0));
    c->writes.push_back(bytes);
    c->written += bytes;
    // By default a write reports its full length. writeResults replaces that with scripted
    // results, taken FIFO, one per write.
    int32_t result = n;
    if (!c->writeResults.empty()) {
      result = c->writeResults.front();
      c->writeResults.pop_front();
    }
    if (c->holdWrites)
      c->heldWrites.emplace_back(cb, result);
    else
      browser().Complete(cb, result);
    return PP_OK_COMPLETIONPENDING;
  }
  // Close aborts a pending read with PP_ERROR_ABORTED. Held writes stay held, and closing a
  // listener handle does nothing.
  void Close(PP_Resource socket) override {
    if (auto c = browser().GetResourceAs<FakeConn>(socket)) {
      c->closeCount++;
      if (c->readPending) {
        c->readPending = false;
        browser().Complete(c->readCallback, PP_ERROR_ABORTED);
      }
    }
  }

  // ---- scripting ----
  // A new connection handed to the pending accept of the newest listener. The
  // returned object stays valid for the test.
  std::shared_ptr<FakeConn> Connect(PP_Instance instance = 0) {
    // The connection is built before the check; if no accept is pending it is dropped unregistered
    // and nullptr is returned.
    auto conn = std::make_shared<FakeConn>(instance);
    auto l = browser().GetResourceAs<FakeListener>(listeners.back());
    if (!l || !l->acceptPending) return nullptr;
    PP_Resource r = browser().AddResource(conn);
    // The handle is written now, before the accept callback runs, so that callback finds it
    // already in place.
    l->acceptPending = false;
    *l->acceptOut = r;
    browser().Complete(l->acceptCallback, PP_OK);
    return conn;
  }
  // Without a pending accept on the newest listener this does nothing.
  void FailAccept(int32_t error) {
    auto l = browser().GetResourceAs<FakeListener>(listeners.back());
    if (!l || !l->acceptPending) return;
    l->acceptPending = false;
    browser().Complete(l->acceptCallback, error);
  }
  bool AcceptPending() {
    auto l = browser().GetResourceAs<FakeListener>(listeners.back());
    return l && l->acceptPending;
  }
  // The step is queued and Serve is tried, so a read already waiting completes with it now;
  // otherwise the bytes wait for the next Read.
  void FeedBytes(FakeConn& c, const std::string& bytes) {
    c.reads.push_back({true, bytes, 0});
    Serve(c);
  }
  void FeedResult(FakeConn& c, int32_t result) {
    c.reads.push_back({false, std::string(), result});
    Serve(c);
  }
  // holdWrites is left as it is, so writes made after this call are still held unless the test
  // clears the flag.
  void ReleaseWrites(FakeConn& c) {
    while (!c.heldWrites.empty()) {
      browser().Complete(c.heldWrites.front().first, c.heldWrites.front().second);
      c.heldWrites.pop_front();
    }
  }

 private:
  // At most one step is used per call, and it answers one read. For example, a 53-byte step read
  // 10 bytes at a time gives 10, 10, 10, 10, 10, then 3, and is popped after the sixth read.
  void Serve(FakeConn& c) {
    if (!c.readPending || c.reads.empty()) return;
    FakeConn::Step& step = c.reads.front();
    c.readPending = false;
    // A result step is used whole in one read; a result of 0 is how tests signal the peer's end of
    // stream.
    if (!step.isBytes) {
      int32_t r = step.result;
      c.reads.pop_front();
      browser().Complete(c.readCallback, r);
      return;
    }
    std::string part = step.bytes.substr(0, static_cast<size_t>(c.readSize));
    step.bytes.erase(0, part.size());
    if (step.bytes.empty()) c.reads.pop_front();
    completeWithBytes(c.readCallback, c.readBuffer, part, static_cast<int32_t>(part.size()));
  }
};

// ---------------------------------------------------------------- UDP

class FakeUdp : public ppb::UDPSocketInterface, public ppb::UDPSocketExtensionVendorInterface {
 public:
  // The defaults mean the call returns pending and then completes with PP_OK.
  struct Step {
    int32_t ret = PP_OK_COMPLETIONPENDING;
    int32_t result = PP_OK;
  };
  // Keyed by step: "reuse", "broadcast", "bind", "buffer", "ttl", "join".
  std::map<std::string, Step> script;
  // Each entry holds the numeric option name and its value, in call order.
  std::vector<std::pair<int, pp::Var>> options;
  // Each Start key and each "recv" is recorded in the order the calls were made.
  std::vector<std::string> calls;
  PP_NetAddress_IPv4 bound = {};
  // Set when JoinMulticast returned pending, even if the scripted completion result is a failure.
  bool joined = false;
  PP_MulticastMembership membership = {};
  PP_NetAddress_IPv4 joinedGroup = {};

  bool recvPending = false;
  char* recvBuffer = nullptr;
  int32_t recvSize = 0;
  PP_Resource* recvOut = nullptr;
  pp::CompletionCallback recvCallback;
  // Every buffer passed to RecvFrom, kept so tests can check which buffers were used.
  std::vector<char*> recvBuffers;
  int closeCount = 0;

  // Sockets carry no state of their own. Everything sits on FakeUdp, so only one socket at a time
  // can be told apart.
  PP_Resource Create(PP_Instance instance) override {
    return browser().AddResource(std::make_shared<ppb::ResourceObject>(instance));
  }
  int32_t SetOption(PP_Resource, PP_UDPSocket_Option name, const pp::Var& value,
                    const pp::CompletionCallback& cb) override {
    options.emplace_back(static_cast<int>(name), value);
    // Names not matched here share the key "other".
    const char* key = name == PP_UDPSOCKET_OPTION_ADDRESS_REUSE      ? "reuse"
                      : name == PP_UDPSOCKET_OPTION_BROADCAST        ? "broadcast"
                      : name == PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE ? "buffer"
                      : static_cast<int>(name) == 101                 ? "ttl"
                                                                      : "other";
    return Start(key, cb);
  }
  int32_t Bind(PP_Resource, PP_Resource addr, const pp::CompletionCallback& cb) override {
    browser().RealNetAddress()->DescribeAsIPv4Address(addr, &bound);
    return Start("bind", cb);
  }
  // RecvFrom never completes by itself: Deliver or FailReceive ends it, and a new call replaces an
  // unfinished one.
  int32_t RecvFrom(PP_Resource, char* buffer, int32_t num_bytes, PP_Resource* addr,
                   const pp::CompletionCallback& cb) override {
    calls.push_back("recv");
    recvPending = true;
    recvBuffer = buffer;
    recvSize = num_bytes;
    recvOut = addr;
    recvCallback = cb;
    recvBuffers.push_back(buffer);
    return PP_OK_COMPLETIONPENDING;
  }
  // Every send fails, reported asynchronously.
  int32_t SendTo(PP_Resource, const char*, int32_t, PP_Resource, const pp::CompletionCallback& cb) override {
    browser().Complete(cb, PP_ERROR_FAILED);
    return PP_OK_COMPLETIONPENDING;
  }
  // Only counts; a pending receive is left pending.
  void Close(PP_Resource) override { closeCount++; }
  int32_t JoinMulticast(PP_Resource, const PP_MulticastMembership& m, const pp::CompletionCallback& cb) override {
    membership = m;
    browser().RealNetAddress()->DescribeAsIPv4Address(m.multicast_addr, &joinedGroup);
    int32_t rv = Start("join", cb);
    joined = (rv == PP_OK_COMPLETIONPENDING);
    return rv;
  }
  int32_t LeaveMulticast(PP_Resource, const PP_MulticastMembership&, const pp::CompletionCallback& cb) override {
    browser().Complete(cb, PP_OK);
    return PP_OK_COMPLETIONPENDING;
  }

  // Completes the pending receive with this datagram (copied in only if the
  // receiver is still there).
  bool Deliver(const std::string& datagram) {
    // With no receive pending, the datagram is dropped and false is returned.
    if (!recvPending) return false;
    recvPending = false;
    if (recvOut) {
      // The sender is reported as a zeroed IPv4 address, written into the caller's slot before the
      // completion runs.
      PP_NetAddress_IPv4 from = {};
      *recvOut = browser().RealNetAddress()->CreateFromIPv4Address(0, from);
    }
    // The datagram is cut to the receive size. With recvSize 1316, a 2000-byte datagram gives 1316
    // bytes and the result 1316, while a 7-byte datagram gives 7.
    completeWithBytes(recvCallback, recvBuffer, datagram.substr(0, static_cast<size_t>(recvSize)),
                      static_cast<int32_t>(std::min<size_t>(datagram.size(), static_cast<size_t>(recvSize))));
    return true;
  }
  bool FailReceive(int32_t error) {
    if (!recvPending) return false;
    recvPending = false;
    browser().Complete(recvCallback, error);
    return true;
  }

 private:
  // A missing key is looked up with count first, so the map never gains an entry; an unscripted
  // step behaves like the default Step.
  int32_t Start(const std::string& key, const pp::CompletionCallback& cb) {
    calls.push_back(key);
    Step s = script.count(key) ? script[key] : Step();
    if (s.ret != PP_OK_COMPLETIONPENDING) return s.ret;
    browser().Complete(cb, s.result);
    return PP_OK_COMPLETIONPENDING;
  }
};

// ---------------------------------------------------------------- resolver

class FakeResolver : public ppb::HostResolverInterface {
 public:
  int32_t resolveReturn = PP_OK_COMPLETIONPENDING;
  int32_t resolveResult = PP_OK;
  // Only the latest held callback is kept, so a second held Resolve replaces the first.
  bool hold = false;  // completion waits for Finish
  std::vector<std::string> hosts;
  std::vector<uint16_t> ports;
  std::vector<PP_HostResolver_Hint> hints;
  pp::CompletionCallback held;

  PP_Resource Create(PP_Instance instance) override {
    return browser().AddResource(std::make_shared<ppb::ResourceObject>(instance));
  }
  int32_t Resolve(PP_Resource, const char* host, uint16_t port, const PP_HostResolver_Hint& hint,
                  const pp::CompletionCallback& cb) override {
    hosts.push_back(host);
    ports.push_back(port);
    hints.push_back(hint);
    if (resolveReturn != PP_OK_COMPLETIONPENDING) return resolveReturn;
    if (hold)
      held = cb;
    else
      browser().Complete(cb, resolveResult);
    return PP_OK_COMPLETIONPENDING;
  }
  void Finish(int32_t result) { browser().Complete(held, result); }
  // Every resolve yields exactly one address, the one GetNetAddress builds.
  uint32_t GetNetAddressCount(PP_Resource) override { return 1; }
  PP_Resource GetNetAddress(PP_Resource, uint32_t index) override {
    if (index != 0) return 0;
    // The group 239.1.1.1 at the port asked for.
    PP_NetAddress_IPv4 a = {};
    // The port comes from the latest Resolve, or 0 before any. htons puts it in network byte
    // order, as the address struct stores it.
    uint16_t p = ports.empty() ? 0 : ports.back();
    a.port = htons(p);
    a.addr[0] = 239;
    a.addr[1] = 1;
    a.addr[2] = 1;
    a.addr[3] = 1;
    return browser().RealNetAddress()->CreateFromIPv4Address(0, a);
  }
};

}  // namespace fakes
