#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "pp/completion_callback.h"
#include "pp/tcp_socket.h"

// Reads the request head of one connection and writes the response on it.
class HttpRequest {
 public:
  // Starts reading at once; handler runs once when reading ends (0, or -1 after a read error).
  HttpRequest(pp::TCPSocket& socket, pp::CompletionCallback handler);
  virtual ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  void getClose();

  void getWriteHead(int code, std::vector<std::string> headers, int contentLength, pp::CompletionCallback handler);
  void getWriteData(std::string data, pp::CompletionCallback handler);
  void getWriteBuffer(const char* buffer, int size, pp::CompletionCallback handler);

  std::vector<std::string> headers;
  std::string request;
  std::string path;

 private:
  void readHandler(int32_t result);
  void scanBytes(const char* bytes, int32_t count);
  void finishHead();
  void getParseHeaders();
  void getReadComplete();
  void armRead();

  void writeHeadHandler(int32_t result);
  void writeDataHandler(int32_t result);
  void writeBufferHandler(int32_t result);
  static void runOldest(std::deque<pp::CompletionCallback>& handlers, int32_t result);

  pp::CompletionCallbackFactory<HttpRequest, pp::ThreadSafeThreadTraits> _factory;
  pp::TCPSocket& _socket;
  char _buffer[10];
  std::string _currentHeader;
  int _refIndex;
  bool _headersReady;
  bool _disconnect;
  pp::CompletionCallback _readDoneCallback;
  // The handlers of the writes of each kind still pending, oldest first. Writes may
  // overlap (stream blocks are written without waiting); the socket completes them
  // in the order started, so each completion goes to the oldest handler of its kind.
  std::deque<pp::CompletionCallback> _writeHeadCallback;
  std::deque<pp::CompletionCallback> _writeDataCallback;
  std::deque<pp::CompletionCallback> _writeBufferCallback;
};
