// The sends of a turn's connections made together.
//
// A relay that hands each datagram to many players makes one send per player
// for each turn of the loop, and a system call costs about a microsecond on
// some virtual machines before the send has done anything. A connection's
// flush therefore hands its send over, and the sends handed over go to the
// kernel in one io_uring submission once sixteen are waiting (between the
// drain's jobs) and at the end of the drain. The submission makes each at
// once, non-blocking, exactly as a sendmsg would (MSG_DONTWAIT: a full socket
// buffer ends the send short or with EAGAIN, never with a wait). Their
// outcomes are read back before the submission's call returns, and each
// connection is told how its send went, still within the drain: nothing is
// left under way between turns, and no thread but the loop's is involved.
// Made back to back, the sends also find the readers woken by the first ones
// still awake, which on loopback is where most of the saving shows. Made
// sixteen at a time, they cost less than sends made one by one at any load,
// and the first connections written do not wait for the last.
//
// A send alone at the end of a drain is made with a plain sendmsg. Where
// io_uring cannot be had (an older kernel, a sandbox that forbids it, a build
// without liburing), or a submission fails, nothing is handed over at all.
#include "send_batch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#ifdef QUORVEL_HAVE_URING
#include <liburing.h>
#endif

#include "internal.h"

namespace ppb {
namespace internal {

namespace {

constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
// A job's error before its outcome is known.
constexpr int kUntold = -1;
// Sends handed over that are made without waiting for the drain's end.
constexpr size_t kLargeBatch = 16;

struct Job {
  std::shared_ptr<const void> owner;
  BatchSender* sender = nullptr;  // null once withdrawn
  int fd = -1;
  msghdr msg{};
  iovec iov[kBatchMaxIov];
  size_t want = 0;
  size_t sent = 0;
  int error = 0;

  // The outcome of a send that returned result (bytes, or -errno).
  void Record(ssize_t result) {
    if (result < 0) {
      sent = 0;
      error = result == -EWOULDBLOCK || result == -EINTR ? EAGAIN : static_cast<int>(-result);
    } else {
      sent = static_cast<size_t>(result);
      error = sent < want ? EAGAIN : 0;  // only part went: the buffer is full
    }
  }

  void SendHere() {
    ssize_t n;
    do {
      n = ::sendmsg(fd, &msg, kSendFlags);
    } while (n < 0 && errno == EINTR);
    Record(n < 0 ? -errno : n);
  }
};

class Batch {
 public:
  static Batch& Get() {
    static auto* batch = new Batch();
    return *batch;
  }

  BatchedSends mode = BatchedSends::kWhereAllowed;

  void Prepare() {
    if (mode != BatchedSends::kNever) Available();
  }

  bool Batched() {
    switch (mode) {
      case BatchedSends::kNever:
        return false;
      case BatchedSends::kAlways:
        // Handed over even without a ring (then made one by one at the
        // turn's end), so that tests take this path on any system.
        Available();
        return true;
      case BatchedSends::kWhereAllowed:
        break;
    }
    return Available();
  }

  Job* Send(std::shared_ptr<const void> owner, BatchSender* sender, int fd, const iovec* iov, int count) {
    Job* job;
    if (free_.empty()) {
      job = new Job();
    } else {
      job = free_.back();
      free_.pop_back();
    }
    job->owner = std::move(owner);
    job->sender = sender;
    job->error = kUntold;
    job->fd = fd;
    const int n = std::min(count, kBatchMaxIov);
    std::copy(iov, iov + n, job->iov);
    job->want = 0;
    for (int i = 0; i < n; ++i) job->want += iov[i].iov_len;
    job->msg = msghdr();
    job->msg.msg_iov = job->iov;
    job->msg.msg_iovlen = static_cast<size_t>(n);
    staged_.push_back(job);
    RequestDrainSoon();  // its end makes the send
    return job;
  }

  // A send withdrawn stays where it is, without a sender: one that waits is
  // let go unmade when its round comes, one being made once it is made.
  void Withdraw(Job* job) { job->sender = nullptr; }

  bool Large() const { return staged_.size() >= kLargeBatch; }

