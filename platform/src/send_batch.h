// The sends of a turn's connections made together (see send_batch.cpp).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>

#include "ppb/browser.h"

namespace ppb {
namespace internal {

// The stretches of one send at most.
constexpr int kBatchMaxIov = 64;

// Told how a send handed over went, from SendBatch.
class BatchSender {
 public:
  // sent: the bytes that went out. error: 0 when all of them did, EAGAIN when
  // the socket's buffer filled first, else the errno of the send that failed.
  virtual void BatchSent(size_t sent, int error) = 0;

 protected:
  ~BatchSender() = default;
};

// A send handed over.
using BatchTicket = void*;

// Sets up what batched sends need, where the system allows it (a ring takes
// the best part of a millisecond to make here): done by a listener as it
// starts, so that no player's first bytes wait for it.
void PrepareSendBatching();
// Whether a connection's flush should hand its send over now.
bool SendsBatched();
// Hands over one send of the count stretches in iov to fd, to be made by the
// next SendBatch. Until sender is told or the send is withdrawn, the caller
// keeps fd open and the bytes where they are, and hands over nothing else for
// fd; owner is held until then.
BatchTicket BatchSend(std::shared_ptr<const void> owner, BatchSender* sender, int fd, const iovec* iov, int count);
// The send is not made; its sender is told nothing.
void BatchWithdraw(BatchTicket ticket);
// Makes the sends handed over, and those handed over while their senders are
// told; every sender is told before it returns. The end of every drain calls
// it.
void SendBatch();
// The same, between the jobs of a drain, once enough sends are handed over:
// the connections written first then do not wait for every other one to be
// written before their bytes go out.
void SendBatchIfLarge();
void SetSendBatching(BatchedSends mode);

}  // namespace internal
}  // namespace ppb
