#include "dov2eror/http/HttpServer.h"

#include "dov2eror/Constants.h"
#include "dov2eror/Utils.h"
#include "dov2eror/http/HttpClient.h"
#include "pp/module.h"
#include "pp/net_address.h"

namespace {

const int32_t kBacklog = 20;
// Pause before taking connections again after a failed accept (for instance when
// the process is out of descriptors), so that a lasting error costs no CPU.
const int32_t kAcceptRetryDelayMs = 50;

}  // namespace

HttpServer::HttpServer(pp::Instance* instance)
    : _instance(instance),
      _listener(),
      _factory(this),
      _ready(false),
      _totalReceivedBytes(0),
      _preBufferingTime(-1),
      _sweepPending(false) {}

HttpServer::~HttpServer() {
  _factory.CancelAll();
  _sweepPending = true;  // the clients are freed right here
  for (HttpClient* client : _clients) delete client;
  _clients.clear();
}

bool HttpServer::isAvailable() { return pp::TCPSocket::IsAvailable(); }

void HttpServer::reset() {
  for (HttpClient* client : _clients) {
    if (client != nullptr) client->disconnect();
  }
  // Completions of the previous start belong to the socket released below; none of
  // them may report for, or act on, the next start.
  _factory.CancelAll();
  _sweepPending = false;
  if (!_clients.empty()) clientDisconnected();
  _listener = pp::TCPSocket(_instance);
}

void HttpServer::listen(uint16_t port, int preBufferingTime, pp::CompletionCallback callback) {
  _preBufferingTime = preBufferingTime;
  _listenCallback = callback;
  _listener = pp::TCPSocket(_instance);
  if (_listener.is_null()) {
    runListenCallback(Constants::TCP_SOCKET_UNAVAILABLE);
    return;
  }

  PP_NetAddress_IPv4 ipv4_addr = {};
  ipv4_addr.port = static_cast<uint16_t>(Utils::getNetworkPort(static_cast<int16_t>(port)));
  pp::NetAddress address(_instance, ipv4_addr);
  int32_t rv = _listener.Bind(address, _factory.NewCallback(&HttpServer::bindHandler));
  if (rv != PP_OK_COMPLETIONPENDING) runListenCallback(Constants::TCP_SOCKET_BIND_UNAVAILABLE);
}

void HttpServer::bindHandler(int32_t result) {
  if (result != PP_OK) {
    runListenCallback(Constants::TCP_SOCKET_BIND_FAIL);
    return;
  }
  int32_t rv = _listener.Listen(kBacklog, _factory.NewCallback(&HttpServer::listenHandler));
  if (rv != PP_OK_COMPLETIONPENDING) runListenCallback(Constants::TCP_SOCKET_LISTEN_UNAVAILABLE);
}

void HttpServer::listenHandler(int32_t result) {
  if (result != PP_OK) {
    runListenCallback(Constants::TCP_SOCKET_LISTEN_FAIL);
    return;
  }
  _ready = true;
  armAccept();
  runListenCallback(PP_OK);
}

void HttpServer::runListenCallback(int32_t result) {
  // A callback runs once; a copy keeps it alive while it runs.
  pp::CompletionCallback callback = _listenCallback;
  callback.Run(result);
}

void HttpServer::armAccept() {
  _listener.Accept(_factory.NewCallbackWithOutput(&HttpServer::acceptHandler));
}

void HttpServer::acceptHandler(int32_t result, pp::TCPSocket socket) {
  if (result == PP_OK && _ready) {
    _clients.push_back(new HttpClient(socket, this, _instance, _preBufferingTime));
    armAccept();
    return;
  }
  // A closed listening socket takes no connections; anything else may pass
  // (aborted connections, no descriptors left): try again after a pause.
  if (result == PP_ERROR_ABORTED || result == PP_ERROR_BADRESOURCE || result == PP_ERROR_NOINTERFACE) return;
  pp::Module::Get()->core()->CallOnMainThread(kAcceptRetryDelayMs,
                                              _factory.NewCallback(&HttpServer::acceptRetryHandler));
}

void HttpServer::acceptRetryHandler(int32_t /*result*/) { armAccept(); }

uint64_t HttpServer::getTotalRecevicedBytes() { return _totalReceivedBytes; }

void HttpServer::getAddBytes(uint64_t value) { _totalReceivedBytes += value; }

void HttpServer::clientDisconnected() {
  if (_sweepPending) return;
  _sweepPending = true;
  pp::Module::Get()->core()->CallOnMainThread(0, _factory.NewCallback(&HttpServer::sweepHandler));
}

void HttpServer::sweepHandler(int32_t /*result*/) {
  _sweepPending = false;
  // Runs from the loop, so no method of a client is on the stack: disconnected
  // clients are freed and their entries dropped, keeping the order of the rest.
  for (HttpClient*& client : _clients) {
    if (client != nullptr && client->isDisconnected()) {
      HttpClient* done = client;
      client = nullptr;
      delete done;
    }
  }
  std::vector<HttpClient*>::iterator live = _clients.begin();
  for (HttpClient* client : _clients) {
    if (client != nullptr) *live++ = client;
  }
  _clients.erase(live, _clients.end());
}
