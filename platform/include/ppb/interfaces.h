// The browser-side interfaces, looked up by name ("PPB_TCPSocket;1.1", ...).
//
// Every start call that takes a callback either returns PP_OK_COMPLETIONPENDING
// and later runs the callback exactly once on the main thread (never inside the
// call), or returns something else and never runs it. Buffers handed to Read and
// RecvFrom are written only when the callback is still live at completion time.
// Write and SendTo copy their bytes during the call.
#pragma once

#include <cstdint>
#include <string>

#include "pp/completion_callback.h"
#include "pp/types.h"
#include "pp/var.h"

namespace ppb {

struct CoreInterface {
  virtual ~CoreInterface() = default;
  virtual void AddRefResource(PP_Resource resource) = 0;
  virtual void ReleaseResource(PP_Resource resource) = 0;
  virtual PP_Time GetTime() = 0;
  virtual PP_TimeTicks GetTimeTicks() = 0;
  virtual void CallOnMainThread(int32_t delay_ms, const pp::CompletionCallback& callback, int32_t result) = 0;
  virtual bool IsMainThread() = 0;
};

struct MessagingInterface {
  virtual ~MessagingInterface() = default;
  virtual void PostMessage(PP_Instance instance, const pp::Var& message) = 0;
};

struct TCPSocketInterface {
  virtual ~TCPSocketInterface() = default;
  virtual PP_Resource Create(PP_Instance instance) = 0;
  virtual int32_t Bind(PP_Resource socket, PP_Resource addr, const pp::CompletionCallback& cb) = 0;
  virtual int32_t Listen(PP_Resource socket, int32_t backlog, const pp::CompletionCallback& cb) = 0;
  // On PP_OK, *accepted holds a new reference to the accepted connection.
  virtual int32_t Accept(PP_Resource socket, PP_Resource* accepted, const pp::CompletionCallback& cb) = 0;
  virtual int32_t Read(PP_Resource socket, char* buffer, int32_t bytes_to_read, const pp::CompletionCallback& cb) = 0;
  virtual int32_t Write(PP_Resource socket, const char* buffer, int32_t bytes_to_write,
                        const pp::CompletionCallback& cb) = 0;
  virtual void Close(PP_Resource socket) = 0;
};

struct UDPSocketInterface {
  virtual ~UDPSocketInterface() = default;
  virtual PP_Resource Create(PP_Instance instance) = 0;
  virtual int32_t SetOption(PP_Resource socket, PP_UDPSocket_Option name, const pp::Var& value,
                            const pp::CompletionCallback& cb) = 0;
  virtual int32_t Bind(PP_Resource socket, PP_Resource addr, const pp::CompletionCallback& cb) = 0;
  // On completion with 0 or more bytes, *addr holds a new reference to the sender's address.
  virtual int32_t RecvFrom(PP_Resource socket, char* buffer, int32_t num_bytes, PP_Resource* addr,
                           const pp::CompletionCallback& cb) = 0;
  virtual int32_t SendTo(PP_Resource socket, const char* buffer, int32_t num_bytes, PP_Resource addr,
                         const pp::CompletionCallback& cb) = 0;
  virtual void Close(PP_Resource socket) = 0;
};

struct UDPSocketExtensionVendorInterface {
  virtual ~UDPSocketExtensionVendorInterface() = default;
  virtual int32_t JoinMulticast(PP_Resource socket, const PP_MulticastMembership& membership,
                                const pp::CompletionCallback& cb) = 0;
  virtual int32_t LeaveMulticast(PP_Resource socket, const PP_MulticastMembership& membership,
                                 const pp::CompletionCallback& cb) = 0;
};

struct HostResolverInterface {
  virtual ~HostResolverInterface() = default;
  virtual PP_Resource Create(PP_Instance instance) = 0;
  virtual int32_t Resolve(PP_Resource resolver, const char* host, uint16_t port, const PP_HostResolver_Hint& hint,
                          const pp::CompletionCallback& cb) = 0;
  virtual uint32_t GetNetAddressCount(PP_Resource resolver) = 0;
  // A new reference, or 0 when there is no such address.
  virtual PP_Resource GetNetAddress(PP_Resource resolver, uint32_t index) = 0;
};

struct NetAddressInterface {
  virtual ~NetAddressInterface() = default;
  virtual PP_Resource CreateFromIPv4Address(PP_Instance instance, const PP_NetAddress_IPv4& ipv4) = 0;
  virtual PP_Resource CreateFromIPv6Address(PP_Instance instance, const PP_NetAddress_IPv6& ipv6) = 0;
  virtual PP_NetAddress_Family GetFamily(PP_Resource addr) = 0;
  virtual std::string DescribeAsString(PP_Resource addr, bool include_port) = 0;
  virtual bool DescribeAsIPv4Address(PP_Resource addr, PP_NetAddress_IPv4* ipv4) = 0;
  virtual bool DescribeAsIPv6Address(PP_Resource addr, PP_NetAddress_IPv6* ipv6) = 0;
};

}  // namespace ppb