  void Run() {
    while (!staged_.empty()) {
      making_.swap(staged_);
      size_t kept = 0;
      for (Job* job : making_) {
        if (job->sender != nullptr)
          making_[kept++] = job;
        else
          Free(job);
      }
      making_.resize(kept);
      Make(making_);
      for (Job* job : making_) {
        std::shared_ptr<const void> owner = std::move(job->owner);
        BatchSender* sender = job->sender;
        const size_t sent = job->sent;
        const int error = job->error;
        Free(job);
        // May hand over the connection's next send, made in the next round.
        if (sender != nullptr) sender->BatchSent(sent, error);
      }
      making_.clear();
    }
  }

 private:
  void Free(Job* job) {
    job->sender = nullptr;
    job->owner.reset();
    free_.push_back(job);
  }

#ifdef QUORVEL_HAVE_URING
  static constexpr unsigned kEntries = 256;

  bool Available() {
    if (!tried_) {
      tried_ = true;
      ready_ = io_uring_queue_init(kEntries, &ring_, 0) == 0;
    }
    return ready_;
  }

  // Any trouble with the ring and it is used no more: its sends are made
  // one by one from then on. A send alone is made at once: the ring would
  // only add its own work to the one call.
  void Make(std::vector<Job*>& jobs) {
    size_t next = 0;
    while (next < jobs.size() && ready_ && jobs.size() > 1) {
      const size_t n = std::min<size_t>(jobs.size() - next, kEntries);
      for (size_t i = 0; i < n; ++i) {
        Job* job = jobs[next + i];
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (job->msg.msg_iovlen == 1)
          io_uring_prep_send(sqe, job->fd, job->iov[0].iov_base, job->iov[0].iov_len, kSendFlags);
        else
          io_uring_prep_sendmsg(sqe, job->fd, &job->msg, kSendFlags);
        io_uring_sqe_set_data(sqe, job);
      }
      // The kernel takes the entries in order; each one taken completes once.
      const int taken = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(n));
      const size_t made = taken > 0 ? static_cast<size_t>(taken) : 0;
      if (made < n) ready_ = false;  // the rest stay in the ring, never to be submitted
      for (size_t seen = 0; seen < made; ++seen) {
        io_uring_cqe* cqe = nullptr;
        int rc;
        do {
          rc = io_uring_wait_cqe(&ring_, &cqe);
        } while (rc == -EINTR);
        if (rc != 0 || cqe == nullptr) {
          // Taken but not told: whether it went is unknown, and sending it
          // again could repeat bytes. Its connection fails instead.
          ready_ = false;
          for (size_t i = 0; i < made; ++i)
            if (jobs[next + i]->error == kUntold) jobs[next + i]->Record(-EIO);
          break;
        }
        Job* job = static_cast<Job*>(io_uring_cqe_get_data(cqe));
        if (cqe->res == -EINVAL || cqe->res == -EOPNOTSUPP) {
          // A kernel whose ring does not make sends: nothing was sent.
          ready_ = false;
        } else {
          job->Record(cqe->res);
        }
        io_uring_cqe_seen(&ring_, cqe);
      }
      next += made;
    }
    for (Job* job : jobs)
      if (job->error == kUntold) job->SendHere();
  }

  io_uring ring_{};
  bool tried_ = false;
  bool ready_ = false;
#else
  bool Available() const { return false; }
  void Make(std::vector<Job*>& jobs) {
    for (Job* job : jobs) job->SendHere();
  }
#endif

  std::vector<Job*> staged_;
  std::vector<Job*> making_;
  std::vector<Job*> free_;
};

}  // namespace

void PrepareSendBatching() { Batch::Get().Prepare(); }

bool SendsBatched() { return Batch::Get().Batched(); }

BatchTicket BatchSend(std::shared_ptr<const void> owner, BatchSender* sender, int fd, const iovec* iov, int count) {
  return Batch::Get().Send(std::move(owner), sender, fd, iov, count);
}

void BatchWithdraw(BatchTicket ticket) { Batch::Get().Withdraw(static_cast<Job*>(ticket)); }

void SendBatch() { Batch::Get().Run(); }

void SendBatchIfLarge() {
  Batch& batch = Batch::Get();
  if (batch.Large()) batch.Run();
}

void SetSendBatching(BatchedSends mode) { Batch::Get().mode = mode; }

}  // namespace internal
}  // namespace ppb
