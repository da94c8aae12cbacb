// A fresh browser with the module started, for each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "pp/module.h"
#include "pp/var.h"
#include "ppb/browser.h"

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser().ResetForTesting();
    ASSERT_EQ(PP_OK, browser().StartModule());
  }
  void TearDown() override { browser().ResetForTesting(); }

  static ppb::Browser& browser() { return ppb::Browser::Get(); }

 public:
  // Runs everything that is ready, until nothing is left to run.
  static void Settle() {
    for (int i = 0; i < 1000 && browser().Poll() > 0; ++i) {
    }
  }

 protected:
  PP_Instance NewInstance() {
    PP_Instance i = browser().CreateInstance();
    EXPECT_NE(0, i);
    return i;
  }

  static pp::Instance* InstanceObject(PP_Instance i) { return pp::Module::Get()->InstanceForPPInstance(i); }

  void Send(PP_Instance i, const std::string& text) { browser().SendMessage(i, pp::Var(text)); }

  std::vector<std::string> Posted(PP_Instance i) {
    std::vector<std::string> out;
    for (const pp::Var& v : browser().TakeMessages(i)) out.push_back(v.AsString());
    return out;
  }

  // Puts the scripted TCP socket in place of both versions.
  void UseFakeTcp() {
    browser().SetInterface(PPB_TCPSOCKET_INTERFACE_1_1, &tcp);
    browser().SetInterface(PPB_TCPSOCKET_INTERFACE_1_0, &tcp);
  }
  void UseFakeUdp() {
    browser().SetInterface(PPB_UDPSOCKET_INTERFACE_1_0, static_cast<ppb::UDPSocketInterface*>(&udp));
    browser().SetInterface(PPB_UDPSOCKET_EXTENSION_VENDOR_INTERFACE_0_1,
                           static_cast<ppb::UDPSocketExtensionVendorInterface*>(&udp));
  }
  void UseFakeResolver() { browser().SetInterface(PPB_HOSTRESOLVER_INTERFACE_1_0, &resolver); }

  fakes::FakeTcp tcp;
  fakes::FakeUdp udp;
  fakes::FakeResolver resolver;
};

// A module instance listening on the scripted TCP socket, with the scripted
// resolver and UDP socket in place; requests arrive on scripted connections.
class ServingModuleTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    UseFakeTcp();
    UseFakeResolver();
    UseFakeUdp();
    instance = NewInstance();
    Send(instance, R"({"action":"getLoad","id":1,"params":{"port":8080,"preBufferingTime":3000}})");
    Settle();
    Posted(instance);
  }

  // A new connection that sends head; what the module did with it so far.
  std::shared_ptr<fakes::FakeConn> Request(const std::string& head) {
    std::shared_ptr<fakes::FakeConn> conn = tcp.Connect();
    EXPECT_TRUE(conn);
    if (!conn) return conn;
    Settle();
    tcp.FeedBytes(*conn, head);
    Settle();
    return conn;
  }
  std::shared_ptr<fakes::FakeConn> Get(const std::string& target) {
    return Request("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  PP_Instance instance = 0;
};

inline std::string loadedReply(int port, int id) {
  return "{\"data\":{\"port\":" + std::to_string(port) + ",\"type\":\"loaded\"},\"id\":" + std::to_string(id) +
         ",\"success\":true}\n";
}

inline std::string listenReport(int result) {
  return std::string("{\"data\":{\"message\":\"") + (result < 0 ? "Error" : "Listening...") +
         "\",\"result\":" + std::to_string(result) + ",\"type\":\"listen\"},\"id\":-1,\"success\":true}\n";
}
