// TCP sockets ("PPB_TCPSocket;1.0" and 1.1) over the loop's reactor.
//
// Reads and accepts are reactor-style: the non-blocking call is tried at the
// end of the loop's turn (never inside the start call), and when it would
// block, a wait for readiness (async_wait) tries it again. The loop's reactor
// is edge-triggered, so a wait is only ever armed after the socket said "would
// block"; a readiness edge that arrived earlier is never waited for. Bytes go
// into the caller's buffer only while its callback is still live, and the
// completion then runs at once, on the loop.
//
// Writes are gathered: a write copies its bytes into the connection's queue
// and the queue goes out at the end of the loop's turn (see internal.h), in one
// send for all the writes that the turn started, in the order they were
// started. A relay that writes each received datagram alone thus sends a whole
// burst of them at once, without waiting for anything. The sends of the
// connections a turn wrote (up to kBatchedBytes each) go to the kernel
// together, about sixteen to a system call (see send_batch.cpp). A large
// write with nothing queued ahead of it goes straight to the socket without a
// copy. Each write completes once with its byte count when its last byte has
// gone out.
// Nagle's algorithm is off on accepted connections: bytes leave when they are
// written.
//
// A peer that stops reading fills the kernel's buffers and then the queue; past
// the queue's cap every write fails with PP_ERROR_NOSPACE, and closing such a
// connection resets it, so that the bytes held for it are dropped at once and
// the peer learns that it was dropped.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include <asio/steady_timer.hpp>

#include "internal.h"
#include "send_batch.h"

