/*
 * Holds the browser's core interface table for reference counting, clocks and main-thread
 * scheduling; only Module, as a friend, can build one, and code reaches it through Module::core().
 */
#pragma once

#include "pp/completion_callback.h"
#include "pp/types.h"

namespace ppb {
struct CoreInterface;
}

namespace pp {

class Core {
 public:
  void AddRefResource(PP_Resource resource);
  void ReleaseResource(PP_Resource resource);
  PP_Time GetTime();
  // Monotonic clock, in seconds.
  PP_TimeTicks GetTimeTicks();
  void CallOnMainThread(int32_t delay_in_milliseconds, const CompletionCallback& callback, int32_t result = 0);
  bool IsMainThread();

 private:
  friend class Module;
  explicit Core(ppb::CoreInterface* core) : interface_(core) {}
  ppb::CoreInterface* interface_;
};

}  // namespace pp
