// UDP sockets ("PPB_UDPSocket;1.0") and the vendor's multicast extension
// ("PPB_UDPSocketExtension_Vendor;0.1").
//
// The system socket is made with the resource, for IPv4 (options come before
// Bind); a Bind to an IPv6 address makes it anew for IPv6 and applies again the
// options set so far. Every socket has IP_MULTICAST_ALL off: it receives only
// the groups it joined itself, never those another socket on the same port
// joined.
//
// Receives are reactor-style, as for TCP: look at the end of the loop's turn,
// wait for readiness when nothing is there, and write into the caller's buffer
// only while its callback is live. One system call takes up to kBatch
// datagrams (recvmmsg): the first lands in the caller's buffer, the others wait
// in the socket's own slots and serve the next receives, which complete
// without a system call and without a trip through the loop. A batch that comes back short shows that the socket
// is empty, so the readiness wait is armed right then, and the next receive
// costs no call that would only say "would block". A datagram longer than the
// buffer is cut to the buffer's size (a datagram read ahead: to the size of
// the receive that read it ahead). The sender's address resource is kept and
// handed out again (a new reference) while datagrams keep coming from the same
// sender.
//
// A socket bound to a group's address that joins that one group shares the
// group's kernel receive with every other such socket (udp_fanout.cpp): its
// own join is made and reported as always, then the socket takes the group's
// datagrams from the shared receiver into a backlog of its own, and its own
// kernel socket, still a member, is connected to the group's address, so the
// kernel passes it by. Receives then come from the backlog.
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "internal.h"
#include "udp_fanout.h"

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace ppb {
namespace internal {

namespace {

// Datagrams one receive call may take: the caller's and kBatch - 1 read ahead.
constexpr int kBatch = 4;
// Receives served from the backlog one after another, before other sockets get their turn.
constexpr int kBacklogBurst = 256;
// The longest UDP payload there is.
constexpr size_t kMaxDatagram = 65536;
constexpr uintptr_t kPage = 4096;  // the smallest page there is

// The byte of page that a range starting at from begins with: the page's
// first, or from itself in the range's first page.
char* FirstByteInRange(uintptr_t page, uintptr_t from) {
  return reinterpret_cast<char*>(page * kPage < from ? from : page * kPage);
}

// Has the kernel write the byte at p (with a random value): 0, or the errno
// of the failure (EAGAIN: the kernel's generator is not ready yet, early in
// a boot).
int KernelWriteByte(char* p) {
  for (;;) {
    if (::getrandom(p, 1, GRND_NONBLOCK) == 1) return 0;
    if (errno != EINTR) return errno;
  }
}

// The pages of a receive buffer that the kernel has written, so that a copy
// made in user space into the rest first has the kernel write a byte of each
// new page. On a virtual machine with shadow page tables (some paravirtual
// guests) the kernel's first access to a page that only user space has touched
// is a fault to the hypervisor, about 10 us each where this was measured. A
// receive straight into the caller's buffer never meets it, since the kernel
// writes every page first; a copy made here would leave the faults to the
// buffer's first send, where a pre-buffered player's first megabyte met 250 of
// them at once (2.5 ms, while every other connection waited). Written this
// way, each page meets its fault as it comes into use, for one system call per
// page the buffer brings in. The buffer is followed as it advances (a
// pre-buffer is filled front to back, then again from its start).
class KernelWrittenPages {
 public:
  // Before n bytes are copied to p.
  void Prepare(char* p, size_t n) {
    if (n == 0 || unavailable_) return;
    const uintptr_t from = reinterpret_cast<uintptr_t>(p);
    const uintptr_t a = from / kPage, b = (from + n - 1) / kPage;
    if (first_ <= a && b <= last_) return;
    uintptr_t page = a;
    if (first_ <= a && a <= last_ + 1)
      page = last_ + 1;
    else
      first_ = a;
    for (; page <= b; ++page) {
      // A byte the copy overwrites: the page's first in the range.
      if (const int err = KernelWriteByte(FirstByteInRange(page, from))) {
        // Not yet: the page is written when the buffer next reaches it. Any
        // other failure means the call is not to be had here: copies go on
        // without.
        if (err != EAGAIN) unavailable_ = true;
        return;
      }
      last_ = page;
    }
  }

 private:
  static inline bool unavailable_ = false;

  uintptr_t first_ = UINTPTR_MAX, last_ = 0;  // pages [first_, last_]; none while first_ > last_
};

}  // namespace

void WritePagesAhead(char* p, size_t n) {
  if (n == 0) return;
  const uintptr_t from = reinterpret_cast<uintptr_t>(p);
  for (uintptr_t page = from / kPage; page <= (from + n - 1) / kPage; ++page) {
    char* byte = FirstByteInRange(page, from);
    KernelWriteByte(byte);  // where it fails, the store alone still helps
    *static_cast<volatile char*>(byte) = 0;
  }
}

namespace {

bool OptionFlag(const pp::Var& value, bool* flag) {
  if (value.is_bool()) {
    *flag = value.AsBool();
    return true;
  }
  if (value.is_int()) {
    *flag = value.AsInt() != 0;
    return true;
  }
  return false;
}

bool OptionInt(const pp::Var& value, int32_t* number) {
  if (!value.is_number()) return false;
  *number = value.AsInt();
  return true;
}

class UdpSocket : public ResourceObject, public Deferred, public FanoutListener {
 public:
  explicit UdpSocket(PP_Instance instance)
      : ResourceObject(instance), socket_(Browser::Get().io()), fanout_(this) {}

  bool Open(const asio::ip::udp& protocol) {
    std::error_code ec;
    socket_.open(protocol, ec);
    if (ec) return false;
    socket_.non_blocking(true, ec);
    const int off = 0;
    if (protocol == asio::ip::udp::v4())
      ::setsockopt(Fd(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    else
      ::setsockopt(Fd(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof(off));
    return true;
  }

  int32_t SetOption(PP_UDPSocket_Option name, const pp::Var& value, const pp::CompletionCallback& cb) {
    if (closed_) return Fail(cb, PP_ERROR_FAILED);
    bool flag = false;
    int32_t number = 0;
    switch (name) {
      case PP_UDPSOCKET_OPTION_ADDRESS_REUSE:
        if (!OptionFlag(value, &flag)) return Fail(cb, PP_ERROR_BADARGUMENT);
        reuse_ = flag ? 1 : 0;
        return Fail(cb, ApplyReuse());
      case PP_UDPSOCKET_OPTION_BROADCAST:
        if (!OptionFlag(value, &flag)) return Fail(cb, PP_ERROR_BADARGUMENT);
        broadcast_ = flag ? 1 : 0;
        return Fail(cb, ApplyBroadcast());
      case PP_UDPSOCKET_OPTION_SEND_BUFFER_SIZE:
        if (!OptionInt(value, &number) || number <= 0) return Fail(cb, PP_ERROR_BADARGUMENT);
        send_buffer_ = number;
        return Fail(cb, ApplySendBuffer());
      case PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE:
        if (!OptionInt(value, &number) || number <= 0) return Fail(cb, PP_ERROR_BADARGUMENT);
        receive_buffer_ = number;
        return Fail(cb, ApplyReceiveBuffer());
      case PP_UDPSOCKET_EXT_OPTION_MULTICAST_TTL:
        if (!OptionInt(value, &number) || number < 0 || number > 255) return Fail(cb, PP_ERROR_BADARGUMENT);
        ttl_ = number;
        return Fail(cb, ApplyTtl());
    }
    return Fail(cb, PP_ERROR_BADARGUMENT);
  }

  int32_t Bind(PP_Resource addr, const pp::CompletionCallback& cb) {
    if (closed_ || bound_) return Fail(cb, PP_ERROR_FAILED);
    NetAddressObject* address = Find<NetAddressObject>(addr);
    if (address == nullptr) return Fail(cb, PP_ERROR_BADARGUMENT);
    asio::ip::udp::endpoint endpoint(address->address(), address->port());
    if (endpoint.protocol() != Protocol()) {
      int32_t reopened = Reopen(endpoint.protocol());
      if (reopened != PP_OK) return Fail(cb, reopened);
    }
    std::error_code ec;
    socket_.bind(endpoint, ec);
    if (ec) return Fail(cb, ErrorToResult(ec));
    bound_ = true;
    bound_endpoint_ = endpoint;
    return Fail(cb, PP_OK);
  }

  int32_t RecvFrom(char* buffer, int32_t num_bytes, PP_Resource* addr, const pp::CompletionCallback& cb) {
    if (closed_ || !bound_) return Fail(cb, PP_ERROR_FAILED);
    if (recv_pending_) return Fail(cb, PP_ERROR_INPROGRESS);
    if (buffer == nullptr || num_bytes <= 0) return Fail(cb, PP_ERROR_BADARGUMENT);
    recv_pending_ = true;
    recv_buffer_ = buffer;
    recv_size_ = num_bytes;
    recv_out_ = addr;
    recv_cb_ = cb;
    // Looked at the end of the turn: the datagram then lands in the buffer
    // only if its owner is still there, and the completion comes straight
    // from there. A socket that takes its group from the shared receiver and
    // has nothing in its backlog has nothing to look at: FanoutArrived queues
    // the look when the next datagram comes (a receive asked again from the
    // completion of the last one, as for every datagram, costs no job).
    if (!(fanout_.joined() && own_groups_ == 0 && fanout_.empty())) {
      LookAtTurnEnd();
    } else {
      // While the socket waits, the page where the next datagram starts is
      // made ready, rather than when the datagram has come and its player
      // waits for it.
      kernel_written_.Prepare(buffer, 1);
    }
    return PP_OK_COMPLETIONPENDING;
  }

  int32_t SendTo(const char* buffer, int32_t num_bytes, PP_Resource addr, const pp::CompletionCallback& cb) {
    if (closed_) return Fail(cb, PP_ERROR_FAILED);
    if (num_bytes < 0 || (buffer == nullptr && num_bytes > 0)) return Fail(cb, PP_ERROR_BADARGUMENT);
    NetAddressObject* address = Find<NetAddressObject>(addr);
    if (address == nullptr) return Fail(cb, PP_ERROR_BADARGUMENT);
    asio::ip::udp::endpoint to(address->address(), address->port());
    if (sends_.empty()) {
      for (;;) {
        ssize_t n = ::sendto(Fd(), buffer, static_cast<size_t>(num_bytes), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                             static_cast<socklen_t>(to.size()));
        if (n >= 0) return Fail(cb, static_cast<int32_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Fail(cb, ErrnoToResult(errno));
      }
    }
    sends_.push_back(PendingSend{std::vector<char>(buffer, buffer + num_bytes), to, cb});
    WaitWritable();
    return PP_OK_COMPLETIONPENDING;
  }

  int32_t Membership(bool join, const PP_MulticastMembership& membership, const pp::CompletionCallback& cb) {
    if (closed_) return Fail(cb, PP_ERROR_FAILED);
    NetAddressObject* group = Find<NetAddressObject>(membership.multicast_addr);
    if (group == nullptr) return Fail(cb, PP_ERROR_BADARGUMENT);
    NetAddressObject* iface = nullptr;
    NetAddressObject* source = nullptr;
    if (membership.interface_addr != 0 &&
        (iface = Find<NetAddressObject>(membership.interface_addr)) == nullptr)
      return Fail(cb, PP_ERROR_BADARGUMENT);
    if (membership.source_addr != 0 && (source = Find<NetAddressObject>(membership.source_addr)) == nullptr)
      return Fail(cb, PP_ERROR_BADARGUMENT);

    int rc;
    if (group->is_v4()) {
      if (Protocol() != asio::ip::udp::v4()) return Fail(cb, PP_ERROR_BADARGUMENT);
      if ((iface != nullptr && !iface->is_v4()) || (source != nullptr && !source->is_v4()))
        return Fail(cb, PP_ERROR_BADARGUMENT);
      in_addr group_addr = V4(*group);
      in_addr iface_addr;
      iface_addr.s_addr = htonl(INADDR_ANY);
      if (iface != nullptr) iface_addr = V4(*iface);
      if (source == nullptr) {
        ip_mreq mreq;
        mreq.imr_multiaddr = group_addr;
        mreq.imr_interface = iface_addr;
        if (join) Unshare();
        // A socket that will take the group from the shared receiver is added
        // there before its own join: everything that arrives once the system
        // has it as a member reaches it through the shared receive.
        const bool early = join && own_groups_ == 0 && fanout_.empty() && JoinShared(mreq);
        rc = ::setsockopt(Fd(), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq));
        if (rc != 0 && early) {
          // Not a member after all: nothing it was handed is its own.
          const int err = errno;
          fanout_.LeaveAll();
          errno = err;
        }
        if (rc == 0 && !join && fanout_.Leave(group_addr, iface_addr)) {
          // Was taken from the shared receiver; what the backlog holds stays.
          Unshare();
        } else if (rc == 0) {
          own_groups_ += join ? 1 : -1;
          if (join && own_groups_ == 1) Share(mreq, early);
        }
      } else {
        ip_mreq_source mreq;
        mreq.imr_multiaddr = group_addr;
        mreq.imr_interface = iface_addr;
        mreq.imr_sourceaddr = V4(*source);
        if (join) Unshare();
        rc = ::setsockopt(Fd(), IPPROTO_IP, join ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &mreq,
                          sizeof(mreq));
        if (rc == 0) own_groups_ += join ? 1 : -1;
      }
    } else {
      // IPv6 groups are joined on any interface; naming one or a source is not offered.
      if (Protocol() != asio::ip::udp::v6()) return Fail(cb, PP_ERROR_BADARGUMENT);
      if (iface != nullptr || source != nullptr) return Fail(cb, PP_ERROR_NOTSUPPORTED);
      ipv6_mreq mreq;
      auto bytes = group->address().to_v6().to_bytes();
      std::memcpy(&mreq.ipv6mr_multiaddr, bytes.data(), bytes.size());
      mreq.ipv6mr_interface = 0;
      rc = ::setsockopt(Fd(), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mreq, sizeof(mreq));
      if (rc == 0) own_groups_ += join ? 1 : -1;
    }
    return Fail(cb, rc == 0 ? PP_OK : ErrnoToResult(errno));
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    Browser& browser = Browser::Get();
    if (recv_pending_) {
      recv_pending_ = false;
      recv_out_ = nullptr;
      browser.Complete(Take(recv_cb_), PP_ERROR_ABORTED);
    }
    for (PendingSend& s : sends_) browser.Complete(s.cb, PP_ERROR_ABORTED);
    sends_.clear();
    if (sender_ != 0) {
      PP_Resource sender = sender_;
      sender_ = 0;
      browser.Release(sender);
    }
    held_count_ = 0;
    spare_.reset();
    fanout_.LeaveAll();
    std::error_code ignored;
    socket_.close(ignored);
  }

  void LastReferenceReleased() override { Close(); }
  void InstanceDestroyed() override { Close(); }

  void RunDeferred(Phase) override {
    recv_deferred_ = false;
    if (recv_pending_) TryReceive();
  }

  // The shared receiver added to the backlog: a receive waiting takes it at
  // the end of the turn.
  void FanoutArrived() override { LookAtTurnEnd(); }

 private:
  struct PendingSend {
    std::vector<char> bytes;
    asio::ip::udp::endpoint to;
    pp::CompletionCallback cb;
  };

  static pp::CompletionCallback Take(pp::CompletionCallback& cb) {
    pp::CompletionCallback taken = cb;
    cb = pp::CompletionCallback();
    return taken;
  }

  static in_addr V4(const NetAddressObject& a) {
    in_addr addr;
    auto bytes = a.address().to_v4().to_bytes();
    std::memcpy(&addr.s_addr, bytes.data(), bytes.size());
    return addr;
  }

  std::shared_ptr<UdpSocket> Self() { return std::static_pointer_cast<UdpSocket>(shared_from_this()); }
  int Fd() { return socket_.native_handle(); }
  asio::ip::udp Protocol() { return v6_ ? asio::ip::udp::v6() : asio::ip::udp::v4(); }

  // ---- options ----

  int32_t SetInt(int level, int name, int value) {
    return ::setsockopt(Fd(), level, name, &value, sizeof(value)) == 0 ? PP_OK : ErrnoToResult(errno);
  }

  int32_t ApplyReuse() {
    if (reuse_ < 0) return PP_OK;
    int32_t result = SetInt(SOL_SOCKET, SO_REUSEADDR, reuse_);
    if (result == PP_OK) result = SetInt(SOL_SOCKET, SO_REUSEPORT, reuse_);
    return result;
  }
  int32_t ApplyBroadcast() { return broadcast_ < 0 ? PP_OK : SetInt(SOL_SOCKET, SO_BROADCAST, broadcast_); }
  int32_t ApplySendBuffer() { return send_buffer_ < 0 ? PP_OK : SetInt(SOL_SOCKET, SO_SNDBUF, send_buffer_); }
  int32_t ApplyReceiveBuffer() {
    if (receive_buffer_ < 0) return PP_OK;
    // A small request is raised to the floor: a stream of full-size datagrams
    // must survive the time the loop spends elsewhere. Beyond the system's
    // limit only a privileged process gets it (SO_RCVBUFFORCE).
    const int floor = Browser::Get().UdpReceiveBufferFloor();
    const int size = receive_buffer_ > floor ? receive_buffer_ : floor;
    int32_t result = SetReceiveBufferSize(Fd(), size) == 0 ? PP_OK : ErrnoToResult(errno);
    if (result == PP_OK && fanout_.joined()) fanout_.SetReceiveBuffer(OwnReceiveBuffer());
    return result;
  }
  // The kernel's receive buffer of the socket's own, as it accounts it.
  int OwnReceiveBuffer() {
    int size = 0;
    socklen_t len = sizeof(size);
    return ::getsockopt(Fd(), SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : 0;
  }

  int32_t ApplyTtl() {
    if (ttl_ < 0) return PP_OK;
    return v6_ ? SetInt(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl_) : SetInt(IPPROTO_IP, IP_MULTICAST_TTL, ttl_);
  }

  // Makes the system socket anew for protocol, with the options set so far.
  int32_t Reopen(const asio::ip::udp& protocol) {
    std::error_code ignored;
    socket_.close(ignored);
    v6_ = protocol == asio::ip::udp::v6();
    if (!Open(protocol)) return PP_ERROR_FAILED;
    int32_t results[] = {ApplyReuse(), ApplyBroadcast(), ApplySendBuffer(), ApplyReceiveBuffer(), ApplyTtl()};
    for (int32_t result : results)
      if (result != PP_OK) return result;
    return PP_OK;
  }

  // ---- sharing a group ----

  // Takes mreq's group from its shared receiver, when the socket is bound to
  // the group's own (IPv4 multicast) address at a port and joins on any
  // interface; false if it does not (or no shared receiver can be had). A
  // socket bound to another group than it joins takes nothing on its own
  // (what reaches its address is not its group's, and its group is not
  // addressed to it), and so it does not share.
  bool JoinShared(const ip_mreq& mreq) {
    if (!bound_ || v6_ || !bound_endpoint_.address().is_v4() || bound_endpoint_.port() == 0) return false;
    if (mreq.imr_interface.s_addr != htonl(INADDR_ANY)) return false;
    const auto bound = bound_endpoint_.address().to_v4();
    if (!bound.is_multicast()) return false;
    if (htonl(bound.to_uint()) != mreq.imr_multiaddr.s_addr) return false;
    return fanout_.Join(mreq.imr_multiaddr, bound_endpoint_.port(), mreq.imr_interface, OwnReceiveBuffer());
  }

  // The socket's own join of mreq's group has just succeeded, and no other
  // group comes to its own socket: when it can (see JoinShared), it takes the
  // group from the shared receiver instead (added there before the join when
  // joined_shared, else now). Its own socket stays a member (leaving, joining
  // again and the system's count of members answer as before), but is
  // connected to the group's address, from which no datagram ever comes: the
  // kernel passes it by. What it took meanwhile is dropped: the shared
  // receiver has it too when the socket was added before its join, and it
  // arrived during this call otherwise.
  void Share(const ip_mreq& mreq, bool joined_shared) {
    if (!joined_shared && !JoinShared(mreq)) return;
    sockaddr_in nowhere = {};
    nowhere.sin_family = AF_INET;
    nowhere.sin_addr = mreq.imr_multiaddr;
    nowhere.sin_port = htons(bound_endpoint_.port());
    if (::connect(Fd(), reinterpret_cast<sockaddr*>(&nowhere), sizeof(nowhere)) != 0) {
      // Still receiving here: receive here alone, as without sharing (what the
      // shared receiver handed it comes here too).
      if (joined_shared)
        fanout_.LeaveAll();
      else
        fanout_.LeaveGroups();
      return;
    }
    --own_groups_;
    own_connected_ = true;
    held_count_ = 0;
    char byte;
    while (::recv(Fd(), &byte, sizeof(byte), MSG_DONTWAIT | MSG_TRUNC) >= 0 || errno == EINTR) {
    }
  }

  // Back to receiving every group on the socket's own (before another join, or
  // once the shared group is left); the backlog is still taken first.
  void Unshare() {
    if (!fanout_.joined() && !own_connected_) return;
    own_groups_ += static_cast<int>(fanout_.LeaveGroups());
    sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    ::connect(Fd(), &unspec, sizeof(unspec));
    own_connected_ = false;
    // A receive left waiting for the shared receiver now looks at the
    // socket's own too (and arms the wait for it).
    LookAtTurnEnd();
  }

  // ---- receive ----

  // Queues the pending receive's look (TryReceive) for the end of the turn,
  // once.
  void LookAtTurnEnd() {
    if (!recv_pending_ || recv_deferred_) return;
    recv_deferred_ = true;
    Defer(shared_from_this(), this, Phase::kWork);
  }

  struct Held {
    int32_t size;
    socklen_t from_size;
    sockaddr_storage from;
  };

  // Runs from the loop only (the end of a turn, a readiness wait), so the
  // completion runs at once.
  void TryReceive() {
    int served = 0;
    for (;;) {
      if (!recv_cb_.IsLive()) {
        // Its owner is gone and the buffer with it: touch nothing (what was
        // read ahead stays for the next receive).
        FinishReceive(PP_ERROR_ABORTED);
        return;
      }
      if (!fanout_.empty()) {
        sockaddr_storage from;
        socklen_t from_size = 0;
        kernel_written_.Prepare(recv_buffer_, fanout_.FrontSize(recv_size_));
        const int32_t size = fanout_.Take(recv_buffer_, recv_size_, &from, &from_size);
        if (recv_out_ != nullptr) *recv_out_ = SenderAddress(from, from_size);
        FinishReceive(size);
        // Asked again from the callback, with more in the backlog: served
        // now, after the callback (not inside its call), so that one socket's
        // datagrams of the turn go through together.
        if (recv_pending_ && !fanout_.empty() && ++served < kBacklogBurst) continue;
        return;
      }
      // Nothing can come to the socket's own: FanoutArrived calls back.
      if (fanout_.joined() && own_groups_ == 0) return;
      if (held_count_ > 0) {
        const Held& h = held_[held_first_];
        const size_t size = static_cast<size_t>(h.size < recv_size_ ? h.size : recv_size_);
        kernel_written_.Prepare(recv_buffer_, size);
        std::memcpy(recv_buffer_, spare_.get() + static_cast<size_t>(held_first_) * slot_size_, size);
        if (recv_out_ != nullptr) *recv_out_ = SenderAddress(h.from, h.from_size);
        held_first_ = (held_first_ + 1) % (kBatch - 1);
        --held_count_;
        FinishReceive(static_cast<int32_t>(size));
        return;
      }
      // Seen empty since the last look: the armed wait calls back.
      if (read_waiting_) return;

      const int got = ReceiveBatch();
      if (got > 0) {
        // A short batch: the socket is empty now, so whatever arrives from
        // here on wakes the wait armed right away.
        if (got < kBatch) WaitReadable();
        if (recv_out_ != nullptr) *recv_out_ = SenderAddress(from_[0], msgs_[0].msg_hdr.msg_namelen);
        FinishReceive(static_cast<int32_t>(msgs_[0].msg_len));
        return;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        WaitReadable();
        return;
      }
      FinishReceive(ErrnoToResult(err));
      return;
    }
  }

  // One recvmmsg: the first datagram into the caller's buffer, the rest into
  // the slots, where they are kept in order. Returns the datagrams taken, or -1
  // with errno.
  int ReceiveBatch() {
    const size_t want = static_cast<size_t>(recv_size_);
    // No datagram is longer than kMaxDatagram: a slot never needs more.
    const size_t slot = want < kMaxDatagram ? want : kMaxDatagram;
    if (!spare_ || slot_size_ != slot) {
      spare_.reset(new char[slot * (kBatch - 1)]);
      slot_size_ = slot;
    }
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      AimReceive(msgs_[i], iov[i], i == 0 ? recv_buffer_ : spare_.get() + static_cast<size_t>(i - 1) * slot_size_,
                 i == 0 ? want : slot_size_, &from_[i], sizeof(sockaddr_storage));
      msgs_[i].msg_len = 0;
    }
    const int n = ::recvmmsg(Fd(), msgs_, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      if (n == 0) errno = EAGAIN;
      return -1;
    }
    // The slots hold only what this batch read ahead: they were empty before it.
    held_first_ = 0;
    held_count_ = n - 1;
    for (int i = 1; i < n; ++i) {
      Held& h = held_[i - 1];
      h.size = static_cast<int32_t>(msgs_[i].msg_len);
      h.from_size = msgs_[i].msg_hdr.msg_namelen;
      std::memcpy(&h.from, &from_[i], h.from_size <= sizeof(h.from) ? h.from_size : sizeof(h.from));
    }
    return n;
  }

  void WaitReadable() {
    if (read_waiting_) return;
    read_waiting_ = true;
    socket_.async_wait(asio::socket_base::wait_read, [self = Self()](const std::error_code& ec) {
      LoopHandler turn;
      self->read_waiting_ = false;
      if (!self->recv_pending_) return;  // no receive waits (or closed meanwhile): the next one looks
      if (ec)
        self->FinishReceive(ErrorToResult(ec));
      else
        self->TryReceive();
    });
  }

  void FinishReceive(int32_t result) {
    recv_pending_ = false;
    recv_buffer_ = nullptr;
    recv_out_ = nullptr;
    Take(recv_cb_).Run(result);
  }

  // A new reference to the address of the sender at from.
  PP_Resource SenderAddress(const sockaddr_storage& from, socklen_t size) {
    asio::ip::udp::endpoint endpoint;
    if (size > endpoint.capacity()) size = static_cast<socklen_t>(endpoint.capacity());
    std::memcpy(endpoint.data(), &from, size);
    endpoint.resize(size);
    Browser& browser = Browser::Get();
    if (sender_ == 0 || endpoint != sender_endpoint_) {
      if (sender_ != 0) browser.Release(sender_);
      sender_endpoint_ = endpoint;
      sender_ = MakeNetAddress(instance(), endpoint.address(), endpoint.port());
    }
    browser.AddRef(sender_);
    return sender_;
  }

  // ---- send ----

  void WaitWritable() {
    if (send_waiting_) return;
    send_waiting_ = true;
    socket_.async_wait(asio::socket_base::wait_write, [self = Self()](const std::error_code& ec) {
      LoopHandler turn;
      self->send_waiting_ = false;
      if (self->closed_) return;
      self->FlushSends(ec);
    });
  }

  void FlushSends(const std::error_code& ec) {
    while (!sends_.empty()) {
      PendingSend& s = sends_.front();
      int32_t result;
      if (ec) {
        result = ErrorToResult(ec);
      } else {
        ssize_t n = ::sendto(Fd(), s.bytes.data(), s.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, s.to.data(),
                             static_cast<socklen_t>(s.to.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        result = n >= 0 ? static_cast<int32_t>(n) : ErrnoToResult(errno);
      }
      Browser::Get().Complete(s.cb, result);
      sends_.pop_front();
    }
    if (!sends_.empty()) WaitWritable();
  }

  asio::ip::udp::socket socket_;
  bool v6_ = false;
  bool bound_ = false;
  asio::ip::udp::endpoint bound_endpoint_;
  int own_groups_ = 0;  // joined on the socket's own and let through
  bool own_connected_ = false;  // connected to a group's address, see Share
  FanoutQueue fanout_;
  bool closed_ = false;

  // Options set so far (-1: never set), for a socket made anew.
  int reuse_ = -1;
  int broadcast_ = -1;
  int send_buffer_ = -1;
  int receive_buffer_ = -1;
  int ttl_ = -1;

  bool recv_pending_ = false;
  char* recv_buffer_ = nullptr;
  int32_t recv_size_ = 0;
  PP_Resource* recv_out_ = nullptr;
  pp::CompletionCallback recv_cb_;
  bool recv_deferred_ = false;  // queued for the end of the turn
  KernelWrittenPages kernel_written_;  // of the receive buffers
  bool read_waiting_ = false;   // a readiness wait is armed and has not fired

  // Datagrams read ahead, oldest at held_first_ (a ring over the slots of
  // spare_, each slot_size_ bytes), and the batch call's own arrays.
  std::unique_ptr<char[]> spare_;
  size_t slot_size_ = 0;
  Held held_[kBatch - 1];
  int held_first_ = 0;
  int held_count_ = 0;
  mmsghdr msgs_[kBatch];
  sockaddr_storage from_[kBatch];

  PP_Resource sender_ = 0;  // one reference held here
  asio::ip::udp::endpoint sender_endpoint_;

  std::deque<PendingSend> sends_;
  bool send_waiting_ = false;
};

class UdpSocketImpl : public UDPSocketInterface {
 public:
  PP_Resource Create(PP_Instance instance) override {
    auto socket = std::make_shared<UdpSocket>(instance);
    if (!socket->Open(asio::ip::udp::v4())) return 0;
    return Browser::Get().AddResource(std::move(socket));
  }
  int32_t SetOption(PP_Resource socket, PP_UDPSocket_Option name, const pp::Var& value,
                    const pp::CompletionCallback& cb) override {
    UdpSocket* s = Find<UdpSocket>(socket);
    return s != nullptr ? s->SetOption(name, value, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  int32_t Bind(PP_Resource socket, PP_Resource addr, const pp::CompletionCallback& cb) override {
    UdpSocket* s = Find<UdpSocket>(socket);
    return s != nullptr ? s->Bind(addr, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  int32_t RecvFrom(PP_Resource socket, char* buffer, int32_t num_bytes, PP_Resource* addr,
                   const pp::CompletionCallback& cb) override {
    UdpSocket* s = Find<UdpSocket>(socket);
    return s != nullptr ? s->RecvFrom(buffer, num_bytes, addr, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  int32_t SendTo(PP_Resource socket, const char* buffer, int32_t num_bytes, PP_Resource addr,
                 const pp::CompletionCallback& cb) override {
    UdpSocket* s = Find<UdpSocket>(socket);
    return s != nullptr ? s->SendTo(buffer, num_bytes, addr, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  void Close(PP_Resource socket) override {
    if (UdpSocket* s = Find<UdpSocket>(socket)) s->Close();
  }
};

class UdpVendorImpl : public UDPSocketExtensionVendorInterface {
 public:
  int32_t JoinMulticast(PP_Resource socket, const PP_MulticastMembership& membership,
                        const pp::CompletionCallback& cb) override {
    UdpSocket* s = Find<UdpSocket>(socket);
    return s != nullptr ? s->Membership(true, membership, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  int32_t LeaveMulticast(PP_Resource socket, const PP_MulticastMembership& membership,
                         const pp::CompletionCallback& cb) override {
    UdpSocket* s = Find<UdpSocket>(socket);
    return s != nullptr ? s->Membership(false, membership, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
};

}  // namespace

std::unique_ptr<UDPSocketInterface> MakeUDPSocketInterface() { return std::make_unique<UdpSocketImpl>(); }
std::unique_ptr<UDPSocketExtensionVendorInterface> MakeUDPSocketExtensionVendorInterface() {
  return std::make_unique<UdpVendorImpl>();
}

}  // namespace internal
}  // namespace ppb
