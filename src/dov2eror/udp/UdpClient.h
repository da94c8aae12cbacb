#pragma once

#include <cstdint>

#include "pp/completion_callback.h"
#include "pp/instance_handle.h"
#include "pp/net_address.h"
#include "pp/udp_socket.h"

class HttpClient;

// The receiver of one stream: sets a UDP socket up, joins the group and hands
// datagrams, one by one or in pre-buffered batches, to its client.
class UdpClient {
 public:
  UdpClient(pp::InstanceHandle& instance, pp::NetAddress& address, HttpClient* client);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  // Starts the set-up; handler runs only with a failure code, at most once.
  void listen(int preBufferingTime, pp::CompletionCallback handler);

 private:
  void reuseHandler(int32_t result);
  void broadcastHandler(int32_t result);
  void bindHandler(int32_t result);
  void bufferHandler(int32_t result);
  void ttlHandler(int32_t result);
  void joinHandler(int32_t result);
  void receiveHandler(int32_t result, pp::NetAddress source);
  void armReceive();
  void fail(int32_t code);
  int64_t batchSize() const;

  // One measured datagram: its bytes and the time since the datagram before
  // it (since the join for the first one). A slot never written holds 0 and 0.
  struct Instant {
    int bytes;
    double seconds;
  };

  PP_TimeTicks _lastTick;
  Instant* _instantValues;
  int _instantNumber;
  int _instantIndex;
  pp::InstanceHandle _instance;
  pp::NetAddress _address;
  HttpClient* _client;
  pp::UDPSocketExtensionVendor _socket;
  pp::CompletionCallbackFactory<UdpClient, pp::ThreadSafeThreadTraits> _factory;
  pp::CompletionCallback _readHandler;
  int _bufferPosition;
  char _buffer[1024000];
  int _preBufferingTime;
};
