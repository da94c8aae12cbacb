// TCP sockets ("PPB_TCPSocket;1.0" and 1.1) over the loop's reactor.
//
// Reads and accepts are reactor-style: try the non-blocking call at once, and
// when it would block wait for readiness (async_wait) and try again. The loop's
// reactor is edge-triggered, so a wait is only ever armed after the socket said
// "would block"; a readiness edge that arrived earlier is never waited for.
// Bytes go into the caller's buffer only while its callback is still live.
//
// Writes copy nothing when the socket takes the bytes at once. Otherwise the
// rest is appended to one contiguous per-connection buffer that a single send
// drains, however many writes it holds, in the order they were started; each
// write completes once with its byte count when its last byte has gone out.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

#include <asio/steady_timer.hpp>

#include "internal.h"

namespace ppb {
namespace internal {

namespace {

// How long an accept that ran out of descriptors or memory waits before it
// completes with its error, so that a caller re-arming at once cannot spin.
constexpr int kAcceptBackoffMs = 100;
// Write buffer capacity kept for the next burst once the queue has drained.
constexpr size_t kKeptWriteCapacity = 256 * 1024;
// Unread bytes thrown away at close, so the peer sees an orderly end instead
// of a reset when it sent more than was read.
constexpr size_t kDrainOnCloseBytes = 64 * 1024;

bool IsResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

class TcpSocket : public ResourceObject {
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
    // Nagle stays on: a relay's many small writes then leave as few full
    // segments, which halves the kernel's share of the work under load; a lone
    // write still goes out at once.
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
    return Fail(cb, PP_OK);
  }

  int32_t Accept(PP_Resource* accepted, const pp::CompletionCallback& cb) {
    if (state_ != State::kListening) return Fail(cb, PP_ERROR_FAILED);
    if (accept_pending_) return Fail(cb, PP_ERROR_INPROGRESS);
    accept_pending_ = true;
    accept_out_ = accepted;
    accept_cb_ = cb;
    TryAccept(false);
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
    TryRead(false);
    return PP_OK_COMPLETIONPENDING;
  }

  int32_t Write(const char* buffer, int32_t bytes_to_write, const pp::CompletionCallback& cb) {
    if (state_ != State::kConnected) return Fail(cb, PP_ERROR_FAILED);
    if (bytes_to_write < 0 || (buffer == nullptr && bytes_to_write > 0)) return Fail(cb, PP_ERROR_BADARGUMENT);
    if (write_error_ != PP_OK) return Fail(cb, write_error_);
    const size_t size = static_cast<size_t>(bytes_to_write);
    if (Queued() + size > Browser::Get().WriteQueueCap()) {
      // The reader is not keeping up: this write and every later one fail, so
      // the writer ends the stream instead of the queue growing without end.
      write_error_ = PP_ERROR_NOSPACE;
      return Fail(cb, PP_ERROR_NOSPACE);
    }
    size_t sent = 0;
    if (writes_.empty()) {
      // Nothing ahead of it: straight to the socket, no copy.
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
    }
    if (whead_ > 0 && whead_ >= wbuf_.size() / 2) {
      wbuf_.erase(wbuf_.begin(), wbuf_.begin() + static_cast<std::ptrdiff_t>(whead_));
      whead_ = 0;
    }
    wbuf_.insert(wbuf_.end(), buffer + sent, buffer + size);
    writes_.push_back(PendingWrite{cb, bytes_to_write, size - sent});
    WaitWritable();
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
    writes_.clear();
    std::vector<char>().swap(wbuf_);
    whead_ = 0;
    if (socket_.is_open()) {
      char scratch[4096];
      for (size_t drained = 0; drained < kDrainOnCloseBytes;) {
        ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
      }
      socket_.close(ignored);
    }
    if (acceptor_.is_open()) acceptor_.close(ignored);
  }

  void LastReferenceReleased() override { Close(); }
  void InstanceDestroyed() override { Close(); }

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

  size_t Queued() const { return wbuf_.size() - whead_; }

  // ---- accept ----

