#pragma once

#include "pp/completion_callback.h"
#include "pp/instance_handle.h"
#include "pp/net_address.h"
#include "pp/resource.h"

namespace pp {

// Bind, Listen and Accept need "PPB_TCPSocket;1.1"; Read, Write and Close use 1.1,
// else 1.0. A call whose interface is missing returns PP_OK_COMPLETIONPENDING and
// completes later with PP_ERROR_NOINTERFACE.
class TCPSocket : public Resource {
 public:
  TCPSocket() = default;
  TCPSocket(PassRef, PP_Resource resource) : Resource(PassRef(), resource) {}
  // Null when neither version is offered.
  explicit TCPSocket(const InstanceHandle& instance);

  static bool IsAvailable();

  int32_t Bind(const NetAddress& addr, const CompletionCallback& callback);
  int32_t Listen(int32_t backlog, const CompletionCallback& callback);
  int32_t Accept(const CompletionCallbackWithOutput<TCPSocket>& callback);
  int32_t Read(char* buffer, int32_t bytes_to_read, const CompletionCallback& callback);
  // The bytes are copied during the call.
  int32_t Write(const char* buffer, int32_t bytes_to_write, const CompletionCallback& callback);
  void Close();
};

}  // namespace pp
