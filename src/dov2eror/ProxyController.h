#pragma once

#include <cstdint>

#include <json/json.h>

#include "dov2eror/http/HttpServer.h"
#include "pp/completion_callback.h"
#include "pp/instance.h"
#include "pp/var.h"

// One instance of the module in a page: owns the HTTP listener and talks to the
// page's script through JSON control messages.
class ProxyController : public pp::Instance {
 public:
  explicit ProxyController(PP_Instance instance)
      : pp::Instance(instance), _port(-1), _httpServer(this), _factory(this) {}
  virtual ~ProxyController() {}

  virtual bool Init(uint32_t argc, const char* argn[], const char* argv[]);
  virtual void HandleMessage(const pp::Var& message);

 private:
  void getSend(int id, bool success, Json::Value data);
  void getListen(int port, int preBufferingTime);
  void listenHandler(int32_t result);

  int _port;
  HttpServer _httpServer;
  pp::CompletionCallbackFactory<ProxyController, pp::ThreadSafeThreadTraits> _factory;
};
