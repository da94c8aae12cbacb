#include "dov2eror/ProxyController.h"

#include <climits>
#include <cmath>
#include <string>

#include "dov2eror/JsonText.h"

// The classic writer gives the compact output the page expects.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Reads a member as an int the way the page means it: integers within range,
// numbers with a fraction cut toward zero, booleans as 0 and 1, null as 0, an
// absent member as fallback. Any other value cannot be read.
bool readInt(const Json::Value& object, const char* key, int fallback, int& out) {
  if (!object.isMember(key)) {
    out = fallback;
    return true;
  }
  const Json::Value& v = object[key];
  switch (v.type()) {
    case Json::nullValue:
      out = 0;
      return true;
    case Json::booleanValue:
      out = v.asBool() ? 1 : 0;
      return true;
    case Json::intValue:
      if (v.asLargestInt() < INT_MIN || v.asLargestInt() > INT_MAX) return false;
      out = static_cast<int>(v.asLargestInt());
      return true;
    case Json::uintValue:
      if (v.asLargestUInt() > static_cast<Json::LargestUInt>(INT_MAX)) return false;
      out = static_cast<int>(v.asLargestUInt());
      return true;
    case Json::realValue: {
      double d = std::trunc(v.asDouble());
      if (!(d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX))) return false;
      out = static_cast<int>(d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool ProxyController::Init(uint32_t /*argc*/, const char* /*argn*/[], const char* /*argv*/[]) { return true; }

void ProxyController::HandleMessage(const pp::Var& message) {
  if (!message.is_string()) return;
  const std::string text = message.AsString();

  // Text that is not JSON, however hostile, is ignored like any other.
  Json::Value root;
  if (!parseJsonText(text, root)) return;
  if (!root.isObject()) return;

  // Only a string "action" can name "getLoad"; null and absent read as empty.
  const Json::Value& actionValue = root["action"];
  if (!actionValue.isString()) return;
  if (actionValue.asString() != "getLoad") return;

  int requestId = -1;
  if (!readInt(root, "id", -1, requestId)) return;

  Json::Value params(Json::objectValue);
  if (root.isMember("params")) {
    const Json::Value& p = root["params"];
    if (p.isObject())
      params = p;
    else if (!p.isNull())
      return;
  }

  int preBufferingTime = -1;
  int port = -1;
  if (!readInt(params, "preBufferingTime", -1, preBufferingTime)) return;
  if (!readInt(params, "port", -1, port)) return;
  _port = port;

  if (HttpServer::isAvailable()) getListen(_port, preBufferingTime);

  Json::Value data(Json::objectValue);
  data["type"] = "loaded";
  data["port"] = _port;
  getSend(requestId, true, data);
}

void ProxyController::getListen(int port, int preBufferingTime) {
  _httpServer.reset();
  _httpServer.listen(static_cast<uint16_t>(port), preBufferingTime, _factory.NewCallback(&ProxyController::listenHandler));
}

void ProxyController::getSend(int id, bool success, Json::Value data) {
  Json::Value response(Json::objectValue);
  response["id"] = id;
  response["success"] = success;
  response["data"] = data;
  Json::FastWriter writer;
  std::string json_output = writer.write(response);
  PostMessage(pp::Var(json_output));
}

void ProxyController::listenHandler(int32_t result) {
  Json::Value data(Json::objectValue);
  data["type"] = "listen";
  data["result"] = result;
  data["message"] = result < 0 ? "Error" : "Listening...";
  getSend(-1, true, data);
}
