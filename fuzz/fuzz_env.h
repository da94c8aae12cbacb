// What every fuzz target shares: the browser with the module started, set up
// once per process, and a way to run the loop until nothing is left to run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pp/types.h"
#include "ppb/browser.h"

namespace fuzzenv {

inline ppb::Browser& browser() { return ppb::Browser::Get(); }

// Starts the module once; later calls do nothing.
inline void startModule() {
  static bool started = false;
  if (started) return;
  browser().ResetForTesting();
  if (browser().StartModule() != PP_OK) {
    std::fprintf(stderr, "fuzz: the module did not start\n");
    std::abort();
  }
  started = true;
}

// Runs every completion that is ready, including those they schedule.
inline void settle() {
  for (int i = 0; i < 100000 && browser().Poll() > 0; ++i) {
  }
}

// A broken invariant: print it and abort, so the fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

}  // namespace fuzzenv
