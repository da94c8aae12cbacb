// Fuzzes the control channel: an instance made through the browser seam gets
// arbitrary messages (ProxyController::HandleMessage), with the scripted TCP
// socket in place of the real one, so no socket is ever opened.
//
// Input: [flags] [kind] [text...]
//   flags bit 0:   the TCP socket interface is withdrawn
//   flags bits 1-3: the listener's start fails at one of its steps (0 none,
//                   1 null socket, 2 bind does not start, 3 bind fails, 4 listen
//                   does not start, 5 listen fails)
//   kind % 8:      7 sends the text as it stands, 0-5 sends a value of another
//                  type first (undefined, null, bool, int, double, empty string)
//   kind >> 3:     r; when r > 0 the last byte of every message is repeated
//                  r * 128 times more, so that a short input can nest deeper
//                  than the JSON reader allows (the reader's code gives the
//                  fuzzer no sign of how deep it got)
//   text:          up to 8 messages, separated by the byte 0xFF
//
// Checked: nothing crashes or leaks; every message posted is a compact JSON
// object with "data", "id" and "success" true, the loaded reply or a listen
// report; no more listen reports than starts; destroying the instance leaves no
// resource behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "fakes.h"
#include "fuzz_env.h"
#include "pp/var.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using fuzzenv::browser;

fakes::FakeTcp& tcp() {
  static fakes::FakeTcp* fake = [] {
    fuzzenv::startModule();
    return new fakes::FakeTcp();
  }();
  return *fake;
}

void script(fakes::FakeTcp& t, int failure) {
  t.nullSockets = failure == 1;
  t.bindReturn = failure == 2 ? PP_ERROR_FAILED : PP_OK_COMPLETIONPENDING;
  t.bindResult = failure == 3 ? PP_ERROR_ADDRESS_IN_USE : PP_OK;
  t.listenReturn = failure == 4 ? PP_ERROR_FAILED : PP_OK_COMPLETIONPENDING;
  t.listenResult = failure == 5 ? PP_ERROR_FAILED : PP_OK;
  t.bindAddresses.clear();
  t.backlogs.clear();
  t.listeners.clear();
}

pp::Var otherValue(int kind) {
  switch (kind) {
    case 0:
      return pp::Var();
    case 1:
      return pp::Var(pp::Var::Null());
    case 2:
      return pp::Var(true);
    case 3:
      return pp::Var(static_cast<int32_t>(8080));
    case 4:
      return pp::Var(8080.5);
    default:
      return pp::Var(std::string());
  }
}

// Checks one message the instance posted; returns its "type".
std::string checkPosted(const pp::Var& message) {
  FUZZ_CHECK(message.is_string());
  const std::string text = message.AsString();
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  FUZZ_CHECK(text.find('\n') == text.size() - 1);
  Json::Value root;
  Json::Reader reader;
  FUZZ_CHECK(reader.parse(text, root, false));
  FUZZ_CHECK(root.isObject());
  FUZZ_CHECK(root.size() == 3);
  FUZZ_CHECK(root["success"].isBool() && root["success"].asBool());
  FUZZ_CHECK(root["id"].isInt());
  const Json::Value& data = root["data"];
  FUZZ_CHECK(data.isObject());
  const std::string type = data["type"].asString();
  if (type == "loaded") {
    FUZZ_CHECK(data.size() == 2 && data["port"].isInt());
  } else {
    FUZZ_CHECK(type == "listen");
    FUZZ_CHECK(root["id"].asInt() == -1);
    const int result = data["result"].asInt();
    FUZZ_CHECK(result == 0 || (result <= -100 && result >= -104));
    FUZZ_CHECK(data["message"].asString() == (result < 0 ? "Error" : "Listening..."));
  }
  return type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fakes::FakeTcp& fake = tcp();
  const bool noTcp = (data[0] & 1) != 0;
  script(fake, (data[0] >> 1) & 7);
  if (noTcp) {
    browser().WithdrawInterface(PPB_TCPSOCKET_INTERFACE_1_1);
    browser().WithdrawInterface(PPB_TCPSOCKET_INTERFACE_1_0);
  } else {
    browser().SetInterface(PPB_TCPSOCKET_INTERFACE_1_1, &fake);
    browser().SetInterface(PPB_TCPSOCKET_INTERFACE_1_0, &fake);
  }
  const int kind = data[1] % 8;
  const size_t repeat = static_cast<size_t>(data[1] >> 3) * 128;

  std::vector<std::string> messages;
  std::string current;
  for (size_t i = 2; i < size && messages.size() < 8; ++i) {
    if (data[i] == 0xFF) {
      messages.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (messages.size() < 8) messages.push_back(current);
  for (std::string& text : messages)
    if (!text.empty()) text.append(repeat, text.back());

  const size_t baseline = browser().LiveResourceCount();
  const PP_Instance instance = browser().CreateInstance();
  FUZZ_CHECK(instance != 0);
  FUZZ_CHECK(browser().TakeMessages(instance).empty());

  if (kind < 6) browser().SendMessage(instance, otherValue(kind));
  int loaded = 0;
  int reports = 0;
  for (const std::string& text : messages) {
    browser().SendMessage(instance, pp::Var(text));
    fuzzenv::settle();
    for (const pp::Var& posted : browser().TakeMessages(instance)) {
      const std::string type = checkPosted(posted);
      if (type == "loaded")
        ++loaded;
      else
        ++reports;
    }
  }
  // One report at most per start; none without the TCP socket interface.
  FUZZ_CHECK(reports <= loaded);
  if (noTcp) FUZZ_CHECK(reports == 0);

  browser().DestroyInstance(instance);
  fuzzenv::settle();
  FUZZ_CHECK(browser().TakeMessages(instance).empty());
  FUZZ_CHECK(browser().LiveResourceCount() == baseline);
  return 0;
}
