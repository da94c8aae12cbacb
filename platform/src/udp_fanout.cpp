// Fan-out of multicast groups.
//
// Every platform UDP socket has a kernel socket of its own, and a group joined
// by many of them would be copied by the kernel once per socket and read once
// per socket. Instead, sockets bound to a group's address and port share one
// receiver per (group, port): one kernel socket, bound the same way, read in
// large batches (recvmmsg). It joins nothing itself: bound to the
// group's address, it takes the group's datagrams that reach the machine
// because its sharers are members (IP_MULTICAST_ALL), so the system counts
// exactly the members it counted before. Each datagram it reads is stored
// once, in a reference-counted chunk, and each socket that shares the group
// gets a reference to it in a backlog of its own.
//
// Reading: a group whose datagrams come densely is read every so often (250 us
// for a few sockets, 500 us for one, up to 3 ms for a hundred), so that each
// connection sends several arrivals at once (see GatherFor, ReadTurn and
// Next); other groups are read as their datagrams arrive. A group with one
// socket is gathered only where the relay has measured that it costs less
// (see solo_gather.h).
//
// A socket's own calls still do all of its set-up (options, bind, join) on its
// own kernel socket, so their errors are its own. Once its join has succeeded
// there, the socket takes the group's datagrams from the shared receiver, and
// its own kernel socket stays a member that the kernel passes by (see
// udp_socket.cpp). The shared receiver reads whatever it holds before it adds
// a socket (one made for the socket holds nothing from before its join: it was
// bound within the join's call): a socket gets exactly the datagrams that
// arrive after its join.
//
// A backlog is bounded like the kernel buffer it stands for: each datagram is
// charged its size plus what the kernel would charge for its bookkeeping,
// against the socket's own SO_RCVBUF; what does not fit is dropped for that
// socket alone. A chunk stays while any backlog refers to it. A lagging
// socket whose backlog fills while the others keep up holds its bound plus
// one chunk; one that is let in a datagram now and then as it drains keeps
// alive the chunk of each datagram it holds, which with chunks of 16 KiB and
// datagrams of the usual 1316 bytes (kDatagramOverhead charged on top) is
// under eight times its bound.
#include "udp_fanout.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <tuple>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "internal.h"
#include "solo_gather.h"

// The loop's reactor itself: a group's readiness wait is an operation of its own (see Wait).
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>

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
// some) for several sockets is read every so often rather than at each arrival:
// each connection then sends a few arrivals' worth at once, which is most of
// what a datagram costs. The wait grows with the sockets, since much of a
// send's cost is the same whatever it carries and each read is followed by a
// send for each of them: kGatherPerSocket each, from kGather (a few sockets,
// delay well under a millisecond; the sends of a turn are batched, see
// send_batch.cpp, which makes this short a wait cheap) to kGatherLongest (a
// hundred or more, where the sends would otherwise take the whole loop; the
// last of them goes out a millisecond or two after the first, so the added
// delay stays under 5 ms). Sparse streams are read as they arrive, and so is a
// dense stream for one socket unless gathering it was measured to cost less.
constexpr auto kDense = std::chrono::microseconds(1000);
constexpr auto kGather = std::chrono::microseconds(250);
constexpr auto kGatherPerSocket = std::chrono::microseconds(30);
constexpr auto kGatherLongest = std::chrono::microseconds(3000);
// A lone socket's stream, where gathering it pays at all (see solo_gather.h),
// pays only with longer waits: at 250 us it cost 0.72 x reading at arrival
// where 500 us cost 0.39 x.
constexpr auto kGatherAlone = std::chrono::microseconds(500);

std::chrono::microseconds GatherFor(size_t sockets) {
  if (sockets <= 1) return kGatherAlone;
  const auto wait = kGatherPerSocket * static_cast<long>(sockets);
  return wait < kGather ? kGather : wait > kGatherLongest ? kGatherLongest : wait;
}

// The longest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;
// Chunk size: a dozen full-size datagrams of a stream per allocation, and
// little fresh memory for a group that starts (the first touch of each page
// is a fault, which is dear on some virtual machines: with 128 KiB chunks,
// twenty groups starting at once took over a thousand). A datagram longer than
// a chunk gets a chunk of its own.
constexpr uint32_t kChunkBytes = 16 * 1024;
constexpr size_t kSpareChunks = 64;
// What the kernel charges a receive buffer for a datagram beyond its payload
// (socket buffer bookkeeping), roughly.
constexpr size_t kDatagramOverhead = 768;

