// Fan-out of multicast groups: platform UDP sockets bound to the same address
// and port and joined to the same group share one kernel receive (see
// udp_fanout.cpp). Main thread only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace ppb {
namespace internal {

class GroupReceiver;
struct FanoutChunk;

// Points one entry of a recvmmsg at a buffer of size bytes (through iov) and
// at room of from_size bytes for its sender.
inline void AimReceive(mmsghdr& entry, iovec& iov, void* buffer, size_t size, void* from, socklen_t from_size) {
  iov.iov_base = buffer;
  iov.iov_len = size;
  msghdr& h = entry.msg_hdr;
  h = msghdr();
  h.msg_name = from;
  h.msg_namelen = from_size;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
}

// Sets fd's kernel receive buffer for size bytes (the kernel doubles what it
// is given): beyond the system's limit when the process may (SO_RCVBUFFORCE),
// else within it. A process that was refused once is not asked again, which
// spares every later socket a failing call. 0, or -1 with errno.
int SetReceiveBufferSize(int fd, int size);

// Told once per read of a group that added datagrams to the backlog. It must
// not run the module's code from there: the call comes from inside the read.
class FanoutListener {
 public:
  virtual void FanoutArrived() = 0;

 protected:
  ~FanoutListener() = default;
};

// The datagrams one socket takes from the groups it shares: a backlog in
// arrival order, bounded like a kernel receive buffer (what does not fit is
// dropped for this socket alone).
class FanoutQueue {
 public:
  explicit FanoutQueue(FanoutListener* listener) : listener_(listener) {}
  ~FanoutQueue() { LeaveAll(); }
  FanoutQueue(const FanoutQueue&) = delete;
  FanoutQueue& operator=(const FanoutQueue&) = delete;

  // Takes from now on the datagrams that arrive for group (and iface) at
  // group:port, through the group's shared receiver, for a caller bound to
  // group:port; false if no shared receiver can be had (the caller then keeps
  // receiving on its own). group and iface are IPv4 addresses in network byte
  // order, port in host byte order. rcvbuf is the caller's own kernel receive
  // buffer (SO_RCVBUF as read back), which also bounds the backlog.
  bool Join(in_addr group, uint16_t port, in_addr iface, int rcvbuf);
  // Stops taking group's datagrams; false if it was not taken here. What the
  // backlog holds already stays.
  bool Leave(in_addr group, in_addr iface);
  // Leaves every group; returns how many. The backlog stays.
  size_t LeaveGroups();
  // Leaves every group and drops the backlog.
  void LeaveAll();
  // The backlog's bound, from the caller's kernel receive buffer.
  void SetReceiveBuffer(int rcvbuf);

  bool joined() const { return !groups_.empty(); }
  bool empty() const { return backlog_.empty(); }

  // The bytes that Take(buffer, size, ...) would copy now; the backlog is not empty.
  uint32_t FrontSize(int32_t size) const;
  // Copies the oldest datagram into buffer, cut to size bytes, and its sender
  // into *from / *from_size; returns the bytes copied.
  int32_t Take(char* buffer, int32_t size, sockaddr_storage* from, socklen_t* from_size);

 private:
  friend class GroupReceiver;
  // Datagrams that follow one another in a chunk, oldest first: a socket's
  // backlog is mostly a few of these, whatever its length (a record per
  // datagram, for each of a group's sockets, would cost more than the
  // datagrams themselves). Each datagram holds a reference to its chunk.
  struct Run {
    FanoutChunk* chunk;
    uint32_t offset;  // of the oldest datagram's head in the chunk
    uint32_t end;     // where the head of the datagram after the newest goes
    uint32_t count;   // datagrams, at least one
  };
  // From the group's read: one more datagram at offset, taking need bytes of
  // the chunk; false when it does not fit.
  bool Push(FanoutChunk* chunk, uint32_t offset, uint32_t need, uint32_t size);

  FanoutListener* listener_;
  std::vector<std::shared_ptr<GroupReceiver>> groups_;
  std::deque<Run> backlog_;
  size_t bytes_ = 0;  // charged for the backlog
  size_t cap_ = 0;
  bool touched_ = false;  // took a datagram in the group's current read
};

}  // namespace internal
}  // namespace ppb
