// Network address resources ("PPB_NetAddress;1.0").
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "internal.h"

namespace ppb {
namespace internal {

// The port is kept in host byte order, and the caller receives one reference.
PP_Resource MakeNetAddress(PP_Instance instance, const asio::ip::address& address, uint16_t port) {
  return Browser::Get().AddResource(std::make_shared<NetAddressObject>(instance, address, port));
}

namespace {

class NetAddressImpl : public NetAddressInterface {
 public:
  // The four address bytes are copied unchanged, in network order. The port arrives in network
  // order and is converted to host order for storage.
  PP_Resource CreateFromIPv4Address(PP_Instance instance, const PP_NetAddress_IPv4& ipv4) override {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), ipv4.addr, bytes.size());
    return MakeNetAddress(instance, asio::ip::address_v4(bytes), ntohs(ipv4.port));
  }

  PP_Resource CreateFromIPv6Address(PP_Instance instance, const PP_NetAddress_IPv6& ipv6) override {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), ipv6.addr, bytes.size());
    return MakeNetAddress(instance, asio::ip::address_v6(bytes), ntohs(ipv6.port));
  }

  // An unknown handle gives UNSPECIFIED. Any address that is not IPv4 is reported as IPv6.
  PP_NetAddress_Family GetFamily(PP_Resource addr) override {
    NetAddressObject* a = Find<NetAddressObject>(addr);
    if (a == nullptr) return PP_NETADDRESS_FAMILY_UNSPECIFIED;
    return a->is_v4() ? PP_NETADDRESS_FAMILY_IPV4 : PP_NETADDRESS_FAMILY_IPV6;
  }

  std::string DescribeAsString(PP_Resource addr, bool include_port) override {
    NetAddressObject* a = Find<NetAddressObject>(addr);
    if (a == nullptr) return std::string();
    const std::string text = a->address().to_string();
    if (!include_port) return text;
    if (a->is_v4()) return text + ":" + std::to_string(a->port());
    return "[" + text + "]:" + std::to_string(a->port());
  }

  // This fails for IPv6 addresses and leaves *ipv4 untouched; no mapping to IPv4 is tried. The
  // port is written back in network order.
  bool DescribeAsIPv4Address(PP_Resource addr, PP_NetAddress_IPv4* ipv4) override {
    NetAddressObject* a = Find<NetAddressObject>(addr);
    if (a == nullptr || ipv4 == nullptr || !a->is_v4()) return false;
    ipv4->port = htons(a->port());
    auto bytes = a->address().to_v4().to_bytes();
    std::memcpy(ipv4->addr, bytes.data(), bytes.size());
    return true;
  }

  // This fails for IPv4 addresses; no IPv4-mapped form is produced.
  bool DescribeAsIPv6Address(PP_Resource addr, PP_NetAddress_IPv6* ipv6) override {
    NetAddressObject* a = Find<NetAddressObject>(addr);
    if (a == nullptr || ipv6 == nullptr || a->is_v4()) return false;
    ipv6->port = htons(a->port());
    auto bytes = a->address().to_v6().to_bytes();
    std::memcpy(ipv6->addr, bytes.data(), bytes.size());
    return true;
  }
};

}  // namespace

std::unique_ptr<NetAddressInterface> MakeNetAddressInterface() { return std::make_unique<NetAddressImpl>(); }

}  // namespace internal
}  // namespace ppb
