#pragma once

#include "pp/completion_callback.h"
#include "pp/instance_handle.h"
#include "pp/net_address.h"
#include "pp/resource.h"

namespace pp {

// Uses "PPB_HostResolver;1.0". Resolving never blocks the main thread.
class HostResolver : public Resource {
 public:
  HostResolver() = default;
  // Null when the interface is not offered.
  explicit HostResolver(const InstanceHandle& instance);

  static bool IsAvailable();

  int32_t Resolve(const char* host, uint16_t port, const PP_HostResolver_Hint& hint,
                  const CompletionCallback& callback);
  uint32_t GetNetAddressCount() const;
  // A null address when there is none at index.
  NetAddress GetNetAddress(uint32_t index) const;
};

}  // namespace pp
