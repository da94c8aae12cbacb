// Declarations shared by the browser-side sources; not part of the public headers.
#pragma once

#include <cstdint>
#include <memory>
#include <system_error>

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
  return dynamic_cast<T*>(FindResource(resource));
}

// ---- completions ----
// Schedules cb with result on the loop and returns PP_OK_COMPLETIONPENDING:
// the way every start call reports an error it found itself.
int32_t Fail(const pp::CompletionCallback& cb, int32_t result);

// Runs cb with result now when called from a handler of the loop (not from a
// start call), else schedules it.
inline void Deliver(const pp::CompletionCallback& cb, int32_t result, bool from_loop) {
  if (from_loop)
    cb.Run(result);
  else
    Browser::Get().Complete(cb, result);
}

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