namespace ppb {
namespace internal {

namespace {

// How long an accept that ran out of descriptors or memory waits before it
// completes with its error, so that a caller re-arming at once cannot spin.
constexpr int kAcceptBackoffMs = 100;
// A write at least this large with nothing queued ahead of it is sent at once
// from the caller's memory: there is nothing to gather it with.
constexpr size_t kDirectWriteBytes = 32 * 1024;
// At most this many stretches of the queue go to one send.
constexpr int kMaxGather = kBatchMaxIov;
// Queued bytes that go out at once, without waiting for the end of the turn.
constexpr size_t kEarlyFlushBytes = 64 * 1024;
// A flush of fewer bytes is made with the other connections' at the end of
// the turn (see send_batch.cpp); a larger one at once.
constexpr size_t kBatchedBytes = 16 * 1024;
// Dropping this many queued writes at once frees enough memory to be worth
// handing back to the system.
constexpr size_t kLargeBacklogWrites = 1024;
// Unread bytes thrown away at close, so the peer sees an orderly end instead
// of a reset when it sent more than was read.
constexpr size_t kDrainOnCloseBytes = 64 * 1024;

bool IsResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The bytes of the writes not sent yet, in chunks of a fixed size: the memory
// follows what is queued (a stalled peer costs its cap, not twice that), and
// appending never moves what is queued already. Chunks are mapped from the
// system directly, so what a backlog took goes back to it as soon as the
// backlog is sent or dropped, instead of staying with the allocator; they are
// large, since every unmapping costs the whole machine a TLB flush (many small
// ones at once, when stalled peers are dropped together, would hold the loop
// up long enough to overrun the receive buffers of the streams). Only the
// pages written are ever resident. While queues drain completely after each
// send, only the first bytes of their chunks are touched, and the chunks they
// drain are shared: the next queue to be written takes the last one drained
// (from a small pool), whose bytes are still in the cache, so that many
// connections written in turn touch the memory of a few. Once a backlog has
// drained, the chunks it filled go back to the system.
class ByteQueue {
 public:
  static constexpr size_t kChunk = 1024 * 1024;
  // A drained chunk written this far is kept for the next burst.
  static constexpr size_t kKeptBytes = 128 * 1024;

  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { Clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(const char* bytes, size_t n) {
    size_ += n;
    while (n > 0) {
      if (chunks_.empty() || chunks_.back().end == kChunk) {
        // A spare is what a backlog filled: as many of its pages may be
        // resident, so it is never handed to the pool.
        const bool spare = spare_ != nullptr;
        chunks_.push_back(Chunk{NewChunk(), 0, 0, 0, spare});
      }
      Chunk& tail = chunks_.back();
      const size_t take = n < kChunk - tail.end ? n : kChunk - tail.end;
      const size_t upto = tail.end + take;
      if (upto > tail.populated && (chunks_.size() > 1 || upto > kKeptBytes)) Populate(tail, upto);
      std::memcpy(tail.data + tail.end, bytes, take);
      tail.end += take;
      bytes += take;
      n -= take;
    }
  }

  // Fills iov with the queued bytes from the front; returns the entries used.
  int Gather(iovec* iov, int max, size_t* total) const {
    int used = 0;
    *total = 0;
    for (const Chunk& c : chunks_) {
      if (used == max) break;
      if (c.end == c.begin) continue;
      iov[used].iov_base = c.data + c.begin;
      iov[used].iov_len = c.end - c.begin;
      *total += c.end - c.begin;
      ++used;
    }
    return used;
  }

  void Consume(size_t n) {
    size_ -= n;
    while (n > 0) {
      Chunk& head = chunks_.front();
      const size_t take = n < head.end - head.begin ? n : head.end - head.begin;
      head.begin += take;
      n -= take;
      if (head.begin < head.end) break;
      if (chunks_.size() == 1) {
        if (head.end > kKeptBytes) {
          // The end of a backlog: its memory goes back.
          Clear();
          return;
        }
        // Drained: the chunk goes to the pool, where the next connection to
        // write takes it while its first bytes are still in the cache; with
        // the pool full, it stays for this queue's next burst. Only chunks
        // of which no more than the first kKeptBytes were ever resident are
        // pooled.
        if (!head.backlog && head.populated == 0 && Pool().size() < kPooledChunks) {
          Pool().push_back(head.data);
          chunks_.pop_front();
        } else {
          head.begin = head.end = 0;
        }
      } else {
        if (spare_ == nullptr)
          spare_ = head.data;
        else
          FreeChunk(head.data);
        chunks_.pop_front();
      }
    }
  }

  // With the pool empty, a chunk for it whose first pages, what a queue
  // that drains after each send uses, are in memory already: the first
  // player's head and first datagrams go through it.
  static void Prepare() {
    if (!Pool().empty()) return;
    char* chunk = MapChunk();
    WritePagesAhead(chunk, kPreparedBytes);
    Pool().push_back(chunk);
  }

  // The pooled chunks go back to the system.
  static void ReleasePool() {
    for (char* chunk : Pool()) FreeChunk(chunk);
    Pool().clear();
  }

  // Drops everything, the memory with it.
  void Clear() {
    for (Chunk& c : chunks_) FreeChunk(c.data);
    std::deque<Chunk>().swap(chunks_);
    if (spare_ != nullptr) FreeChunk(spare_);
    spare_ = nullptr;
    size_ = 0;
  }

 private:
  struct Chunk {
    char* data;
    size_t begin;
    size_t end;
    size_t populated;  // the pages before this are mapped in already
    bool backlog;      // a spare: a backlog filled it before
  };

  // A queue past what a burst takes is a backlog, which is likely to grow: its
  // pages are mapped in a region at a time rather than one fault at a time
  // (faults are dear; a peer that stops reading would otherwise cost one per
  // 4 KiB it is sent). Below that, pages are only touched as far as they are
  // written. Where the system cannot do it, the pages fault in as written.
  static constexpr size_t kPopulateBytes = 256 * 1024;
  static void Populate(Chunk& c, size_t upto) {
#ifdef MADV_POPULATE_WRITE
    static bool supported = true;
    while (supported && c.populated < upto) {
      const size_t size = kChunk - c.populated < kPopulateBytes ? kChunk - c.populated : kPopulateBytes;
      if (::madvise(c.data + c.populated, size, MADV_POPULATE_WRITE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) supported = false;
        break;
      }
      c.populated += size;
    }
#endif
    if (c.populated < upto) c.populated = kChunk;  // fault in as written
  }

  char* NewChunk() {
    if (spare_ != nullptr) {
      char* chunk = spare_;
      spare_ = nullptr;
      return chunk;
    }
    if (!Pool().empty()) {
      char* chunk = Pool().back();
      Pool().pop_back();
      return chunk;
    }
    return MapChunk();
  }
  static char* MapChunk() {
    void* p = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  static void FreeChunk(char* chunk) { ::munmap(chunk, kChunk); }

  // Chunks that drained before more than their first kKeptBytes were
  // written, for any queue to take, the most recent last. Connections are
  // mostly written and flushed one after another (see Phase in internal.h),
  // so a few are enough for many.
  static constexpr size_t kPooledChunks = 16;
  static constexpr size_t kPreparedBytes = 8 * 1024;
  static std::vector<char*>& Pool() {
    static std::vector<char*>* pool = [] {
      auto* made = new std::vector<char*>();
      made->reserve(kPooledChunks);
      return made;
    }();
    return *pool;
  }

  std::deque<Chunk> chunks_;
  char* spare_ = nullptr;
  size_t size_ = 0;
};

class TcpSocket : public ResourceObject, public Deferred, public BatchSender {
 public:
  explicit TcpSocket(PP_Instance instance)
      : ResourceObject(instance),
        acceptor_(Browser::Get().io()),
        socket_(Browser::Get().io()),
        accept_backoff_(Browser::Get().io()) {}

  // Makes this a connection over fd, an accepted socket.
  bool Adopt(const asio::ip::tcp& protocol, int fd) {
    std::error_code ec;
    socket_.assign(protocol, fd, ec);
    if (ec) return false;
    socket_.non_blocking(true, ec);
    // Bytes leave when they are written: what a turn wrote goes out in one send
    // anyway (see Write), so holding segments back would only add delay.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    state_ = State::kConnected;
    return true;
  }

  int32_t Bind(PP_Resource addr, const pp::CompletionCallback& cb) {
    if (state_ != State::kFresh) return Fail(cb, PP_ERROR_FAILED);
    NetAddressObject* address = Find<NetAddressObject>(addr);
    if (address == nullptr) return Fail(cb, PP_ERROR_BADARGUMENT);
    asio::ip::tcp::endpoint endpoint(address->address(), address->port());
    std::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return Fail(cb, ErrorToResult(ec));
    // A listening socket, as every server's: a restart must not wait out TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) {
      std::error_code ignored;
      acceptor_.close(ignored);
      return Fail(cb, ErrorToResult(ec));
    }
    protocol_ = endpoint.protocol();
    state_ = State::kBound;
    return Fail(cb, PP_OK);
  }

  int32_t Listen(int32_t backlog, const pp::CompletionCallback& cb) {
    if (state_ != State::kBound) return Fail(cb, PP_ERROR_FAILED);
    if (backlog < 0) return Fail(cb, PP_ERROR_BADARGUMENT);
    std::error_code ec;
    acceptor_.listen(backlog, ec);
    if (ec) return Fail(cb, ErrorToResult(ec));
    state_ = State::kListening;
    // The loop's bookkeeping for the first connections, what their batched
    // sends need, the memory their first stream passes through and the
    // clocks that the loop reads (the first reading maps their pages) are
    // made ready now, while no player waits for them.
    DescriptorOpened(acceptor_.native_handle());
    PrepareSendBatching();
    PrepareWriteChunks();
    PrepareFanout();
    ProcessCpuTime();
    std::chrono::steady_clock::now();
    return Fail(cb, PP_OK);
  }

  int32_t Accept(PP_Resource* accepted, const pp::CompletionCallback& cb) {
    if (state_ != State::kListening) return Fail(cb, PP_ERROR_FAILED);
    if (accept_pending_) return Fail(cb, PP_ERROR_INPROGRESS);
    accept_pending_ = true;
    accept_out_ = accepted;
    accept_cb_ = cb;
    DeferWork();
    return PP_OK_COMPLETIONPENDING;
  }

  int32_t Read(char* buffer, int32_t bytes_to_read, const pp::CompletionCallback& cb) {
    if (state_ != State::kConnected) return Fail(cb, PP_ERROR_FAILED);
    if (read_pending_) return Fail(cb, PP_ERROR_INPROGRESS);
    if (buffer == nullptr || bytes_to_read <= 0) return Fail(cb, PP_ERROR_BADARGUMENT);
    read_pending_ = true;
    read_buffer_ = buffer;
    read_size_ = bytes_to_read;
    read_cb_ = cb;
    DeferWork();
    return PP_OK_COMPLETIONPENDING;
  }

  int32_t Write(const char* buffer, int32_t bytes_to_write, const pp::CompletionCallback& cb) {
    if (state_ != State::kConnected) return Fail(cb, PP_ERROR_FAILED);
    if (bytes_to_write < 0 || (buffer == nullptr && bytes_to_write > 0)) return Fail(cb, PP_ERROR_BADARGUMENT);
    if (write_error_ != PP_OK) return Fail(cb, write_error_);
    const size_t size = static_cast<size_t>(bytes_to_write);
    if (queue_.size() + size > Browser::Get().WriteQueueCap()) {
      // The reader is not keeping up: this write and every later one fail, so
      // the writer ends the stream instead of the queue growing without end.
      write_error_ = PP_ERROR_NOSPACE;
      return Fail(cb, PP_ERROR_NOSPACE);
    }
    if (writes_.empty() && !in_flight() && (size == 0 || size >= kDirectWriteBytes)) {
      // Nothing ahead of it and nothing to gather it with: straight to the
      // socket, no copy.
      size_t sent = 0;
      while (sent < size) {
        ssize_t n = ::send(socket_.native_handle(), buffer + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
          sent += static_cast<size_t>(n);
          if (sent < size) break;  // the socket's buffer is full
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        write_error_ = ErrnoToResult(errno);
        return Fail(cb, write_error_);
      }
      if (sent == size) return Fail(cb, bytes_to_write);
      queue_.Append(buffer + sent, size - sent);
      writes_.push_back(PendingWrite{cb, bytes_to_write, size - sent});
      WaitWritable();
      return PP_OK_COMPLETIONPENDING;
    }
    queue_.Append(buffer, size);
    writes_.push_back(PendingWrite{cb, bytes_to_write, size});
    if (write_waiting_) return PP_OK_COMPLETIONPENDING;  // the wait for room sends it
    if (queue_.size() >= kEarlyFlushBytes) {
      // Enough for a full send already (a turn that keeps receiving, as under
      // a stream faster than it can be relayed, may run long): no reason to
      // hold it longer, nor to let the queue outgrow the chunk it reuses.
      // A send handed over for the end of the turn is taken back and made
      // now, with what was written since.
      TakeBackSend();
      Flush(false);
    } else if (in_flight()) {
      // The end of the send handed over flushes what it did not carry.
    } else if (!flush_deferred_) {
      flush_deferred_ = true;
      Defer(shared_from_this(), this, Phase::kFlush);
    }
    return PP_OK_COMPLETIONPENDING;
  }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    Browser& browser = Browser::Get();
    if (accept_pending_) {
      accept_pending_ = false;
      browser.Complete(Take(accept_cb_), PP_ERROR_ABORTED);
    }
    std::error_code ignored;
    accept_backoff_.cancel();
    if (read_pending_) {
      read_pending_ = false;
      browser.Complete(Take(read_cb_), PP_ERROR_ABORTED);
    }
    for (PendingWrite& w : writes_) browser.Complete(w.cb, PP_ERROR_ABORTED);
    TakeBackSend();
    DropWrites();
    if (socket_.is_open()) {
      if (write_error_ == PP_ERROR_NOSPACE) {
        // The peer stopped reading and was dropped: reset the connection rather
        // than leave the kernel holding bytes for it that it may never take
        // (the end of the stream, queued behind them, would not reach it
        // either). What reached the peer before stays a whole prefix.
        const linger hard = {1, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      } else {
        char scratch[4096];
        for (size_t drained = 0; drained < kDrainOnCloseBytes;) {
          ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof(scratch), MSG_DONTWAIT);
          if (n <= 0) break;
          drained += static_cast<size_t>(n);
        }
      }
      socket_.close(ignored);
      ConnectionClosed();
    }
    if (acceptor_.is_open()) acceptor_.close(ignored);
  }

  void LastReferenceReleased() override { Close(); }
  void InstanceDestroyed() override { Close(); }

  // The end of the turn: an accept or a read looks at the socket (so that the
  // caller's buffer is written only while its owner is there, and the
  // completion comes straight from there); what the turn wrote goes out.
  void RunDeferred(Phase phase) override {
    if (phase == Phase::kWork) {
      work_deferred_ = false;
      if (accept_pending_) TryAccept();
      if (read_pending_) TryRead();
      return;
    }
    flush_deferred_ = false;
    if (state_ == State::kConnected && !write_waiting_ && !in_flight() && !writes_.empty()) Flush();
  }

  // A send handed over is over.
  void BatchSent(size_t sent, int error) override {
    batch_ticket_ = nullptr;
    queue_.Consume(sent);
    Consume(sent);
    if (error != 0 && error != EAGAIN) {
      FailWrites(ErrnoToResult(error));
      return;
    }
    if (writes_.empty()) return;
    if (error == EAGAIN)
      WaitWritable();
    else
      Flush();  // what was written meanwhile
  }

 private:
  enum class State { kFresh, kBound, kListening, kConnected, kClosed };

  struct PendingWrite {
    pp::CompletionCallback cb;
    int32_t size;
    size_t left;  // bytes of it not yet sent
  };

  static pp::CompletionCallback Take(pp::CompletionCallback& cb) {
    pp::CompletionCallback taken = cb;
    cb = pp::CompletionCallback();
    return taken;
  }

  std::shared_ptr<TcpSocket> Self() { return std::static_pointer_cast<TcpSocket>(shared_from_this()); }

  void DeferWork() {
    if (work_deferred_) return;
    work_deferred_ = true;
    Defer(shared_from_this(), this, Phase::kWork);
  }

  // ---- accept ----

  void TryAccept() {
    for (;;) {
      if (!accept_cb_.IsLive()) {
        // Nobody would take the connection: leave it queued for a later accept.
        FinishAccept(PP_ERROR_ABORTED);
        return;
      }
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        DescriptorOpened(fd);
        auto connection = std::make_shared<TcpSocket>(instance());
        if (!connection->Adopt(protocol_, fd)) {
          ::close(fd);
          FinishAccept(PP_ERROR_FAILED);
          return;
        }
        Browser& browser = Browser::Get();
        PP_Resource id = browser.AddResource(std::move(connection));
        if (accept_out_ != nullptr)
          *accept_out_ = id;
        else
          browser.Release(id);
        FinishAccept(PP_OK);
        return;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        acceptor_.async_wait(asio::socket_base::wait_read, [self = Self()](const std::error_code& ec) {
          LoopHandler turn;
          if (!self->accept_pending_) return;  // closed meanwhile
          if (ec)
            self->FinishAccept(ErrorToResult(ec));
          else
            self->TryAccept();
        });
        return;
      }
      if (IsResourceShortage(err)) {
        // The pending connection stays queued and the listener stays readable:
        // completing at once would let a re-arming caller spin. Back off first.
        const int32_t result = ErrnoToResult(err);
        accept_backoff_.expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
        accept_backoff_.async_wait([self = Self(), result](const std::error_code&) {
          LoopHandler turn;
          if (self->accept_pending_) self->FinishAccept(result);
        });
        return;
      }
      // ECONNABORTED and the like: that connection is gone from the queue, so
      // completing now cannot spin.
      FinishAccept(ErrnoToResult(err));
      return;
    }
  }

