#pragma once

// The module's own result codes, handed to completion handlers.
class Constants {
 public:
  // Starting the HTTP listener.
  static const int TCP_SOCKET_UNAVAILABLE;
  static const int TCP_SOCKET_BIND_UNAVAILABLE;
  static const int TCP_SOCKET_BIND_FAIL;
  static const int TCP_SOCKET_LISTEN_UNAVAILABLE;
  static const int TCP_SOCKET_LISTEN_FAIL;

  // Setting up a UDP receiver.
  static const int UDP_SOCKET_REUSE_UNAVAILABLE;
  static const int UDP_SOCKET_REUSE_FAIL;
  static const int UDP_SOCKET_BROADCAST_UNAVAILABLE;
  static const int UDP_SOCKET_BROADCAST_FAIL;
  static const int UDP_SOCKET_BIND_UNAVAILABLE;
  static const int UDP_SOCKET_BIND_FAIL;
  static const int UDP_SOCKET_TTL_UNAVAILABLE;
  static const int UDP_SOCKET_TTL_FAIL;
  static const int UDP_SOCKET_BUFFER_UNAVAILABLE;
  static const int UDP_SOCKET_BUFFER_FAIL;
  static const int UDP_SOCKET_JOIN_UNAVAILABLE;
  static const int UDP_SOCKET_JOIN_FAIL;
};
