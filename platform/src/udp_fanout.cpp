// Fan-out of multicast groups.
//
// Every platform UDP socket has a kernel socket of its own, and a group joined
// by many of them would be copied by the kernel once per socket and read once
// per socket. Instead, sockets bound to a group's address and port share one
// receiver per (bound address, port, group): one kernel socket, bound the same
// way, read in large batches (recvmmsg). It joins nothing itself: bound to the
// group's address, it takes the group's datagrams that reach the machine
// because its sharers are members (IP_MULTICAST_ALL), so the system counts
// exactly the members it counted before. Each
// datagram it reads is stored once, in a reference-counted chunk, and each
// socket that shares the group gets a reference to it in a backlog of its own.
//
// A socket's own calls still do all of its set-up (options, bind, join) on its
// own kernel socket, so their errors are its own. Once its join has succeeded
// there, the socket takes the group's datagrams from the shared receiver, and
// its own kernel socket stays a member that the kernel passes by (see
// udp_socket.cpp). The shared receiver reads whatever it holds before it adds
// a socket: a socket gets exactly the datagrams that arrive after its join.
//
// A backlog is bounded like the kernel buffer it stands for: each datagram is
// charged its size plus what the kernel would charge for its bookkeeping,
// against the socket's own SO_RCVBUF; what does not fit is dropped for that
// socket alone. A chunk stays while any backlog refers to it, so a lagging
// socket holds at most its bound plus one chunk.
#include "udp_fanout.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "internal.h"

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif

namespace ppb {
namespace internal {

namespace {

// Datagrams one recvmmsg takes.
constexpr int kBatch = 64;
// Datagrams one read of a group takes before the sockets that share it get to
// run and send: the rest waits for the next turn of the loop. Under load a
// turn thus carries up to this many datagrams for each socket, and each
// connection sends them in one go, while the turn stays short.
constexpr int kReadLimit = 4 * kBatch;
// A dense stream (datagrams again within kDense of the last read that found
// some) is read every kGather rather than at each arrival: each connection
// then sends a few arrivals' worth at once, which is most of what a datagram
// costs, for at most kGather of added delay. Sparse streams are read as they
// arrive.
constexpr auto kDense = std::chrono::microseconds(1000);
constexpr auto kGather = std::chrono::microseconds(500);
// The longest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;
// Chunk size: many datagrams per allocation, and the longest one fits.
constexpr uint32_t kChunkBytes = 128 * 1024;
constexpr size_t kSpareChunks = 8;
// What the kernel charges a receive buffer for a datagram beyond its payload
// (socket buffer bookkeeping), roughly.
constexpr size_t kDatagramOverhead = 768;

// The bytes read by one recvmmsg, shared by every group: it is copied out
// before the next read. Only the pages that datagrams reach become resident.
struct Scratch {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  std::unique_ptr<char[]> bytes{new char[kBatch * kMaxDatagram]};
};

Scratch& TheScratch() {
  static Scratch* scratch = new Scratch();
  return *scratch;
}

}  // namespace

// A datagram in a chunk: this head, then its bytes.
struct DatagramHead {
  uint32_t size;
  sockaddr_in from;
};

struct FanoutChunk {
  uint32_t refs;
  uint32_t used;
  char* data() { return reinterpret_cast<char*>(this + 1); }
  DatagramHead* head(uint32_t offset) { return reinterpret_cast<DatagramHead*>(data() + offset); }

  // Chunks freed are kept for reuse, a few: taking and returning blocks this
  // large would make the allocator sweep its small free blocks each time.
  static FanoutChunk* Make() {
    FanoutChunk* chunk;
    if (!Spare().empty()) {
      chunk = Spare().back();
      Spare().pop_back();
    } else {
      chunk = static_cast<FanoutChunk*>(::operator new(sizeof(FanoutChunk) + kChunkBytes));
    }
    chunk->refs = 1;
    chunk->used = 0;
    return chunk;
  }
  static void Release(FanoutChunk* chunk) {
    if (--chunk->refs != 0) return;
    if (Spare().size() < kSpareChunks)
      Spare().push_back(chunk);
    else
      ::operator delete(chunk);
  }
  static std::vector<FanoutChunk*>& Spare() {
    static auto* spare = new std::vector<FanoutChunk*>();
    return *spare;
  }
};

// The shared receiver of one group at one address and port.
class GroupReceiver : public std::enable_shared_from_this<GroupReceiver> {
 public:
  struct Key {
    uint32_t bound, group, iface;
    uint16_t port;
    bool operator<(const Key& o) const {
      return std::tie(bound, group, iface, port) < std::tie(o.bound, o.group, o.iface, o.port);
    }
  };