  void FinishAccept(int32_t result) {
    accept_pending_ = false;
    accept_out_ = nullptr;
    Take(accept_cb_).Run(result);
  }

  // ---- read ----

  void TryRead() {
    for (;;) {
      if (!read_cb_.IsLive()) {
        // Its owner is gone and the buffer with it: touch nothing.
        FinishRead(PP_ERROR_ABORTED);
        return;
      }
      ssize_t n = ::recv(socket_.native_handle(), read_buffer_, static_cast<size_t>(read_size_), MSG_DONTWAIT);
      if (n >= 0) {
        FinishRead(static_cast<int32_t>(n));
        return;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        socket_.async_wait(asio::socket_base::wait_read, [self = Self()](const std::error_code& ec) {
          LoopHandler turn;
          if (!self->read_pending_) return;  // closed meanwhile
          if (ec)
            self->FinishRead(ErrorToResult(ec));
          else
            self->TryRead();
        });
        return;
      }
      FinishRead(ErrnoToResult(err));
      return;
    }
  }

  void FinishRead(int32_t result) {
    read_pending_ = false;
    read_buffer_ = nullptr;
    Take(read_cb_).Run(result);
  }

  // ---- write ----

  bool in_flight() const { return batch_ticket_ != nullptr; }

  // A send handed over and not made yet is not made.
  void TakeBackSend() {
    if (batch_ticket_ == nullptr) return;
    BatchWithdraw(batch_ticket_);
    batch_ticket_ = nullptr;
  }