// Room for the datagrams of one recvmmsg. Only the pages that datagrams
// reach become resident. Slots lie a whole number of pages apart, so that a
// datagram of a few kilobytes, as streams carry, starts at the same place in
// a page in every slot and touches one page, not two where it would cross
// a page's end.
constexpr size_t kSlotStride = 64 * 1024;
static_assert(kSlotStride >= kMaxDatagram, "a slot holds the longest datagram");

template <int N>
struct Slots {
  mmsghdr msgs[N];
  iovec iov[N];
  sockaddr_in from[N];
  std::unique_ptr<char[]> bytes;

  explicit Slots(std::unique_ptr<char[]> memory = nullptr)
      : bytes(memory ? std::move(memory) : std::unique_ptr<char[]>(new char[N * kSlotStride])) {}

  // One recvmmsg; the datagrams taken, or -1 with errno.
  int Receive(int fd) {
    for (int i = 0; i < N; ++i)
      AimReceive(msgs[i], iov[i], bytes.get() + static_cast<size_t>(i) * kSlotStride, kMaxDatagram, &from[i],
                 sizeof(sockaddr_in));
    for (;;) {
      const int n = ::recvmmsg(fd, msgs, N, MSG_DONTWAIT, nullptr);
      if (n == 0) errno = EAGAIN;
      if (n > 0) return n;
      if (errno != EINTR) return -1;
    }
  }
};

// What a readiness wait reads itself, as the loop finds the socket ready: a
// group's own (it is read before the group's handler runs, and the loop may
// find several groups ready at once).
constexpr int kWakeBatch = 8;

// Has the page that each of n slots at bytes starts with written, as the
// kernel writes it when a datagram is read into it: a stream's first
// datagrams then meet no fault there (see WritePagesAhead).
void WriteSlotPagesAhead(char* bytes, int n) {
  for (int i = 0; i < n; ++i) WritePagesAhead(bytes + static_cast<size_t>(i) * kSlotStride, 1);
}

// The readiness slots of the last group closed (or those made before the
// first group opened), for the next group to open: their pages are in memory
// already, where a new group's first datagrams would each meet a fault.
std::unique_ptr<char[]>& SpareWakeSlots() {
  static auto* spare = new std::unique_ptr<char[]>();
  return *spare;
}

// What a group's handler reads further, copied out before the next read:
// shared by every group. Made when a server starts listening (see
// PrepareFanout), with its pages written then, rather than in the first
// large reads of a relay that starts streaming.
Slots<kBatch>& TheScratch() {
  static auto* scratch = [] {
    auto* made = new Slots<kBatch>();
    WriteSlotPagesAhead(made->bytes.get(), kBatch);
    return made;
  }();
  return *scratch;
}

using Reactor = asio::detail::reactor;

// Datagrams handed out so far, each counted once for every socket it went to.
uint64_t handed = 0;

SoloGather& Solo() {
  static auto* solo = new SoloGather(&ProcessCpuTime);
  return *solo;
}

}  // namespace

// A datagram in a chunk: this head, then its bytes.
struct DatagramHead {
  uint32_t size;
  sockaddr_in from;
};

// The bytes a datagram of size takes in a chunk, its head included; the next
// one's head starts right after.
inline uint32_t Footprint(uint32_t size) {
  return static_cast<uint32_t>((sizeof(DatagramHead) + size + 7) & ~size_t{7});
}

struct alignas(8) FanoutChunk {
  uint32_t refs;
  uint32_t used;
  uint32_t capacity;  // bytes of data after the header
  char* data() { return reinterpret_cast<char*>(this + 1); }
  DatagramHead* head(uint32_t offset) { return reinterpret_cast<DatagramHead*>(data() + offset); }

  // A chunk with room for need bytes: one of kChunkBytes, or one of need
  // bytes for a datagram longer than that. Chunks of kChunkBytes freed are
  // kept for reuse, up to kSpareChunks: taking and returning them would make
  // the allocator sweep its small free blocks each time. One made for a
  // longer datagram goes back at once.
  static FanoutChunk* Make(uint32_t need) {
    FanoutChunk* chunk;
    if (need <= kChunkBytes && !Spare().empty()) {
      chunk = Spare().back();
      Spare().pop_back();
    } else {
      const uint32_t capacity = need > kChunkBytes ? need : kChunkBytes;
      chunk = static_cast<FanoutChunk*>(::operator new(sizeof(FanoutChunk) + capacity));
      chunk->capacity = capacity;
    }
    chunk->refs = 1;
    chunk->used = 0;
    return chunk;
  }
  static void Release(FanoutChunk* chunk) {
    if (--chunk->refs != 0) return;
    if (chunk->capacity == kChunkBytes && Spare().size() < kSpareChunks)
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
    uint32_t group, iface;
    uint16_t port;
    bool operator<(const Key& o) const { return std::tie(group, iface, port) < std::tie(o.group, o.iface, o.port); }
  };

