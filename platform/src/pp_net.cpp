// The module-side wrappers of the network interfaces. Every call looks its
// interface up by name when it is made, so an interface the browser withdraws
// is missed at once: a start call then completes with PP_ERROR_NOINTERFACE.
#include "pp/host_resolver.h"
#include "pp/module.h"
#include "pp/net_address.h"
#include "pp/tcp_socket.h"
#include "pp/udp_socket.h"
#include "ppb/interfaces.h"

namespace pp {

namespace {

// Looks the browser interface up under name and returns it typed as T, or null when there is no
// module or the browser does not offer that name. The const that the lookup's result carries is
// cast away so the wrappers get a T* to call through.
template <typename T>
T* Interface(const char* name) {
  Module* module = Module::Get();
  if (module == nullptr) return nullptr;
  return const_cast<T*>(static_cast<const T*>(module->GetBrowserInterface(name)));
}

// Only version 1.1 counts here: Bind, Listen and Accept use it, so with only 1.0 offered they
// complete with PP_ERROR_NOINTERFACE while creation, Read, Write and Close still work through
// TcpAny.
ppb::TCPSocketInterface* Tcp11() { return Interface<ppb::TCPSocketInterface>(PPB_TCPSOCKET_INTERFACE_1_1); }
// Prefers 1.1 and falls back to 1.0; both are read through the same TCPSocketInterface type.
ppb::TCPSocketInterface* TcpAny() {
  ppb::TCPSocketInterface* iface = Tcp11();
  return iface != nullptr ? iface : Interface<ppb::TCPSocketInterface>(PPB_TCPSOCKET_INTERFACE_1_0);
}
ppb::UDPSocketInterface* Udp() { return Interface<ppb::UDPSocketInterface>(PPB_UDPSOCKET_INTERFACE_1_0); }
// Found apart from the UDP interface, so either one can be present without the other.
ppb::UDPSocketExtensionVendorInterface* Vendor() {
  return Interface<ppb::UDPSocketExtensionVendorInterface>(PPB_UDPSOCKET_EXTENSION_VENDOR_INTERFACE_0_1);
}
ppb::HostResolverInterface* Resolver() {
  return Interface<ppb::HostResolverInterface>(PPB_HOSTRESOLVER_INTERFACE_1_0);
}
ppb::NetAddressInterface* Address() { return Interface<ppb::NetAddressInterface>(PPB_NETADDRESS_INTERFACE_1_0); }

}  // namespace

// ---- NetAddress ----

NetAddress::NetAddress(const InstanceHandle& instance, const PP_NetAddress_IPv4& ipv4_addr) {
  // Without the interface no reference is passed in, so the object stays null and later calls
  // report an error instead of reaching the browser.
  if (ppb::NetAddressInterface* iface = Address())
    PassRefFromConstructor(iface->CreateFromIPv4Address(instance.pp_instance(), ipv4_addr));
}

NetAddress::NetAddress(const InstanceHandle& instance, const PP_NetAddress_IPv6& ipv6_addr) {
  if (ppb::NetAddressInterface* iface = Address())
    PassRefFromConstructor(iface->CreateFromIPv6Address(instance.pp_instance(), ipv6_addr));
}

// A true result says nothing about later calls, which look the interface up again.
bool NetAddress::IsAvailable() { return Address() != nullptr; }

PP_NetAddress_Family NetAddress::GetFamily() const {
  ppb::NetAddressInterface* iface = Address();
  // Without the interface the family is PP_NETADDRESS_FAMILY_UNSPECIFIED, with no call made.
  return iface != nullptr ? iface->GetFamily(pp_resource()) : PP_NETADDRESS_FAMILY_UNSPECIFIED;
}

std::string NetAddress::DescribeAsString(bool include_port) const {
  ppb::NetAddressInterface* iface = Address();
  // An empty string both for a missing interface and for whatever the browser returns empty;
  // callers cannot tell the two apart from the result.
  return iface != nullptr ? iface->DescribeAsString(pp_resource(), include_port) : std::string();
}

bool NetAddress::DescribeAsIPv4Address(PP_NetAddress_IPv4* ipv4_addr) const {
  ppb::NetAddressInterface* iface = Address();
  // Short-circuits: a null output pointer yields false without a call to the browser, and
  // *ipv4_addr is left untouched.
  return iface != nullptr && ipv4_addr != nullptr && iface->DescribeAsIPv4Address(pp_resource(), ipv4_addr);
}

bool NetAddress::DescribeAsIPv6Address(PP_NetAddress_IPv6* ipv6_addr) const {
  ppb::NetAddressInterface* iface = Address();
  return iface != nullptr && ipv6_addr != nullptr && iface->DescribeAsIPv6Address(pp_resource(), ipv6_addr);
}

// ---- TCPSocket ----

TCPSocket::TCPSocket(const InstanceHandle& instance) {
  // Creation accepts either TCP version, so a socket can exist whose Bind, Listen and Accept still
  // fail for want of 1.1.
  if (ppb::TCPSocketInterface* iface = TcpAny()) PassRefFromConstructor(iface->Create(instance.pp_instance()));
}

bool TCPSocket::IsAvailable() { return TcpAny() != nullptr; }

int32_t TCPSocket::Bind(const NetAddress& addr, const CompletionCallback& callback) {
  ppb::TCPSocketInterface* iface = Tcp11();
  // The interface is checked before the resource: a socket built while the interface was missing
  // reports PP_ERROR_NOINTERFACE while it stays missing, and PP_ERROR_BADRESOURCE once it is back.
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->Bind(pp_resource(), addr.pp_resource(), callback);
}

int32_t TCPSocket::Listen(int32_t backlog, const CompletionCallback& callback) {
  ppb::TCPSocketInterface* iface = Tcp11();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->Listen(pp_resource(), backlog, callback);
}

int32_t TCPSocket::Accept(const CompletionCallbackWithOutput<TCPSocket>& callback) {
  ppb::TCPSocketInterface* iface = Tcp11();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  // The accepted socket's resource is written to callback.output(), which the callback then
  // carries to its caller.
  return iface->Accept(pp_resource(), callback.output(), callback);
}

int32_t TCPSocket::Read(char* buffer, int32_t bytes_to_read, const CompletionCallback& callback) {
  ppb::TCPSocketInterface* iface = TcpAny();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->Read(pp_resource(), buffer, bytes_to_read, callback);
}

int32_t TCPSocket::Write(const char* buffer, int32_t bytes_to_write, const CompletionCallback& callback) {
  ppb::TCPSocketInterface* iface = TcpAny();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->Write(pp_resource(), buffer, bytes_to_write, callback);
}

// Close has no result: a missing interface or a null socket makes it do nothing.
void TCPSocket::Close() {
  ppb::TCPSocketInterface* iface = TcpAny();
  if (iface != nullptr && !is_null()) iface->Close(pp_resource());
}

// ---- UDPSocket ----

UDPSocket::UDPSocket(const InstanceHandle& instance) {
  if (ppb::UDPSocketInterface* iface = Udp()) PassRefFromConstructor(iface->Create(instance.pp_instance()));
}

bool UDPSocket::IsAvailable() { return Udp() != nullptr; }

// Follows the same check order as the TCP calls; the option's value is handed over as a Var for
// the browser to check.
int32_t UDPSocket::SetOption(PP_UDPSocket_Option name, const Var& value, const CompletionCallback& callback) {
  ppb::UDPSocketInterface* iface = Udp();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->SetOption(pp_resource(), name, value, callback);
}

int32_t UDPSocket::Bind(const NetAddress& addr, const CompletionCallback& callback) {
  ppb::UDPSocketInterface* iface = Udp();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->Bind(pp_resource(), addr.pp_resource(), callback);
}

int32_t UDPSocket::RecvFrom(char* buffer, int32_t num_bytes, const CompletionCallbackWithOutput<NetAddress>& callback) {
  ppb::UDPSocketInterface* iface = Udp();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  // The sender's address goes to callback.output(), as with TCP's Accept.
  return iface->RecvFrom(pp_resource(), buffer, num_bytes, callback.output(), callback);
}

int32_t UDPSocket::SendTo(const char* buffer, int32_t num_bytes, const NetAddress& addr,
                          const CompletionCallback& callback) {
  ppb::UDPSocketInterface* iface = Udp();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->SendTo(pp_resource(), buffer, num_bytes, addr.pp_resource(), callback);
}

void UDPSocket::Close() {
  ppb::UDPSocketInterface* iface = Udp();
  if (iface != nullptr && !is_null()) iface->Close(pp_resource());
}

// True only when both the UDP interface and the vendor extension are found.
bool UDPSocketExtensionVendor::IsAvailable() { return Udp() != nullptr && Vendor() != nullptr; }

int32_t UDPSocketExtensionVendor::JoinMulticast(const PP_MulticastMembership& membership,
                                                const CompletionCallback& callback) {
  // Only the vendor interface is checked here, not the UDP one that IsAvailable also requires.
  ppb::UDPSocketExtensionVendorInterface* iface = Vendor();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->JoinMulticast(pp_resource(), membership, callback);
}

int32_t UDPSocketExtensionVendor::LeaveMulticast(const PP_MulticastMembership& membership,
                                                 const CompletionCallback& callback) {
  ppb::UDPSocketExtensionVendorInterface* iface = Vendor();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return iface->LeaveMulticast(pp_resource(), membership, callback);
}

// ---- HostResolver ----

HostResolver::HostResolver(const InstanceHandle& instance) {
  if (ppb::HostResolverInterface* iface = Resolver()) PassRefFromConstructor(iface->Create(instance.pp_instance()));
}

bool HostResolver::IsAvailable() { return Resolver() != nullptr; }

int32_t HostResolver::Resolve(const char* host, uint16_t port, const PP_HostResolver_Hint& hint,
                              const CompletionCallback& callback) {
  ppb::HostResolverInterface* iface = Resolver();
  if (iface == nullptr) return callback.MayForce(PP_ERROR_NOINTERFACE);
  if (is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  // A third check, after interface and resource: a null host completes with PP_ERROR_BADARGUMENT
  // without reaching the browser.
  if (host == nullptr) return callback.MayForce(PP_ERROR_BADARGUMENT);
  return iface->Resolve(pp_resource(), host, port, hint, callback);
}

uint32_t HostResolver::GetNetAddressCount() const {
  ppb::HostResolverInterface* iface = Resolver();
  // 0 when the interface is missing or the resolver is null, so a loop from 0 to the count calls
  // GetNetAddress no times.
  return iface != nullptr && !is_null() ? iface->GetNetAddressCount(pp_resource()) : 0;
}

NetAddress HostResolver::GetNetAddress(uint32_t index) const {
  ppb::HostResolverInterface* iface = Resolver();
  // A default NetAddress, holding no resource, stands for both failures.
  if (iface == nullptr || is_null()) return NetAddress();
  // PassRef makes the NetAddress take over the reference the browser returned; an index past the
  // count is left to the browser to answer.
  return NetAddress(PassRef(), iface->GetNetAddress(pp_resource(), index));
}

}  // namespace pp
