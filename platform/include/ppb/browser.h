// The browser side of the platform: one event loop on the main thread, the
// interface registry, the resource table, the clock, the module's instances and
// the messages they post. It is also the seam through which tests withdraw or
// replace an interface, drive the loop and set the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "pp/completion_callback.h"
#include "pp/types.h"
#include "pp/var.h"
#include "ppb/interfaces.h"

namespace ppb {

// A browser-side object behind a PP_Resource.
class ResourceObject : public std::enable_shared_from_this<ResourceObject> {
 public:
  explicit ResourceObject(PP_Instance instance) : instance_(instance) {}
  virtual ~ResourceObject() = default;
  PP_Instance instance() const { return instance_; }
  // Called once when the last reference is released (sockets close here).
  // Completions still pending may keep the object alive a little longer.
  virtual void LastReferenceReleased() {}
  // Called when the instance that made the object is destroyed: sockets close
  // (their pending operations complete with PP_ERROR_ABORTED); the references
  // stay valid handles until released.
  virtual void InstanceDestroyed() {}

 private:
  PP_Instance instance_;
};

// Whether the sends of a turn's connections go to the kernel together, in one
// system call, or each in one of its own: where the system allows it (the
// default), always or never. kAlways hands the sends over to the end of the
// turn even where they cannot be batched.
enum class BatchedSends { kWhereAllowed, kAlways, kNever };

class Browser {
 public:
  // The browser of this process, made on first use.
  static Browser& Get();
  // Hands out interfaces by name; suitable as the PPB_GetInterface of the module.
  static const void* GetInterfaceThunk(const char* interface_name);

  asio::io_context& io();

  // ---- interfaces ----
  const void* GetInterface(const std::string& name) const;
  // Puts iface under name in place of whatever was there (the caller keeps ownership).
  void SetInterface(const std::string& name, const void* iface);
  void WithdrawInterface(const std::string& name);
  // Every name back to its real interface.
  void RestoreInterfaces();
  // The real interfaces, for fakes that delegate to them.
  CoreInterface* RealCore();
  MessagingInterface* RealMessaging();
  TCPSocketInterface* RealTCPSocket();
  UDPSocketInterface* RealUDPSocket();
  UDPSocketExtensionVendorInterface* RealUDPSocketExtensionVendor();
  HostResolverInterface* RealHostResolver();
  NetAddressInterface* RealNetAddress();

  // ---- resources ----
  // Registers object with one reference held by the caller.
  PP_Resource AddResource(std::shared_ptr<ResourceObject> object);
  std::shared_ptr<ResourceObject> GetResource(PP_Resource resource) const;
  template <typename T>
  std::shared_ptr<T> GetResourceAs(PP_Resource resource) const {
    return std::dynamic_pointer_cast<T>(GetResource(resource));
  }
  void AddRef(PP_Resource resource);
  void Release(PP_Resource resource);
  size_t LiveResourceCount() const;

  // ---- completions ----
  // Runs cb with result later on the main loop, never inside this call.
  // Completions still scheduled when ResetForTesting runs are dropped, not run.
  void Complete(const pp::CompletionCallback& cb, int32_t result);
  // The same after delay_ms of real time (the settable clock does not move timers).
  void CompleteAfter(int32_t delay_ms, const pp::CompletionCallback& cb, int32_t result);

  // ---- clock (seconds, monotonic; what PPB_Core's GetTimeTicks reports) ----
  PP_TimeTicks Now() const;
  // From here on the clock stands at ticks until moved again or released.
  void SetTimeTicks(PP_TimeTicks ticks);
  void AdvanceTimeTicks(double seconds);
  void UseRealClock();

  // ---- the loop ----
  // Runs the handlers that are ready; returns how many ran.
  size_t Poll();
  // Runs the loop until done() holds or timeout_seconds of real time pass; true when done() held.
  bool RunUntil(const std::function<bool()>& done, double timeout_seconds);
  void RunFor(double seconds);
  // Runs until Stop().
  void Run();
  void Stop();
  // From any thread: the loop drains soon, and counts back in full the
  // callbacks that other threads let go.
  void Wake();

  // ---- the module and its instances ----
  // PPP_InitializeModule with this browser's interfaces; returns its result.
  int32_t StartModule();
  // Destroys every instance that is left, then PPP_ShutdownModule.
  void ShutdownModule();
  // Creates an instance through "PPP_Instance;1.1"; 0 when creation failed.
  PP_Instance CreateInstance(const std::vector<std::pair<std::string, std::string>>& attributes = {});
  // Destroys an instance through "PPP_Instance;1.1"; then its sockets close (see
  // ResourceObject::InstanceDestroyed).
  void DestroyInstance(PP_Instance instance);
  // Delivers a message through "PPP_Messaging;1.0", at once, on the caller's stack.
  void SendMessage(PP_Instance instance, const pp::Var& message);
  // Messages the instances post are recorded and handed to the sink, if any, in order.
  void SetMessageSink(std::function<void(PP_Instance, const pp::Var&)> sink);
  std::vector<pp::Var> Messages(PP_Instance instance) const;
  std::vector<pp::Var> TakeMessages(PP_Instance instance);

  // ---- settings of the layer ----
  // Bytes queued but not yet sent on one TCP connection; past the cap a write
  // completes with PP_ERROR_NOSPACE. Default 4 MiB.
  void SetWriteQueueCap(size_t bytes);
  size_t WriteQueueCap() const;
  // The floor to which a UDP receive buffer request is raised. Default 4 MiB.
  void SetUdpReceiveBufferFloor(int bytes);
  int UdpReceiveBufferFloor() const;
  // See BatchedSends. Default kWhereAllowed.
  void SetBatchedSends(BatchedSends mode);

  // Back to a fresh state for the next test: destroys instances, shuts the module
  // down if it runs, closes and forgets every resource (handles a test still
  // holds become stale; releasing them does nothing), drops what was scheduled,
  // drains the loop, restores interfaces, settings, the clock, the recorded
  // messages and the sink.
  void ResetForTesting();

  struct Impl;

 private:
  Browser();
  ~Browser();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ppb