  // The receiver for key, made (and bound) if there is none; null if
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

  explicit GroupReceiver(const Key& key)
      : key_(key),
        reactor_(asio::use_service<Reactor>(Browser::Get().io())),
        wake_(std::move(SpareWakeSlots())),
        gather_(Browser::Get().io()) {}
  ~GroupReceiver() {
    Close();
    if (chunk_ != nullptr) FanoutChunk::Release(chunk_);
    if (!SpareWakeSlots()) SpareWakeSlots() = std::move(wake_.bytes);
  }

  const Key& key() const { return key_; }

  // A sharer's own kernel buffer is now rcvbuf.
  void Grow(int rcvbuf) {
    if (fd_ >= 0) SetBuffer(rcvbuf);
  }

  // Whatever arrived so far goes to the sockets already here; member takes
  // what arrives from now on. Its first datagram is read as soon as it comes:
  // a dense group's next read is not waited for. A receiver without members
  // was made for this one (the last one leaving closes it): it was bound
  // within the member's join, so all it may hold arrived during that join,
  // and it is not read first.
  void Add(FanoutQueue* member) {
    if (!members_.empty()) Read(-1);
    members_.push_back(member);
    if (gathering_)
      gather_.cancel();
    else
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
    bound.sin_addr.s_addr = key_.group;
    bound.sin_port = htons(key_.port);
    // IP_MULTICAST_ALL is left on, as a new socket has it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    SetBuffer(rcvbuf);
    return true;
  }

