// The module the platform tests start: it records what the library does to it.
#include <string>
#include <vector>

#include "support.h"

namespace testmod {

// Entries are appended in the order events happen: "init" with each name=value argument, "message
// TEXT" for each message, and "destroyed N" with the instance handle; Reset empties it.
std::vector<std::string> log;
// The constructors raise these counters and the destructors lower them, so a test can see whether
// the library destroyed every module and instance it made.
int modules_alive = 0;
int instances_alive = 0;
bool create_no_module = false;
bool module_init_fails = false;

// Clears the log and both failure switches but not the alive counters, because those track objects
// that may still exist.
void Reset() {
  log.clear();
  create_no_module = false;
  module_init_fails = false;
}

namespace {

class TestInstance : public pp::Instance {
 public:
  explicit TestInstance(PP_Instance instance) : pp::Instance(instance) { ++instances_alive; }
  ~TestInstance() override {
    --instances_alive;
    log.push_back("destroyed " + std::to_string(pp_instance()));
  }

  // Any argument named "fail" makes Init return false, whatever its value: argn {"a","fail"} with
  // argv {"1","x"} logs "init a=1 fail=x" and fails.
  bool Init(uint32_t argc, const char* argn[], const char* argv[]) override {
    std::string entry = "init";
    bool fail = false;
    for (uint32_t i = 0; i < argc; ++i) {
      entry += std::string(" ") + argn[i] + "=" + argv[i];
      if (std::string(argn[i]) == "fail") fail = true;
    }
    log.push_back(entry);
    return !fail;
  }

  // "echo:TEXT" posts TEXT back to the page.
  void HandleMessage(const pp::Var& message) override {
    log.push_back("message " + message.AsString());
    const std::string text = message.AsString();
    // rfind from position 0 can only match at the start, so this is a prefix test: "echo:hi" posts
    // "hi", "echo:" posts an empty string, and "say echo:hi" posts nothing.
    if (text.rfind("echo:", 0) == 0) PostMessage(pp::Var(text.substr(5)));
  }
};

class TestModule : public pp::Module {
 public:
  TestModule() { ++modules_alive; }
  ~TestModule() override { --modules_alive; }
  bool Init() override { return !module_init_fails; }
  pp::Instance* CreateInstance(PP_Instance instance) override { return new TestInstance(instance); }
};

}  // namespace
}  // namespace testmod

namespace pp {
// With create_no_module set, the library receives null instead of a module.
Module* CreateModule() { return testmod::create_no_module ? nullptr : new testmod::TestModule(); }
}  // namespace pp