  // The receiver for key, made (bound and joined) if there is none; null if
  // its kernel socket cannot be set up so.
  static std::shared_ptr<GroupReceiver> Get(const Key& key, int rcvbuf) {
    auto it = Registry().find(key);
    if (it != Registry().end()) {
      it->second->Grow(rcvbuf);
      return it->second->shared_from_this();
    }
    auto receiver = std::make_shared<GroupReceiver>(key);
    if (!receiver->Open(rcvbuf)) return nullptr;
    Registry()[key] = receiver.get();
    return receiver;
  }

  explicit GroupReceiver(const Key& key) : key_(key), socket_(Browser::Get().io()), gather_(Browser::Get().io()) {}
  ~GroupReceiver() {
    Close();
    if (chunk_ != nullptr) FanoutChunk::Release(chunk_);
  }

  const Key& key() const { return key_; }

  // Whatever arrived so far goes to the sockets already here; member takes
  // what arrives from now on.
  void Add(FanoutQueue* member) {
    Read(-1);
    members_.push_back(member);
    Wait();
  }

  void Remove(FanoutQueue* member) {
    for (size_t i = 0; i < members_.size(); ++i)
      if (members_[i] == member) {
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    // No one left: the group is left at once, not when the last reference goes.
    if (members_.empty()) Close();
  }


 private:
  static std::map<Key, GroupReceiver*>& Registry() {
    static auto* registry = new std::map<Key, GroupReceiver*>();
    return *registry;
  }

  bool Open(int rcvbuf) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    sockaddr_in bound = {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = key_.bound;
    bound.sin_port = htons(key_.port);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
      ::close(fd);
      return false;
    }
    SetBuffer(fd, rcvbuf);
    fd_ = fd;
    return true;
  }

  // The shared buffer is at least as large as any sharer's own.
  static void SetBuffer(int fd, int rcvbuf) {
    int current = 0;
    socklen_t len = sizeof(current);
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 && current >= rcvbuf) return;
    const int half = rcvbuf / 2;  // the kernel doubles what it is given
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &half, sizeof(half)) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof(half));
  }
  void Grow(int rcvbuf) {
    if (fd_ >= 0) SetBuffer(fd_, rcvbuf);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    auto it = Registry().find(key_);
    if (it != Registry().end() && it->second == this) Registry().erase(it);
    gather_.cancel();
    std::error_code ignored;
    if (socket_.is_open())
      socket_.close(ignored);
    else if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  // A read, then a wait if the socket is empty (a short one while the stream
  // is dense), else more at the next turn.
  void ReadTurn() {
    if (closed_) return;
    int got = 0;
    if (Read(kReadLimit, &got)) {
      const auto now = std::chrono::steady_clock::now();
      const bool dense = got > 0 && now - last_data_ < kDense;
      if (got > 0) last_data_ = now;
      if (dense)
        Gather(now + kGather);
      else
        Wait();
    } else if (!posted_) {
      posted_ = true;
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        LoopHandler turn;
        self->posted_ = false;
        self->ReadTurn();
      });
    }
  }

  // Reads again at when. Meanwhile the socket is out of the loop's sight, so
  // that the datagrams arriving do not wake the loop for nothing.
  void Gather(std::chrono::steady_clock::time_point when) {
    if (waiting_ || closed_) return;
    if (socket_.is_open()) {
      std::error_code ignored;
      socket_.release(ignored);
    }
    waiting_ = true;
    gather_.expires_at(when);
    gather_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      LoopHandler turn;
      self->waiting_ = false;
      if (!ec) self->ReadTurn();
    });
  }

  void Wait() {
    if (waiting_ || closed_) return;
    if (!socket_.is_open()) {
      std::error_code ec;
      socket_.assign(asio::ip::udp::v4(), fd_, ec);
      if (ec) {
        // Cannot be watched: looked at every kGather instead.
        Gather(std::chrono::steady_clock::now() + kGather);
        return;
      }
    }
    waiting_ = true;
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const std::error_code& ec) {
      LoopHandler turn;
      self->waiting_ = false;
      if (!ec) self->ReadTurn();
    });
  }

  // Reads up to limit datagrams (limit < 0: all there are) and hands each to
  // every member; true once the socket was found empty.
  bool Read(int limit, int* got = nullptr) {
    Scratch& s = TheScratch();
    bool empty = false;
    int taken = 0;
    while (limit < 0 || taken < limit) {
      for (int i = 0; i < kBatch; ++i) {
        s.iov[i].iov_base = s.bytes.get() + static_cast<size_t>(i) * kMaxDatagram;
        s.iov[i].iov_len = kMaxDatagram;
        msghdr& h = s.msgs[i].msg_hdr;
        h = msghdr();
        h.msg_name = &s.from[i];
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_iov = &s.iov[i];
        h.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd_, s.msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Empty, or an error that a wait will show again.
        empty = true;
        break;
      }
      for (int i = 0; i < n; ++i) Deliver(static_cast<const char*>(s.iov[i].iov_base), s.msgs[i].msg_len, s.from[i]);
      taken += n;
      if (n < kBatch) {
        empty = true;
        break;
      }
    }
    if (got != nullptr) *got = taken;
    for (FanoutQueue* m : members_)
      if (m->touched_) {
        m->touched_ = false;
        m->listener_->FanoutArrived();
      }
    return empty;
  }

  void Deliver(const char* bytes, uint32_t size, const sockaddr_in& from) {
    if (members_.empty()) return;
    const uint32_t need = static_cast<uint32_t>((sizeof(DatagramHead) + size + 7) & ~size_t{7});
    if (chunk_ == nullptr || kChunkBytes - chunk_->used < need) {
      if (chunk_ != nullptr) FanoutChunk::Release(chunk_);
      chunk_ = FanoutChunk::Make();
    }
    const uint32_t offset = chunk_->used;
    DatagramHead* head = chunk_->head(offset);
    head->size = size;
    head->from = from;
    std::memcpy(head + 1, bytes, size);
    chunk_->used += need;
    for (FanoutQueue* m : members_)
      if (m->Push(chunk_, offset, size)) ++chunk_->refs;
  }

  const Key key_;
  int fd_ = -1;
  asio::ip::udp::socket socket_;  // holds fd_ while the loop watches it
  std::vector<FanoutQueue*> members_;
  FanoutChunk* chunk_ = nullptr;  // being filled; one reference held here
  bool waiting_ = false;
  bool posted_ = false;  // a read is posted for the next turn
  asio::steady_timer gather_;
  std::chrono::steady_clock::time_point last_data_;
  bool closed_ = false;
};