  // The shared buffer is at least as large as any sharer's own. What the
  // kernel has is read once, when the socket is made; after that the largest
  // size set is kept here, so that a socket joining asks the kernel nothing
  // unless it needs more.
  void SetBuffer(int rcvbuf) {
    if (rcvbuf <= buffer_) return;
    if (buffer_ < 0) {
      socklen_t len = sizeof(buffer_);
      if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_, &len) != 0) buffer_ = 0;
      if (rcvbuf <= buffer_) return;
    }
    SetReceiveBufferSize(fd_, rcvbuf / 2);  // the kernel doubles what it is given
    buffer_ = rcvbuf;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    auto it = Registry().find(key_);
    if (it != Registry().end() && it->second == this) Registry().erase(it);
    gather_.cancel();
    if (watched_) {
      watched_ = false;
      reactor_.deregister_descriptor(fd_, reactor_data_, true);
      ::close(fd_);
      reactor_.cleanup_descriptor_data(reactor_data_);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

  // A read, then what comes next.
  // gathered: the read that ends a dense group's wait.
  void ReadTurn(bool gathered = false) {
    if (closed_) return;
    int got = 0;
    const bool empty = Read(kReadLimit, &got);
    Next(got, empty, gathered);
  }

  // After got datagrams were read: more at the next turn while the socket
  // may hold more, else a wait (a short one while a stream for several
  // sockets is dense).
  void Next(int got, bool empty, bool gathered = false) {
    if (closed_) return;
    if (!empty) {
      if (posted_) return;
      posted_ = true;
      asio::post(gather_.get_executor(), [self = shared_from_this()] {
        LoopHandler turn;
        self->posted_ = false;
        self->ReadTurn();
      });
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A wait longer than kDense that ends with several datagrams found the
    // stream as dense as before.
    const bool dense = got > 0 && (now - last_data_ < kDense || (gathered && got > 1)) &&
                       (members_.size() > 1 || Solo().Gathers(now, handed));
    if (got > 0) last_data_ = now;
    if (dense)
      Gather(now + GatherFor(members_.size()));
    else
      Wait();
  }

  // Reads again at when. Meanwhile the socket is out of the loop's sight, so
  // that the datagrams arriving do not wake the loop for nothing.
  void Gather(std::chrono::steady_clock::time_point when) {
    if (waiting_ || closed_) return;
    Unwatch();
    waiting_ = true;
    gathering_ = true;
    gather_.expires_at(when);
    gather_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      LoopHandler turn;
      self->waiting_ = false;
      self->gathering_ = false;
      if (!ec)
        self->ReadTurn(true);
      else
        self->Wait();  // cut short by a new member
    });
  }

  // Waits for the socket to become readable. The wait is a reactor operation
  // of its own that reads as soon as the loop finds the socket ready, and
  // tells the reactor when the read showed the socket empty: the next wait
  // then needs no system call to be armed, not even the registration change
  // a plain readiness wait makes each time.
  void Wait() {
    if (waiting_ || closed_) return;
    if (!watched_) {
      if (reactor_.register_descriptor(fd_, reactor_data_) != 0) {
        reactor_.cleanup_descriptor_data(reactor_data_);
        // Cannot be watched: looked at every kGather instead.
        Gather(std::chrono::steady_clock::now() + kGather);
        return;
      }
      watched_ = true;
    }
    waiting_ = true;
    reactor_.start_op(Reactor::read_op, fd_, reactor_data_, new WakeOp(shared_from_this()), false, true);
  }

  void Unwatch() {
    if (!watched_) return;
    watched_ = false;
    reactor_.deregister_descriptor(fd_, reactor_data_, false);
    reactor_.cleanup_descriptor_data(reactor_data_);
  }

  class WakeOp : public asio::detail::reactor_op {
   public:
    explicit WakeOp(std::shared_ptr<GroupReceiver> group)
        : reactor_op(asio::error_code(), &WakeOp::Perform, &WakeOp::Complete), group_(std::move(group)) {}

   private:
    static status Perform(reactor_op* base) {
      auto* op = static_cast<WakeOp*>(base);
      GroupReceiver& g = *op->group_;
      if (g.closed_) return done;
      const int got = g.wake_.Receive(g.fd_);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        return done_and_exhausted;  // an error that the next read shows again
      }
      g.wake_got_ = got;
      op->full_ = got == kWakeBatch;
      return op->full_ ? done : done_and_exhausted;
    }
    static void Complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code&, std::size_t) {
      std::unique_ptr<WakeOp> op(static_cast<WakeOp*>(base));
      if (owner == nullptr) return;  // the loop is being destroyed
      std::shared_ptr<GroupReceiver> g = std::move(op->group_);
      const bool full = op->full_;
      const bool aborted = static_cast<bool>(op->ec_);
      op.reset();
      LoopHandler turn;
      g->waiting_ = false;
      if (aborted || g->closed_) return;
      // Handed out already if the socket was read meanwhile (see HandOutWoken).
      const int got = g->wake_got_;
      g->HandOutWoken();
      g->Next(got, !full);
    }

    std::shared_ptr<GroupReceiver> group_;
    bool full_ = false;  // the read filled its slots: there may be more
  };

  // Hands out what a readiness wait read from the socket and whose
  // completion has not run yet. Every read straight from the socket comes
  // after this: a turn's read, posted before the wait read, may run first,
  // and what it reads is newer.
  void HandOutWoken() {
    const int got = wake_got_;
    if (got <= 0) return;
    wake_got_ = 0;
    Distribute(wake_, got);
  }

  // Reads up to limit datagrams (limit < 0: all there are) and hands each to
  // every member; true once the socket was found empty.
  bool Read(int limit, int* got = nullptr) {
    HandOutWoken();
    Slots<kBatch>& s = TheScratch();
    bool empty = false;
    int taken = 0;
    while (limit < 0 || taken < limit) {
      const int n = s.Receive(fd_);
      if (n <= 0) {
        // Empty, or an error that a wait will show again.
        empty = true;
        break;
      }
      Distribute(s, n);
      taken += n;
      if (n < kBatch) {
        empty = true;
        break;
      }
    }
    if (got != nullptr) *got = taken;
    return empty;
  }

  // Hands the n datagrams in slots to every member. Members are told newest
  // first, and so are served in that order at the end of the turn: a member
  // that has just joined, whose player waits for its first byte, does not
  // wait for every older member's turn too.
  template <int N>
  void Distribute(Slots<N>& slots, int n) {
    for (int i = 0; i < n; ++i)
      Deliver(static_cast<const char*>(slots.iov[i].iov_base), slots.msgs[i].msg_len, slots.from[i]);
    handed += static_cast<uint64_t>(n) * members_.size();
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
      FanoutQueue* m = *it;
      if (m->touched_) {
        m->touched_ = false;
        m->listener_->FanoutArrived();
      }
    }
  }

  void Deliver(const char* bytes, uint32_t size, const sockaddr_in& from) {
    if (members_.empty()) return;
    const uint32_t need = Footprint(size);
    if (chunk_ == nullptr || chunk_->capacity - chunk_->used < need) {
      if (chunk_ != nullptr) FanoutChunk::Release(chunk_);
      chunk_ = FanoutChunk::Make(need);
    }
    const uint32_t offset = chunk_->used;
    DatagramHead* head = chunk_->head(offset);
    head->size = size;
    head->from = from;
    std::memcpy(head + 1, bytes, size);
    chunk_->used += need;
    for (FanoutQueue* m : members_)
      if (m->Push(chunk_, offset, need, size)) ++chunk_->refs;
  }

  const Key key_;
  int fd_ = -1;
  int buffer_ = -1;  // the receive buffer asked of the kernel (-1: not read yet)
  Reactor& reactor_;
  Reactor::per_descriptor_data reactor_data_ = nullptr;
  bool watched_ = false;  // fd_ is registered with the loop's reactor
  Slots<kWakeBatch> wake_;
  int wake_got_ = 0;  // datagrams in wake_ not handed out yet
  std::vector<FanoutQueue*> members_;
  FanoutChunk* chunk_ = nullptr;  // being filled; one reference held here
  bool waiting_ = false;    // for readiness or for the next read of a dense group
  bool gathering_ = false;  // for the next read of a dense group
  bool posted_ = false;  // a read is posted for the next turn
  asio::steady_timer gather_;
  std::chrono::steady_clock::time_point last_data_;
  bool closed_ = false;
};

