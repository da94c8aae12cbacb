#pragma once

#include "pp/completion_callback.h"
#include "pp/instance_handle.h"
#include "pp/net_address.h"
#include "pp/resource.h"
#include "pp/var.h"

namespace pp {

// All operations use "PPB_UDPSocket;1.0"; without it they complete with PP_ERROR_NOINTERFACE.
class UDPSocket : public Resource {
 public:
  UDPSocket() = default;
  UDPSocket(PassRef, PP_Resource resource) : Resource(PassRef(), resource) {}
  // Null when the interface is not offered.
  explicit UDPSocket(const InstanceHandle& instance);

  static bool IsAvailable();

  int32_t SetOption(PP_UDPSocket_Option name, const Var& value, const CompletionCallback& callback);
  int32_t Bind(const NetAddress& addr, const CompletionCallback& callback);
  int32_t RecvFrom(char* buffer, int32_t num_bytes, const CompletionCallbackWithOutput<NetAddress>& callback);
  int32_t SendTo(const char* buffer, int32_t num_bytes, const NetAddress& addr, const CompletionCallback& callback);
  void Close();
};

// The receiving socket with the television vendor's multicast extension
// ("PPB_UDPSocketExtension_Vendor;0.1"). The socket itself is made through
// "PPB_UDPSocket;1.0".
class UDPSocketExtensionVendor : public UDPSocket {
 public:
  UDPSocketExtensionVendor() = default;
  explicit UDPSocketExtensionVendor(const InstanceHandle& instance) : UDPSocket(instance) {}

  static bool IsAvailable();

  int32_t JoinMulticast(const PP_MulticastMembership& membership, const CompletionCallback& callback);
  int32_t LeaveMulticast(const PP_MulticastMembership& membership, const CompletionCallback& callback);
};

}  // namespace pp
