#include "dov2eror/http/HttpClient.h"

#include <vector>

#include <json/json.h>

#include "dov2eror/Utils.h"
#include "dov2eror/http/HttpRequest.h"
#include "dov2eror/http/HttpServer.h"
#include "dov2eror/udp/UdpClient.h"

// The classic writer gives the compact document players and pages expect.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const char kAllowOrigin[] = "Access-Control-Allow-Origin: *";
const char kJsonType[] = "Content-Type: application/json";
const int kDefaultStreamPort = 80;

std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void removeLeadingSlashes(std::string& s) {
  std::string::size_type n = 0;
  while (n < s.size() && s[n] == '/') ++n;
  s.erase(0, n);
}

}  // namespace

HttpClient::HttpClient(pp::TCPSocket& socket, HttpServer* server, pp::InstanceHandle& instance, int preBufferingTime)
    : _socket(socket),
      _server(server),
      _udpClient(nullptr),
      _instance(instance),
      _factory(this),
      _request(nullptr),
      _targetPort(-1),
      _preBufferingTime(preBufferingTime),
      _resolver(),
      _address(),
      _playerBuffer() {
  _resolver = pp::HostResolver(_instance);
  _request = new HttpRequest(_socket, _factory.NewCallback(&HttpClient::readHandler));
}

HttpClient::~HttpClient() {
  // The server may be gone already (it frees its clients when it goes), so only the
  // client's own parts are released here.
  _server = nullptr;
  disconnect();
}

void HttpClient::disconnect() {
  const bool wasConnected = (_request != nullptr);
  if (_udpClient != nullptr) {
    delete _udpClient;
    _udpClient = nullptr;
  }
  if (_request != nullptr) {
    _request->getClose();
    delete _request;
    _request = nullptr;
  }
  if (wasConnected && _server != nullptr) _server->clientDisconnected();
}

void HttpClient::readHandler(int32_t /*result*/) {
  std::string path = _request->path;
  std::string type = lowered(_request->request);
  if (type != "get") {
    disconnect();
    return;
  }

  removeLeadingSlashes(path);
  if (path.empty()) {
    // No action named: answered like any other unknown action.
    writeNotFound();
    return;
  }

  std::string action;
  std::string params;
  const std::string::size_type slash = path.find('/');
  if (slash == std::string::npos) {
    action = trimmed(path);
    params = action;
  } else {
    action = trimmed(path.substr(0, slash));
    params = trimmed(path.substr(slash + 1));
  }
  action = lowered(action);

  if (action == "udp") {
    removeLeadingSlashes(params);
    const std::string address = params.substr(0, params.find('/'));
    if (address.empty()) {
      writeNotFound();
      return;
    }
    _preBufferingTime = Utils::parseInt(Utils::getUrlArgument(path, "prebuffering").c_str());
    _targetAddress = address;
    _request->getWriteHead(200, std::vector<std::string>(), -1,
                           _factory.NewCallback(&HttpClient::writeHeadStreamHandler));
    return;
  }

  if (action == "status") {
    Json::Value document(Json::objectValue);
    document["success"] = "true";
    document["name"] = "Zentavo Local UDP proxy";
    document["version"] = "1.000";
    document["bytesTotal"] = Json::Value(static_cast<Json::UInt64>(_server->getTotalRecevicedBytes()));
    document["starts"] = -1;
    document["errors"] = -1;
    Json::FastWriter writer;
    _response = writer.write(document);
    std::vector<std::string> lines;
    lines.push_back(kAllowOrigin);
    lines.push_back(kJsonType);
    _request->getWriteHead(200, lines, static_cast<int>(_response.size()),
                           _factory.NewCallback(&HttpClient::writeHeadHandler));
    return;
  }

  writeNotFound();
}

void HttpClient::writeNotFound() {
  _request->getWriteHead(404, std::vector<std::string>(1, kAllowOrigin), -1,
                         _factory.NewCallback(&HttpClient::writeHeadHandler));
}

void HttpClient::writeHeadHandler(int32_t result) {
  if (result >= 0 && !_response.empty() && _request != nullptr) {
    _request->getWriteData(std::string(_response.c_str()), _factory.NewCallback(&HttpClient::writeDataHandler));
    return;
  }
  disconnect();
}

void HttpClient::writeDataHandler(int32_t /*result*/) { disconnect(); }

void HttpClient::writeHeadStreamHandler(int32_t /*result*/) {
  if (_request == nullptr) return;
  // From the head on, the player's connection is watched: its end (or an error)
  // ends the stream even when no datagram ever comes, so no write would fail.
  armPlayerRead();
  if (_resolver.is_null()) return;
  // The query is no part of the host or the port: without it a URL such as
  // /udp/239.1.1.1?prebuffering=500 (no port) would name the host
  // "239.1.1.1?prebuffering=500", and a colon in the query would be taken as
  // the port's separator.
  const std::string address = _targetAddress.substr(0, _targetAddress.find('?'));
  Utils::getParseHost(address, kDefaultStreamPort, _targetPort, _targetHost);
  PP_HostResolver_Hint hint;
  hint.family = PP_NETADDRESS_FAMILY_UNSPECIFIED;
  hint.flags = 0;
  const int32_t rv = _resolver.Resolve(_targetHost.c_str(), static_cast<uint16_t>(_targetPort), hint,
                                       _factory.NewCallback(&HttpClient::resolveHandler));
  if (rv != PP_OK_COMPLETIONPENDING) disconnect();
}

void HttpClient::resolveHandler(int32_t result) {
  // A client disconnected meanwhile (a restart) has no player to feed: no receiver.
  if (_request == nullptr) return;
  if (result == PP_OK && _server != nullptr) {
    _address = _resolver.GetNetAddress(0);
    _udpClient = new UdpClient(_instance, _address, this);
    _udpClient->listen(_preBufferingTime, _factory.NewCallback(&HttpClient::listenHandler));
    return;
  }
  disconnect();
}

void HttpClient::listenHandler(int32_t /*result*/) {}

void HttpClient::externalDataEvent(char* data, int size) {
  if (size > 0 && _request != nullptr && _server != nullptr) {
    _server->getAddBytes(static_cast<uint64_t>(size));
    _request->getWriteBuffer(data, size, _factory.NewCallback(&HttpClient::writeRawDataHandler));
  }
}

void HttpClient::writeRawDataHandler(int32_t result) {
  if (result <= 0) disconnect();
}

void HttpClient::armPlayerRead() {
  _socket.Read(_playerBuffer, static_cast<int32_t>(sizeof _playerBuffer),
               _factory.NewCallback(&HttpClient::playerReadHandler));
}

void HttpClient::playerReadHandler(int32_t result) {
  // Disconnected meanwhile: closing the connection aborted this read.
  if (_request == nullptr) return;
  if (result > 0) {
    // Bytes after the request (a player's chatter, a pipelined request) mean
    // nothing to a stream: dropped, and the watch goes on.
    armPlayerRead();
    return;
  }
  // The player's end of stream (it closed, or half-closed: it will send nothing
  // more, and HTTP players do not half-close) or a failed connection: the
  // player has left, exactly as when a write to it fails.
  disconnect();
}