int SetReceiveBufferSize(int fd, int size) {
  // Sockets are set up on more than one thread only in tests; a refusal seen
  // late on one of them costs nothing but the call it would have spared.
  static std::atomic<bool> refused{false};
  if (!refused.load(std::memory_order_relaxed)) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0) return 0;
    if (errno == EPERM) refused.store(true, std::memory_order_relaxed);
  }
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// ---- FanoutQueue ----

bool FanoutQueue::Join(in_addr group, uint16_t port, in_addr iface, int rcvbuf) {
  SetReceiveBuffer(rcvbuf);
  GroupReceiver::Key key{group.s_addr, iface.s_addr, port};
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
  for (const Run& r : backlog_)
    for (uint32_t i = 0; i < r.count; ++i) FanoutChunk::Release(r.chunk);
  backlog_.clear();
  bytes_ = 0;
  touched_ = false;
}

void FanoutQueue::SetReceiveBuffer(int rcvbuf) {
  cap_ = rcvbuf > 0 ? static_cast<size_t>(rcvbuf) : 0;
  // The shared kernel buffer stays at least as large as every sharer's own.
  for (auto& g : groups_) g->Grow(rcvbuf);
}

bool FanoutQueue::Push(FanoutChunk* chunk, uint32_t offset, uint32_t need, uint32_t size) {
  const size_t charge = size + kDatagramOverhead;
  if (!backlog_.empty() && bytes_ + charge > cap_) return false;
  if (!backlog_.empty() && backlog_.back().chunk == chunk && backlog_.back().end == offset) {
    Run& run = backlog_.back();
    run.end += need;
    ++run.count;
  } else {
    backlog_.push_back(Run{chunk, offset, offset + need, 1});
  }
  bytes_ += charge;
  touched_ = true;
  return true;
}

uint32_t FanoutQueue::FrontSize(int32_t size) const {
  const Run& run = backlog_.front();
  const uint32_t whole = run.chunk->head(run.offset)->size;
  return size >= 0 && static_cast<uint32_t>(size) < whole ? static_cast<uint32_t>(size) : whole;
}

int32_t FanoutQueue::Take(char* buffer, int32_t size, sockaddr_storage* from, socklen_t* from_size) {
  Run& run = backlog_.front();
  FanoutChunk* const chunk = run.chunk;
  const DatagramHead* head = chunk->head(run.offset);
  const uint32_t n = FrontSize(size);
  std::memcpy(buffer, head + 1, n);
  std::memcpy(from, &head->from, sizeof(head->from));
  *from_size = sizeof(head->from);
  bytes_ -= head->size + kDatagramOverhead;
  run.offset += Footprint(head->size);
  if (--run.count == 0) backlog_.pop_front();
  FanoutChunk::Release(chunk);
  return static_cast<int32_t>(n);
}

void PrepareFanout() {
  if (!SpareWakeSlots()) {
    std::unique_ptr<char[]> slots(new char[kWakeBatch * kSlotStride]);
    WriteSlotPagesAhead(slots.get(), kWakeBatch);
    SpareWakeSlots() = std::move(slots);
  }
  TheScratch();
  if (FanoutChunk::Spare().empty()) {
    FanoutChunk* chunk = FanoutChunk::Make(kChunkBytes);
    std::memset(chunk->data(), 0, kChunkBytes);
    FanoutChunk::Release(chunk);
  }
}

}  // namespace internal
}  // namespace ppb
