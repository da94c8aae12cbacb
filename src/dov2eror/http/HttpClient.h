#pragma once

#include <cstdint>
#include <string>

#include "pp/completion_callback.h"
#include "pp/host_resolver.h"
#include "pp/instance_handle.h"
#include "pp/net_address.h"
#include "pp/tcp_socket.h"

class HttpServer;
class HttpRequest;
class UdpClient;

// Serves the one request of an accepted connection: a stream, the status
// document, a 404, or a close.
class HttpClient {
 public:
  HttpClient(pp::TCPSocket& socket, HttpServer* server, pp::InstanceHandle& instance, int preBufferingTime);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Ends whatever the client does: deletes the receiver, closes the connection and
  // deletes the reader. A second call does nothing.
  void disconnect();
  bool isDisconnected() const { return _request == nullptr; }

  // Relays size bytes lent by the receiver for the duration of the call.
  void externalDataEvent(char* data, int size);

 private:
  void readHandler(int32_t result);
  void writeHeadHandler(int32_t result);
  void writeDataHandler(int32_t result);
  void writeHeadStreamHandler(int32_t result);
  void resolveHandler(int32_t result);
  void listenHandler(int32_t result);
  void writeRawDataHandler(int32_t result);
  void playerReadHandler(int32_t result);
  void armPlayerRead();
  void writeNotFound();

  pp::TCPSocket _socket;
  HttpServer* _server;
  UdpClient* _udpClient;
  pp::InstanceHandle _instance;
  pp::CompletionCallbackFactory<HttpClient, pp::ThreadSafeThreadTraits> _factory;
  HttpRequest* _request;
  std::string _response;
  std::string _targetAddress;
  int _targetPort;
  std::string _targetHost;
  int _preBufferingTime;
  pp::HostResolver _resolver;
  pp::NetAddress _address;
  // What a streaming player sends after its request is read into this and
  // dropped; the read that stays pending is how the client learns that the
  // player has gone, whether or not the stream carries data.
  char _playerBuffer[512];
};
