#include "dov2eror/http/HttpRequest.h"

#include "dov2eror/Utils.h"

namespace {

const int32_t kReadSize = 10;

}  // namespace

HttpRequest::HttpRequest(pp::TCPSocket& socket, pp::CompletionCallback handler)
    : _factory(this),
      _socket(socket),
      _buffer(),
      _refIndex(0),
      _headersReady(false),
      _disconnect(false),
      _readDoneCallback(handler) {
  armRead();
}

HttpRequest::~HttpRequest() { getClose(); }

void HttpRequest::armRead() { _socket.Read(_buffer, kReadSize, _factory.NewCallback(&HttpRequest::readHandler)); }

void HttpRequest::readHandler(int32_t result) {
  if (result > 0) {
    if (!_headersReady) {
      scanBytes(_buffer, result);
      // The blank line ends the head: answer now rather than wait for a read that
      // may never come (a head whose length is a multiple of the read size).
      if (_headersReady) {
        getReadComplete();
        return;
      }
    }
    if (result >= kReadSize) {
      armRead();
      return;
    }
    finishHead();
    getReadComplete();
    return;
  }
  finishHead();
  if (result < 0) {
    _disconnect = true;
    _socket.Close();
  }
  getReadComplete();
}

void HttpRequest::scanBytes(const char* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    const char expected = (_refIndex % 2 == 0) ? '\r' : '\n';
    if (c == expected)
      ++_refIndex;
    else
      _refIndex = 0;

    if (_refIndex == 2) {
      // CR LF ends the line; the CR was kept in the line until now.
      _currentHeader.pop_back();
      headers.push_back(_currentHeader);
      _currentHeader.clear();
    } else if (_refIndex == 4) {
      // CR LF right after a line break: the blank line ends the head.
      _currentHeader.clear();
      _headersReady = true;
      getParseHeaders();
      return;
    } else {
      _currentHeader.push_back(c);
    }
  }
}

void HttpRequest::finishHead() {
  if (_headersReady) return;
  // A CR at the very end was held back as a possible line break; it is no part of the line.
  if (_refIndex % 2 == 1 && !_currentHeader.empty()) _currentHeader.pop_back();
  if (!_currentHeader.empty()) {
    headers.push_back(_currentHeader);
    _currentHeader.clear();
  }
  // Lines received before reading ended count even without the blank line.
  if (headers.empty()) return;
  _headersReady = true;
  getParseHeaders();
}

void HttpRequest::getParseHeaders() {
  if (headers.empty()) return;
  const std::string head = trimmed(headers[0]);
  const std::string::size_type start = head.find(' ');
  const std::string::size_type end = head.rfind(' ');
  if (start == std::string::npos || start >= end) return;
  request = trimmed(head.substr(0, start));
  path = trimmed(head.substr(start + 1, end - start - 1));
}

void HttpRequest::getReadComplete() {
  pp::CompletionCallback callback = _readDoneCallback;
  callback.Run(_disconnect ? -1 : 0);
}

void HttpRequest::getClose() {
  if (_disconnect) return;
  _disconnect = true;
  _socket.Close();
}

void HttpRequest::getWriteHead(int code, std::vector<std::string> headers_, int contentLength,
                               pp::CompletionCallback handler) {
  if (code <= 0 || code >= 600) code = 200;
  std::string text = "HTTP/1.1 " + std::to_string(code) + " OK\r\n";
  for (const std::string& line : headers_) {
    text += line;
    text += "\r\n";
  }
  if (contentLength > 0) {
    text += "Content-Length: " + std::to_string(contentLength) + "\r\n";
    text += "Connection: Closed\r\n";
  }
  text += "\r\n";
  _writeHeadCallback.push_back(handler);
  _socket.Write(text.data(), static_cast<int32_t>(text.size()), _factory.NewCallback(&HttpRequest::writeHeadHandler));
}

void HttpRequest::getWriteData(std::string data, pp::CompletionCallback handler) {
  _writeDataCallback.push_back(handler);
  _socket.Write(data.data(), static_cast<int32_t>(data.size()), _factory.NewCallback(&HttpRequest::writeDataHandler));
}

void HttpRequest::getWriteBuffer(const char* buffer, int size, pp::CompletionCallback handler) {
  _writeBufferCallback.push_back(handler);
  _socket.Write(buffer, size, _factory.NewCallback(&HttpRequest::writeBufferHandler));
}

void HttpRequest::runOldest(std::deque<pp::CompletionCallback>& handlers, int32_t result) {
  if (handlers.empty()) return;
  pp::CompletionCallback callback = handlers.front();
  handlers.pop_front();
  // The handler may delete this request: nothing of it is touched afterwards.
  callback.Run(result);
}

void HttpRequest::writeHeadHandler(int32_t result) { runOldest(_writeHeadCallback, result); }

void HttpRequest::writeDataHandler(int32_t result) { runOldest(_writeDataCallback, result); }

void HttpRequest::writeBufferHandler(int32_t result) { runOldest(_writeBufferCallback, result); }
