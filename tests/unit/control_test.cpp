// The page's control messages and the listener's start, seen from the page.
#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

// Before each test the fixture switches to the fake TCP, which records binds, backlogs and pending
// accepts, and creates one instance.
class ControlTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    UseFakeTcp();
    instance = NewInstance();
  }
  PP_Instance instance = 0;
};

// The loaded reply is posted during Send itself, while the listen report appears only after
// Settle; the length checks pin every byte, including the trailing newline.
TEST_F(ControlTest, GetLoadAnswersLoadedThenListeningByteForByte) {
  Send(instance, R"({"action":"getLoad","id":7,"params":{"port":8080,"preBufferingTime":2000}})");
  std::vector<std::string> first = Posted(instance);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("{\"data\":{\"port\":8080,\"type\":\"loaded\"},\"id\":7,\"success\":true}\n", first[0]);
  EXPECT_EQ(61u, first[0].size());
  Settle();
  std::vector<std::string> later = Posted(instance);
  ASSERT_EQ(1u, later.size());
  EXPECT_EQ("{\"data\":{\"message\":\"Listening...\",\"result\":0,\"type\":\"listen\"},\"id\":-1,\"success\":true}\n",
            later[0]);
  EXPECT_EQ(86u, later[0].size());

  ASSERT_EQ(1u, tcp.bindAddresses.size());
  // The port is stored in network byte order: 8080 is 0x1F90, so its first byte is 0x1F; an
  // all-zero address binds every interface.
  const uint8_t* port = reinterpret_cast<const uint8_t*>(&tcp.bindAddresses[0].port);
  EXPECT_EQ(0x1F, port[0]);
  EXPECT_EQ(0x90, port[1]);
  for (uint8_t b : tcp.bindAddresses[0].addr) EXPECT_EQ(0, b);
  ASSERT_EQ(1u, tcp.backlogs.size());
  // The listening socket is expected to use a backlog of 20.
  EXPECT_EQ(20, tcp.backlogs[0]);
  EXPECT_TRUE(tcp.AcceptPending());
}

// reportedPort is the port echoed in the loaded reply and boundPort is the port the bind received;
// for cases that do not act, the numbers are unused.
struct MessageCase {
  const char* name;
  std::string text;
  bool acts;        // a loaded reply (and a start) follows
  int reportedPort;
  int id;
  int boundPort;
};

