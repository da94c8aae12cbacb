#pragma once

#include <string>

#include "pp/instance_handle.h"
#include "pp/resource.h"
#include "pp/types.h"

namespace pp {

class NetAddress : public Resource {
 public:
  NetAddress() = default;
  NetAddress(PassRef, PP_Resource resource) : Resource(PassRef(), resource) {}
  // Null when "PPB_NetAddress;1.0" is not offered.
  NetAddress(const InstanceHandle& instance, const PP_NetAddress_IPv4& ipv4_addr);
  NetAddress(const InstanceHandle& instance, const PP_NetAddress_IPv6& ipv6_addr);

  static bool IsAvailable();
  PP_NetAddress_Family GetFamily() const;
  // Empty text when the address cannot be described.
  std::string DescribeAsString(bool include_port) const;
  bool DescribeAsIPv4Address(PP_NetAddress_IPv4* ipv4_addr) const;
  bool DescribeAsIPv6Address(PP_NetAddress_IPv6* ipv6_addr) const;
};

}  // namespace pp