// ---- FanoutQueue ----

bool FanoutQueue::Join(in_addr bound, uint16_t port, in_addr group, in_addr iface, int rcvbuf) {
  SetReceiveBuffer(rcvbuf);
  GroupReceiver::Key key{bound.s_addr, group.s_addr, iface.s_addr, port};
  std::shared_ptr<GroupReceiver> receiver = GroupReceiver::Get(key, rcvbuf);
  if (!receiver) return false;
  receiver->Add(this);
  groups_.push_back(std::move(receiver));
  return true;
}

bool FanoutQueue::Leave(in_addr group, in_addr iface) {
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i]->key().group != group.s_addr || groups_[i]->key().iface != iface.s_addr) continue;
    groups_[i]->Remove(this);
    groups_.erase(groups_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

size_t FanoutQueue::LeaveGroups() {
  const size_t n = groups_.size();
  for (auto& g : groups_) g->Remove(this);
  groups_.clear();
  return n;
}

void FanoutQueue::LeaveAll() {
  LeaveGroups();
  for (const Entry& e : backlog_) FanoutChunk::Release(e.chunk);
  backlog_.clear();
  bytes_ = 0;
  touched_ = false;
}

void FanoutQueue::SetReceiveBuffer(int rcvbuf) { cap_ = rcvbuf > 0 ? static_cast<size_t>(rcvbuf) : 0; }

bool FanoutQueue::Push(FanoutChunk* chunk, uint32_t offset, uint32_t size) {
  const size_t charge = size + kDatagramOverhead;
  if (!backlog_.empty() && bytes_ + charge > cap_) return false;
  backlog_.push_back(Entry{chunk, offset});
  bytes_ += charge;
  touched_ = true;
  return true;
}

int32_t FanoutQueue::Take(char* buffer, int32_t size, sockaddr_storage* from, socklen_t* from_size) {
  const Entry e = backlog_.front();
  backlog_.pop_front();
  const DatagramHead* head = e.chunk->head(e.offset);
  const uint32_t n = size >= 0 && static_cast<uint32_t>(size) < head->size ? static_cast<uint32_t>(size) : head->size;
  std::memcpy(buffer, head + 1, n);
  std::memcpy(from, &head->from, sizeof(head->from));
  *from_size = sizeof(head->from);
  bytes_ -= head->size + kDatagramOverhead;
  FanoutChunk::Release(e.chunk);
  return static_cast<int32_t>(n);
}

}  // namespace internal
}  // namespace ppb
