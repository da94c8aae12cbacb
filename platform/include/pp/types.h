// Basic handles, result codes and plain records of the plug-in platform.
#pragma once

#include <cstdint>

// Handles are plain 32-bit ids the browser hands out; for a resource, 0 means none, which is what
// Resource::is_null tests.
typedef int32_t PP_Instance;
typedef int32_t PP_Resource;
typedef int32_t PP_Module;
typedef double PP_Time;
typedef double PP_TimeTicks;

// Zero is success, PP_OK_COMPLETIONPENDING means the callback will run later with the final
// result, and every other listed code is a negative error; the network errors start at -100.
enum {
  PP_OK = 0,
  PP_OK_COMPLETIONPENDING = -1,
  PP_ERROR_FAILED = -2,
  PP_ERROR_ABORTED = -3,
  PP_ERROR_BADARGUMENT = -4,
  PP_ERROR_BADRESOURCE = -5,
  PP_ERROR_NOINTERFACE = -6,
  PP_ERROR_NOACCESS = -7,
  PP_ERROR_NOMEMORY = -8,
  PP_ERROR_NOSPACE = -9,
  PP_ERROR_NOQUOTA = -10,
  PP_ERROR_INPROGRESS = -11,
  PP_ERROR_NOTSUPPORTED = -12,
  PP_ERROR_WOULDBLOCK = -13,
  PP_ERROR_CONNECTION_CLOSED = -100,
  PP_ERROR_CONNECTION_RESET = -101,
  PP_ERROR_CONNECTION_REFUSED = -102,
  PP_ERROR_CONNECTION_ABORTED = -103,
  PP_ERROR_CONNECTION_FAILED = -104,
  PP_ERROR_CONNECTION_TIMEDOUT = -105,
  PP_ERROR_ADDRESS_INVALID = -106,
  PP_ERROR_ADDRESS_UNREACHABLE = -107,
  PP_ERROR_ADDRESS_IN_USE = -108,
  PP_ERROR_MESSAGE_TOO_BIG = -109,
  PP_ERROR_NAME_NOT_RESOLVED = -110
};

// The boolean of the entry-point tables such as DidCreate and HandleInputEvent; convert by
// comparing with PP_TRUE rather than treating it as a C++ bool.
typedef enum { PP_FALSE = 0, PP_TRUE = 1 } PP_Bool;

// Port and address bytes both in network byte order.
struct PP_NetAddress_IPv4 {
  uint16_t port;
  uint8_t addr[4];
};

struct PP_NetAddress_IPv6 {
  uint16_t port;
  uint8_t addr[16];
};

// Value 0, UNSPECIFIED, is also what a zero-initialized hint or family field reads as.
typedef enum {
  PP_NETADDRESS_FAMILY_UNSPECIFIED = 0,
  PP_NETADDRESS_FAMILY_IPV4 = 1,
  PP_NETADDRESS_FAMILY_IPV6 = 2
} PP_NetAddress_Family;

// Flags are single bits ORed into PP_HostResolver_Hint::flags, so several can be combined in one
// int32_t.
typedef enum { PP_HOSTRESOLVER_FLAG_CANONNAME = 1 << 0 } PP_HostResolver_Flag;

struct PP_HostResolver_Hint {
  PP_NetAddress_Family family;
  int32_t flags;
};

// Values 0 to 3 are the standard options, and 101 is the vendor one; the option's value goes to
// UDPSocket::SetOption as a Var.
typedef enum {
  PP_UDPSOCKET_OPTION_ADDRESS_REUSE = 0,
  PP_UDPSOCKET_OPTION_BROADCAST = 1,
  PP_UDPSOCKET_OPTION_SEND_BUFFER_SIZE = 2,
  PP_UDPSOCKET_OPTION_RECV_BUFFER_SIZE = 3,
  // Vendor extension: multicast time-to-live, an int from 0 to 255.
  PP_UDPSOCKET_EXT_OPTION_MULTICAST_TTL = 101
} PP_UDPSocket_Option;

// Resources of net addresses; 0 stands for "none".
struct PP_MulticastMembership {
  PP_Resource multicast_addr;
  PP_Resource interface_addr;
  PP_Resource source_addr;
};

// Interface names the browser side offers.
#define PPB_CORE_INTERFACE "PPB_Core;1.0"
// Instance::PostMessage tries 1.2 first and falls back to 1.0.
#define PPB_MESSAGING_INTERFACE_1_0 "PPB_Messaging;1.0"
#define PPB_MESSAGING_INTERFACE_1_2 "PPB_Messaging;1.2"
// Bind, Listen and Accept need 1.1; Read, Write and Close fall back to 1.0.
#define PPB_TCPSOCKET_INTERFACE_1_0 "PPB_TCPSocket;1.0"
#define PPB_TCPSOCKET_INTERFACE_1_1 "PPB_TCPSocket;1.1"
#define PPB_UDPSOCKET_INTERFACE_1_0 "PPB_UDPSocket;1.0"
#define PPB_UDPSOCKET_EXTENSION_VENDOR_INTERFACE_0_1 "PPB_UDPSocketExtension_Vendor;0.1"
#define PPB_HOSTRESOLVER_INTERFACE_1_0 "PPB_HostResolver;1.0"
#define PPB_NETADDRESS_INTERFACE_1_0 "PPB_NetAddress;1.0"

// Interface names the module side offers.
#define PPP_INSTANCE_INTERFACE_1_1 "PPP_Instance;1.1"
#define PPP_MESSAGING_INTERFACE_1_0 "PPP_Messaging;1.0"
#define PPP_INPUT_EVENT_INTERFACE_0_1 "PPP_InputEvent;0.1"