// The cases pin how numbers are read. A missing port is reported as -1 and binds 65535. 70000 is
// cut to 16 bits, 70000 - 65536 = 4464. Fractions are truncated toward zero (2.9 to 2, -2.9 to
// -2), true counts as 1 and null as 0. Comments and any text after the first complete value are
// ignored. A string id, an object port, values past 32 bits and nesting 100000 deep make a message
// ignored.
TEST_F(ControlTest, MessageTable) {
  const std::string deep(100000, '[');
  const std::string brackets(2000, '[');
  const std::string getLoad = R"({"action":"getLoad","id":8,"params":{"port":8080}})";
  // Nested well within the reader's limit, deeper than a guard that counted brackets allowed.
  const std::string nestedMember =
      R"({"action":"getLoad","id":8,"x":)" + std::string(500, '[') + std::string(500, ']') + R"(,"params":{"port":8080}})";
  const std::vector<MessageCase> cases = {
      {"no id, no params", R"({"action":"getLoad"})", true, -1, -1, 65535},
      {"port cut to 16 bits", R"({"action":"getLoad","id":1,"params":{"port":70000}})", true, 70000, 1, 4464},
      {"port 0", R"({"action":"getLoad","id":1,"params":{"port":0}})", true, 0, 1, 0},
      {"high port", R"({"action":"getLoad","id":1,"params":{"port":40000}})", true, 40000, 1, 40000},
      {"fraction cut", R"({"action":"getLoad","id":2.9,"params":{"port":8080.9}})", true, 8080, 2, 8080},
      {"negative fraction", R"({"action":"getLoad","id":-2.9,"params":{"port":1e3}})", true, 1000, -2, 1000},
      {"boolean port", R"({"action":"getLoad","id":3,"params":{"port":true}})", true, 1, 3, 1},
      {"null id", R"({"action":"getLoad","id":null,"params":{"port":8080}})", true, 8080, 0, 8080},
      {"null params", R"({"action":"getLoad","id":4,"params":null})", true, -1, 4, 65535},
      {"null port", R"({"action":"getLoad","id":4,"params":{"port":null}})", true, 0, 4, 0},
      {"comments", "// page\n{\"action\":\"getLoad\",/* x */\"id\":5,\"params\":{\"port\":8080}}", true, 8080, 5, 8080},
      {"trailing text", R"({"action":"getLoad","id":6,"params":{"port":8080}} and more)", true, 8080, 6, 8080},
      {"quote and brackets in a block comment", "/*\"[[{*/" + getLoad, true, 8080, 8, 8080},
      {"quote and brackets in a line comment", "// \" [ {\n" + getLoad, true, 8080, 8, 8080},
      {"many brackets in a comment", "/*" + brackets + "*/" + getLoad, true, 8080, 8, 8080},
      {"comment with a quote inside the object",
       R"({"action":/*"[*/"getLoad","id":8,"params":{"port":8080}})", true, 8080, 8, 8080},
      {"many brackets after", getLoad + brackets, true, 8080, 8, 8080},
      {"quoted comment and brackets after", getLoad + "/*\"*/" + brackets, true, 8080, 8, 8080},
      {"unterminated comment after", getLoad + " /* [[", true, 8080, 8, 8080},
      {"unterminated string after", getLoad + " \"" + brackets, true, 8080, 8, 8080},
      {"member nested 500 deep", nestedMember, true, 8080, 8, 8080},
      {"invalid UTF-8 in a comment and a member",
       "/* \xff\xfe */{\"action\":\"getLoad\",\"x\":\"\xc0\x80\xed\xa0\x80\",\"id\":8,\"params\":{\"port\":8080}}", true,
       8080, 8, 8080},
      {"NUL bytes after", getLoad + std::string(3, '\0') + brackets, true, 8080, 8, 8080},
      {"last duplicate wins", R"({"action":"getLoad","id":1,"id":9,"params":{"port":8080}})", true, 8080, 9, 8080},
      {"other members", R"({"action":"getLoad","id":1,"x":[1],"params":{"port":81,"y":{}}})", true, 81, 1, 81},
      {"case differs", R"({"action":"GetLoad","id":1})", false, 0, 0, 0},
      {"space before", R"({"action":" getLoad","id":1})", false, 0, 0, 0},
      {"space after", R"({"action":"getLoad ","id":1})", false, 0, 0, 0},
      {"other action", R"({"action":"stop","id":1})", false, 0, 0, 0},
      {"numeric action", R"({"action":5,"id":1})", false, 0, 0, 0},
      {"array", "[1]", false, 0, 0, 0},
      {"number", "5", false, 0, 0, 0},
      {"null", "null", false, 0, 0, 0},
      {"string", "\"getLoad\"", false, 0, 0, 0},
      {"empty", "", false, 0, 0, 0},
      {"not json", "{action:getLoad}", false, 0, 0, 0},
      {"string id", R"({"action":"getLoad","id":"7"})", false, 0, 0, 0},
      {"object port", R"({"action":"getLoad","params":{"port":{}}})", false, 0, 0, 0},
      {"array prebuffering", R"({"action":"getLoad","params":{"preBufferingTime":[]}})", false, 0, 0, 0},
      {"port beyond 32 bits", R"({"action":"getLoad","params":{"port":4294967296}})", false, 0, 0, 0},
      {"id beyond 32 bits", R"({"action":"getLoad","id":-2147483649})", false, 0, 0, 0},
      {"huge real", R"({"action":"getLoad","params":{"port":1e300}})", false, 0, 0, 0},
      {"params array", R"({"action":"getLoad","params":[1]})", false, 0, 0, 0},
      {"params string", R"({"action":"getLoad","params":"x"})", false, 0, 0, 0},
      {"deep nesting", deep, false, 0, 0, 0},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One instance and one fake serve the whole table, so binds are counted per case: each acting
    // case must add exactly one.
    const size_t bindsBefore = tcp.bindAddresses.size();
    Send(instance, c.text);
    Settle();
    std::vector<std::string> posted = Posted(instance);
    if (!c.acts) {
      EXPECT_TRUE(posted.empty());
      EXPECT_EQ(bindsBefore, tcp.bindAddresses.size());
      continue;
    }
    // An acting message gives exactly two posts: the loaded reply, then a successful listen
    // report.
    ASSERT_EQ(2u, posted.size());
    EXPECT_EQ(loadedReply(c.reportedPort, c.id), posted[0]);
    EXPECT_EQ(listenReport(0), posted[1]);
    ASSERT_EQ(bindsBefore + 1, tcp.bindAddresses.size());
    EXPECT_EQ(c.boundPort, ntohs(tcp.bindAddresses.back().port));
  }
  // A message that is not a string is ignored too.
  browser().SendMessage(instance, pp::Var(5));
  Settle();
  EXPECT_TRUE(Posted(instance).empty());
}