  void TryAccept(bool from_loop) {
    for (;;) {
      if (!accept_cb_.IsLive()) {
        // Nobody would take the connection: leave it queued for a later accept.
        FinishAccept(PP_ERROR_ABORTED, from_loop);
        return;
      }
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto connection = std::make_shared<TcpSocket>(instance());
        if (!connection->Adopt(protocol_, fd)) {
          ::close(fd);
          FinishAccept(PP_ERROR_FAILED, from_loop);
          return;
        }
        Browser& browser = Browser::Get();
        PP_Resource id = browser.AddResource(std::move(connection));
        if (accept_out_ != nullptr)
          *accept_out_ = id;
        else
          browser.Release(id);
        FinishAccept(PP_OK, from_loop);
        return;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        acceptor_.async_wait(asio::socket_base::wait_read, [self = Self()](const std::error_code& ec) {
          if (!self->accept_pending_) return;  // closed meanwhile
          if (ec)
            self->FinishAccept(ErrorToResult(ec), true);
          else
            self->TryAccept(true);
        });
        return;
      }
      if (IsResourceShortage(err)) {
        // The pending connection stays queued and the listener stays readable:
        // completing at once would let a re-arming caller spin. Back off first.
        const int32_t result = ErrnoToResult(err);
        accept_backoff_.expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
        accept_backoff_.async_wait([self = Self(), result](const std::error_code&) {
          if (self->accept_pending_) self->FinishAccept(result, true);
        });
        return;
      }
      // ECONNABORTED and the like: that connection is gone from the queue, so
      // completing now cannot spin.
      FinishAccept(ErrnoToResult(err), from_loop);
      return;
    }
  }

  void FinishAccept(int32_t result, bool from_loop) {
    accept_pending_ = false;
    accept_out_ = nullptr;
    Deliver(Take(accept_cb_), result, from_loop);
  }

  // ---- read ----

  void TryRead(bool from_loop) {
    for (;;) {
      if (!read_cb_.IsLive()) {
        // Its owner is gone and the buffer with it: touch nothing.
        FinishRead(PP_ERROR_ABORTED, from_loop);
        return;
      }
      ssize_t n = ::recv(socket_.native_handle(), read_buffer_, static_cast<size_t>(read_size_), MSG_DONTWAIT);
      if (n >= 0) {
        FinishRead(static_cast<int32_t>(n), from_loop);
        return;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        socket_.async_wait(asio::socket_base::wait_read, [self = Self()](const std::error_code& ec) {
          if (!self->read_pending_) return;  // closed meanwhile
          if (ec)
            self->FinishRead(ErrorToResult(ec), true);
          else
            self->TryRead(true);
        });
        return;
      }
      FinishRead(ErrnoToResult(err), from_loop);
      return;
    }
  }

  void FinishRead(int32_t result, bool from_loop) {
    read_pending_ = false;
    read_buffer_ = nullptr;
    Deliver(Take(read_cb_), result, from_loop);
  }

  // ---- write ----

  void WaitWritable() {
    if (write_waiting_) return;
    write_waiting_ = true;
    socket_.async_wait(asio::socket_base::wait_write, [self = Self()](const std::error_code& ec) {
      self->write_waiting_ = false;
      if (self->state_ != State::kConnected || self->writes_.empty()) return;
      if (ec)
        self->FailWrites(ErrorToResult(ec));
      else
        self->Flush();
    });
  }

  void Flush() {
    while (whead_ < wbuf_.size()) {
      const size_t want = wbuf_.size() - whead_;
      ssize_t n = ::send(socket_.native_handle(), wbuf_.data() + whead_, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        FailWrites(ErrnoToResult(errno));
        return;
      }
      whead_ += static_cast<size_t>(n);
      Consume(static_cast<size_t>(n));
      if (static_cast<size_t>(n) < want) break;
    }
    if (whead_ == wbuf_.size()) {
      wbuf_.clear();
      whead_ = 0;
      if (wbuf_.capacity() > kKeptWriteCapacity) std::vector<char>().swap(wbuf_);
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
    writes_.clear();
    std::vector<char>().swap(wbuf_);
    whead_ = 0;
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

  std::vector<char> wbuf_;  // queued bytes from whead_ on
  size_t whead_ = 0;
  std::deque<PendingWrite> writes_;
  bool write_waiting_ = false;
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

}  // namespace internal
}  // namespace ppb
