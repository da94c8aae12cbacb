#pragma once

#include <cstdint>
#include <vector>

#include "pp/completion_callback.h"
#include "pp/instance.h"
#include "pp/instance_handle.h"
#include "pp/tcp_socket.h"

class HttpClient;

// The instance's HTTP listener: one listening socket, the clients it accepted and
// the count of bytes handed to players.
class HttpServer {
 public:
  explicit HttpServer(pp::Instance* instance);
  // Frees every client that is left; none of them reaches the server afterwards.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  static bool isAvailable();

  // Disconnects every client and releases the listening socket.
  void reset();
  // Starts listening on 0.0.0.0:port (backlog 20); callback gets 0 or the failed step's code.
  void listen(uint16_t port, int preBufferingTime, pp::CompletionCallback callback);

  uint64_t getTotalRecevicedBytes();
  void getAddBytes(uint64_t value);

  // A client tells its server that it has disconnected; it is freed from the loop soon after.
  void clientDisconnected();

 private:
  void bindHandler(int32_t result);
  void listenHandler(int32_t result);
  void acceptHandler(int32_t result, pp::TCPSocket socket);
  void acceptRetryHandler(int32_t result);
  void sweepHandler(int32_t result);
  void armAccept();
  void runListenCallback(int32_t result);

  pp::InstanceHandle _instance;
  std::vector<HttpClient*> _clients;
  pp::TCPSocket _listener;
  pp::CompletionCallbackFactory<HttpServer, pp::ThreadSafeThreadTraits> _factory;
  pp::CompletionCallback _listenCallback;
  bool _ready;
  uint64_t _totalReceivedBytes;
  int _preBufferingTime;
  bool _sweepPending;
};