// Text the reader refuses, however it refuses it (its nesting limit, for one, is
// reported by throwing), is ignored; the instance then answers the next getLoad.
TEST_F(ControlTest, HostileMessagesAreIgnoredAndTheNextGetLoadIsAnswered) {
  // Hostile texts include nesting 1001 deep and megabyte-long inputs; the 500-deep member in the
  // table above is accepted, so refusal sets in between those depths.
  const std::string brackets(2000, '[');
  const std::string megabyte(1 << 20, '[');
  std::string deepObjects;
  for (int i = 0; i < 2000; ++i) deepObjects += R"({"a":)";
  std::string deepMixed;
  for (int i = 0; i < 2000; ++i) deepMixed += R"([{"a":)";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"quote in a block comment before arrays", "/*\"*/" + brackets},
      {"quote in a line comment before arrays", "//\"\n" + brackets},
      {"escape and quote in a comment before objects", "/*\\\"*/" + deepObjects},
      {"closing brackets in a comment before arrays", "/*]]]]\"*/" + brackets},
      {"deep arrays", brackets},
      {"deep objects", deepObjects},
      {"deep arrays and objects", deepMixed},
      {"deep nesting inside a getLoad", R"({"action":"getLoad","id":8,"x":)" + brackets + "}"},
      {"just past the nesting limit", std::string(1001, '[') + std::string(1001, ']')},
      {"megabyte of brackets", megabyte},
      {"quoted comment before a megabyte of brackets", "/*\"*/" + megabyte},
      {"megabyte of opening braces", std::string(1 << 20, '{')},
      {"megabyte-long string", "\"" + std::string(1 << 20, 'a')},
      {"megabyte-long number", R"({"action":"getLoad","id":1)" + std::string(1 << 20, '0') + "}"},
      {"unterminated block comment", "/* " + std::string(R"({"action":"getLoad","id":8})")},
      {"unterminated line comment", "// {\"action\":\"getLoad\"}"},
      {"unterminated string", R"({"action":"getLoad)"},
      {"unterminated object", R"({"action":"getLoad","id":8)"},
      {"invalid UTF-8 in the action", "{\"action\":\"getLoad\xff\"}"},
      {"lone surrogate escape", R"({"action":"getLoad\ud800"})"},
      {"bad unicode escape", R"({"action":"getLoad\u12"})"},
      {"NUL inside the action", "{\"action\":\"get\0Load\"}"s},
      {"NUL before the object", "\0{\"action\":\"getLoad\"}"s},
      {"NUL bytes and brackets", std::string(16, '\0') + brackets},
  };
  const std::string getLoad = R"({"action":"getLoad","id":3,"params":{"port":8080}})";
  // After each refused text the same instance must still answer a getLoad with a loaded reply and
  // a successful report, so a refusal leaves no broken state behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const size_t bindsBefore = tcp.bindAddresses.size();
    Send(instance, c.second);
    Settle();
    EXPECT_TRUE(Posted(instance).empty());
    EXPECT_EQ(bindsBefore, tcp.bindAddresses.size());
    Send(instance, getLoad);
    Settle();
    EXPECT_EQ((std::vector<std::string>{loadedReply(8080, 3), listenReport(0)}), Posted(instance));
  }
}

// script sets up the fake's failure before the getLoad, and code is the value the listen report
// must carry.
struct StartCase {
  const char* name;
  void (*script)(fakes::FakeTcp&);
  int code;
  bool reportFirst;  // found before listen returned: the report comes before the loaded reply
};