  void WaitWritable() {
    if (write_waiting_) return;
    write_waiting_ = true;
    socket_.async_wait(asio::socket_base::wait_write, [self = Self()](const std::error_code& ec) {
      LoopHandler turn;
      self->write_waiting_ = false;
      if (self->state_ != State::kConnected || self->writes_.empty()) return;
      if (ec)
        self->FailWrites(ErrorToResult(ec));
      else
        self->Flush();
    });
  }

  // Sends what is queued, as much as the socket takes; then waits for room if
  // anything is left. batched: the send may be handed over, to be made with
  // the other connections' at the end of the turn.
  void Flush(bool batched = true) {
    Consume(0);  // writes of no bytes at the front are done already
    if (in_flight()) return;  // sent when the send handed over is made
    if (batched && !queue_.empty() && queue_.size() < kBatchedBytes && SendsBatched()) {
      iovec iov[kMaxGather];
      size_t want = 0;
      const int count = queue_.Gather(iov, kMaxGather, &want);
      batch_ticket_ = BatchSend(shared_from_this(), this, socket_.native_handle(), iov, count);
      return;
    }
    while (!queue_.empty()) {
      iovec iov[kMaxGather];
      size_t want = 0;
      msghdr msg = {};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(queue_.Gather(iov, kMaxGather, &want));
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        FailWrites(ErrnoToResult(errno));
        return;
      }
      queue_.Consume(static_cast<size_t>(n));
      Consume(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < want) break;  // the socket's buffer is full
    }
    if (!writes_.empty()) WaitWritable();
  }

