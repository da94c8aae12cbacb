// A browser whose loop runs on a thread other than the one that started the
// process (its own test program: the browser is made once per process).
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "pp/completion_callback.h"
#include "ppb/browser.h"

namespace {

// Callbacks made on the process's first thread and on the loop's, let go
// last on yet another thread, end there or on the loop's next drain.
TEST(LoopThreadTest, CallbacksEndWhenAnotherThreadLetsGoLast) {
  auto token = std::make_shared<int>(0);  // held by every target until its state ends
  auto let_go_elsewhere = [](pp::CompletionCallback cb) {
    std::vector<pp::CompletionCallback> copies(4, cb);
    cb = pp::CompletionCallback();
    std::thread other([&copies] { copies.clear(); });
    other.join();
  };

  std::thread loop([&] {
    ppb::Browser& browser = ppb::Browser::Get();
    let_go_elsewhere(pp::CompletionCallback([token](int32_t) {}));
    browser.RunFor(0.01);
    EXPECT_EQ(1, token.use_count());
  });
  loop.join();

  let_go_elsewhere(pp::CompletionCallback([token](int32_t) {}));
  std::thread again([] { ppb::Browser::Get().RunFor(0.01); });
  again.join();
  EXPECT_EQ(1, token.use_count());
}

}  // namespace