// Each failing stage has its own code, from -100 (no socket) to -104 (listen fails). A bind that
// completes with a positive result still counts as a failed bind.
TEST_F(ControlTest, StartCodesAndTheirOrderOnThePage) {
  const std::vector<StartCase> cases = {
      {"no socket", [](fakes::FakeTcp& t) { t.nullSockets = true; }, -100, true},
      {"bind does not start", [](fakes::FakeTcp& t) { t.bindReturn = PP_OK; }, -101, true},
      {"bind fails", [](fakes::FakeTcp& t) { t.bindResult = PP_ERROR_ADDRESS_IN_USE; }, -102, false},
      {"listen does not start", [](fakes::FakeTcp& t) { t.listenReturn = PP_ERROR_FAILED; }, -103, false},
      {"listen fails", [](fakes::FakeTcp& t) { t.listenResult = PP_ERROR_FAILED; }, -104, false},
      {"bind completes positive", [](fakes::FakeTcp& t) { t.bindResult = 1; }, -102, false},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so a failure set by one case cannot leak into the next.
    tcp = fakes::FakeTcp();
    c.script(tcp);
    Send(instance, R"({"action":"getLoad","id":3,"params":{"port":8080}})");
    Settle();
    std::vector<std::string> posted = Posted(instance);
    ASSERT_EQ(2u, posted.size());
    EXPECT_EQ(c.reportFirst ? listenReport(c.code) : loadedReply(8080, 3), posted[0]);
    EXPECT_EQ(c.reportFirst ? loadedReply(8080, 3) : listenReport(c.code), posted[1]);
  }
}

// Without any TCP interface no bind is tried and no listen report is posted at all, only the
// loaded reply.
TEST_F(ControlTest, WithoutTcpInterfaceOnlyTheLoadedReply) {
  browser().WithdrawInterface(PPB_TCPSOCKET_INTERFACE_1_1);
  browser().WithdrawInterface(PPB_TCPSOCKET_INTERFACE_1_0);
  Send(instance, R"({"action":"getLoad","id":1,"params":{"port":8080}})");
  Settle();
  EXPECT_EQ(std::vector<std::string>{loadedReply(8080, 1)}, Posted(instance));
  EXPECT_TRUE(tcp.bindAddresses.empty());
}

// With only version 1.0 available, the start fails at the bind with -102, even for port 0.
TEST_F(ControlTest, OnlyTheOlderTcpVersionFailsTheBind) {
  browser().RestoreInterfaces();
  browser().WithdrawInterface(PPB_TCPSOCKET_INTERFACE_1_1);
  Send(instance, R"({"action":"getLoad","id":1,"params":{"port":0}})");
  Settle();
  EXPECT_EQ((std::vector<std::string>{loadedReply(0, 1), listenReport(-102)}), Posted(instance));
}

// Two getLoads before Settle give two loaded replies but only one report, so the first start,
// overtaken by the second, reports nothing.
TEST_F(ControlTest, OvertakenStartReportsOnceForTheNewStart) {
  Send(instance, R"({"action":"getLoad","id":1,"params":{"port":8080}})");
  Send(instance, R"({"action":"getLoad","id":2,"params":{"port":8081}})");
  Settle();
  EXPECT_EQ((std::vector<std::string>{loadedReply(8080, 1), loadedReply(8081, 2), listenReport(0)}),
            Posted(instance));
  // Only the newest socket listens and takes connections.
  EXPECT_EQ(1u, tcp.backlogs.size());
  EXPECT_TRUE(tcp.AcceptPending());
}

// Each instance posts only its own replies, and a start on one posts nothing on the other.
TEST_F(ControlTest, InstancesAreIndependent) {
  PP_Instance other = NewInstance();
  Send(instance, R"({"action":"getLoad","id":1,"params":{"port":8080}})");
  Settle();
  EXPECT_TRUE(Posted(other).empty());
  Send(other, R"({"action":"getLoad","id":2,"params":{"port":8081}})");
  Settle();
  EXPECT_EQ((std::vector<std::string>{loadedReply(8080, 1), listenReport(0)}), Posted(instance));
  EXPECT_EQ((std::vector<std::string>{loadedReply(8081, 2), listenReport(0)}), Posted(other));
}

// The loaded reply comes without Settle; once the instance is destroyed, settling posts no pending
// listen report for it.
TEST_F(ControlTest, NothingBeforeTheFirstMessageAndNothingAfterDestruction) {
  Settle();
  EXPECT_TRUE(Posted(instance).empty());
  EXPECT_TRUE(tcp.listeners.empty());
  Send(instance, R"({"action":"getLoad","id":1,"params":{"port":8080}})");
  EXPECT_EQ(std::vector<std::string>{loadedReply(8080, 1)}, Posted(instance));
  browser().DestroyInstance(instance);
  Settle();
  EXPECT_TRUE(Posted(instance).empty());
}

}  // namespace
