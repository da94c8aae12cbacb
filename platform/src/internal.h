// Declarations shared by the browser-side sources; not part of the public headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <typeinfo>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "pp/completion_callback.h"
#include "pp/types.h"
#include "ppb/browser.h"
#include "ppb/interfaces.h"

namespace ppb {
namespace internal {

// ---- result codes ----
// An errno value as a result code of the platform.
int32_t ErrnoToResult(int err);
int32_t ErrorToResult(const std::error_code& ec);

// ---- resources ----
// The object behind resource, when it is a T; null otherwise. Valid until the
// resource table changes.
ResourceObject* FindResource(PP_Resource resource);
template <typename T>
T* Find(PP_Resource resource) {
  ResourceObject* object = FindResource(resource);
  if (object == nullptr) return nullptr;
  // Nearly always exactly a T: a type comparison is cheaper than the cast.
  if (typeid(*object) == typeid(T)) return static_cast<T*>(object);
  return dynamic_cast<T*>(object);
}

// ---- completions and the loop's turns ----
// Schedules cb with result on the loop and returns PP_OK_COMPLETIONPENDING:
// the way every start call reports an error it found itself.
int32_t Fail(const pp::CompletionCallback& cb, int32_t result);

// Completions (Browser::Complete) wait in one queue of the browser's own. They
// run at the end of the loop handler that queued them (see LoopHandler), or
// from one handler posted for the queue when they were queued elsewhere (a
// start call made by the module outside the loop, a test); never inside the
// call that queued them. Deferred work runs there too: first the work that
// completes operations (a receive that finds its datagram waiting), then the
// flushes: a connection sends what was written to it in one go, right after
// each piece of such work (a socket's datagrams of the turn, relayed) and
// once no completion and no such work is left.
enum class Phase { kWork, kFlush };
class Deferred {
 public:
  virtual ~Deferred() = default;
  virtual void RunDeferred(Phase phase) = 0;
};
// Queues job->RunDeferred(phase) for the end of the turn, and keeps owner (the
// object job is part of) alive until then; the caller keeps job from being
// queued twice for one phase. Jobs queued per datagram and player pass the
// owner as shared_from_this() returns it, moved in with no cast that would
// copy it (each copy is an atomic instruction).
void Defer(std::shared_ptr<const void> owner, Deferred* job, Phase phase);

// The CPU time that the whole process has used.
std::chrono::nanoseconds ProcessCpuTime();

// Makes sure a drain runs soon: the one under way, the one at the end of the
// current loop handler, or one posted now.
void RequestDrainSoon();

// Much memory is being freed (a large backlog dropped): once the completions
// waiting then have run, the allocator hands its free pages back to the
// system, once for all.
void ReleaseFreedMemorySoon();

// Bookkeeping for the descriptors of the loop.
// asio's reactor keeps the state of every descriptor it has had for reuse, on
// the heap, until the loop ends. Made one by one as connections come, these
// small blocks would be scattered among the connections' own allocations, and
// once the connections are gone each would keep a page of the heap resident.
// DescriptorOpened, given the number of a descriptor just made, makes such
// states ahead of need in runs of their own (one turn, nothing else allocated
// in between) when the numbers reach past the states made so far.
void DescriptorOpened(int fd);
// A connection was closed. After many, a moment later, the allocator hands
// its free pages back to the system.
void ConnectionClosed();
// The drained write chunks that connections share go back to the system
// (with the allocator's free pages, once a wave of players has left).
void ReleasePooledWriteChunks();

// Made when a server starts listening, so that the first player does not wait
// for them: a write chunk for connections to share, and a group's read slots
// and first chunk of datagrams, each with the pages that a stream's first
// datagrams reach already in memory. A new page costs a fault when first
// touched, which on some virtual machines is dear; see WritePagesAhead.
void PrepareWriteChunks();
void PrepareFanout();

// Has the kernel and then user space each write a byte of every page of
// [p, p + n), so that neither meets the page's first-access fault later, when
// a datagram is read into it or sent from it. (On a virtual machine with
// shadow page tables each of them faults on its own first access.)
void WritePagesAhead(char* p, size_t n);

// Marks a handler of the loop (a socket's readiness, a timer): what it queues
// runs when the outermost mark ends, on the same stack, without a trip
// through the loop.
class LoopHandler {
 public:
  LoopHandler();
  ~LoopHandler();
  LoopHandler(const LoopHandler&) = delete;
  LoopHandler& operator=(const LoopHandler&) = delete;
};

// ---- net addresses ----
class NetAddressObject : public ResourceObject {
 public:
  NetAddressObject(PP_Instance instance, const asio::ip::address& address, uint16_t port)
      : ResourceObject(instance), address_(address), port_(port) {}
  const asio::ip::address& address() const { return address_; }
  uint16_t port() const { return port_; }  // host byte order
  bool is_v4() const { return address_.is_v4(); }

 private:
  asio::ip::address address_;
  uint16_t port_;
};

// A new address resource (one reference for the caller).
PP_Resource MakeNetAddress(PP_Instance instance, const asio::ip::address& address, uint16_t port);

// ---- the real interfaces ----
std::unique_ptr<TCPSocketInterface> MakeTCPSocketInterface();
std::unique_ptr<UDPSocketInterface> MakeUDPSocketInterface();
std::unique_ptr<UDPSocketExtensionVendorInterface> MakeUDPSocketExtensionVendorInterface();
std::unique_ptr<HostResolverInterface> MakeHostResolverInterface();
std::unique_ptr<NetAddressInterface> MakeNetAddressInterface();

}  // namespace internal
}  // namespace ppb