  // Completes the writes whose last byte went out with these sent bytes.
  void Consume(size_t sent) {
    Browser& browser = Browser::Get();
    while (!writes_.empty()) {
      PendingWrite& front = writes_.front();
      const size_t take = sent < front.left ? sent : front.left;
      front.left -= take;
      sent -= take;
      if (front.left > 0) break;
      browser.Complete(front.cb, front.size);
      writes_.pop_front();
    }
  }

  // The connection cannot carry bytes any more: every queued write and every
  // later one fails with error.
  void FailWrites(int32_t error) {
    write_error_ = error;
    Browser& browser = Browser::Get();
    for (PendingWrite& w : writes_) browser.Complete(w.cb, error);
    DropWrites();
  }

  // Forgets the queued writes (their completions are scheduled already).
  void DropWrites() {
    if (writes_.size() >= kLargeBacklogWrites) ReleaseFreedMemorySoon();
    std::deque<PendingWrite>().swap(writes_);
    queue_.Clear();
  }

  State state_ = State::kFresh;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();

  bool accept_pending_ = false;
  PP_Resource* accept_out_ = nullptr;
  pp::CompletionCallback accept_cb_;
  asio::steady_timer accept_backoff_;

  bool read_pending_ = false;
  char* read_buffer_ = nullptr;
  int32_t read_size_ = 0;
  pp::CompletionCallback read_cb_;

  ByteQueue queue_;  // the unsent bytes of writes_
  std::deque<PendingWrite> writes_;
  bool write_waiting_ = false;
  BatchTicket batch_ticket_ = nullptr;  // a send from queue_ handed over
  bool work_deferred_ = false;
  bool flush_deferred_ = false;
  int32_t write_error_ = PP_OK;
};

class TcpSocketImpl : public TCPSocketInterface {
 public:
  PP_Resource Create(PP_Instance instance) override {
    // The system socket is made by Bind (a listener) or Accept (a connection).
    return Browser::Get().AddResource(std::make_shared<TcpSocket>(instance));
  }
  int32_t Bind(PP_Resource socket, PP_Resource addr, const pp::CompletionCallback& cb) override {
    TcpSocket* s = Find<TcpSocket>(socket);
    return s != nullptr ? s->Bind(addr, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  int32_t Listen(PP_Resource socket, int32_t backlog, const pp::CompletionCallback& cb) override {
    TcpSocket* s = Find<TcpSocket>(socket);
    return s != nullptr ? s->Listen(backlog, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  int32_t Accept(PP_Resource socket, PP_Resource* accepted, const pp::CompletionCallback& cb) override {
    TcpSocket* s = Find<TcpSocket>(socket);
    return s != nullptr ? s->Accept(accepted, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  int32_t Read(PP_Resource socket, char* buffer, int32_t bytes_to_read, const pp::CompletionCallback& cb) override {
    TcpSocket* s = Find<TcpSocket>(socket);
    return s != nullptr ? s->Read(buffer, bytes_to_read, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  int32_t Write(PP_Resource socket, const char* buffer, int32_t bytes_to_write,
                const pp::CompletionCallback& cb) override {
    TcpSocket* s = Find<TcpSocket>(socket);
    return s != nullptr ? s->Write(buffer, bytes_to_write, cb) : Fail(cb, PP_ERROR_BADRESOURCE);
  }
  void Close(PP_Resource socket) override {
    if (TcpSocket* s = Find<TcpSocket>(socket)) s->Close();
  }
};

}  // namespace

std::unique_ptr<TCPSocketInterface> MakeTCPSocketInterface() { return std::make_unique<TcpSocketImpl>(); }

void ReleasePooledWriteChunks() { ByteQueue::ReleasePool(); }
void PrepareWriteChunks() { ByteQueue::Prepare(); }

}  // namespace internal
}  // namespace ppb
