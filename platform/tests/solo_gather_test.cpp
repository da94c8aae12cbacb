// The choice between reading a one-socket group at each arrival and gathering
// it, driven by made-up CPU times.

#include "solo_gather.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using ppb::internal::SoloGather;
using namespace std::chrono_literals;

std::chrono::nanoseconds fake_cpu{0};
std::chrono::nanoseconds FakeCpu() { return fake_cpu; }

// Feeds reads every 200 us, each handing out one datagram that costs
// arrival_ns or gathered_ns of CPU, depending on the way the policy reads.
struct Stream {
  SoloGather policy{&FakeCpu};
  SoloGather::Clock::time_point now{};
  uint64_t handed = 0;
  int gathered_reads = 0;
  int reads = 0;

  void Run(std::chrono::microseconds span, long arrival_ns, long gathered_ns) {
    for (auto end = now + span; now < end; now += 200us) {
      const bool gathers = policy.Gathers(now, handed);
      ++reads;
      if (gathers) ++gathered_reads;
      fake_cpu += std::chrono::nanoseconds(gathers ? gathered_ns : arrival_ns);
      ++handed;
    }
  }
};

TEST(SoloGatherTest, KeepsTheCheaperWayAndMeasuresAgainLater) {
  const auto probe = SoloGather::kWindow * SoloGather::kProbeWindows;
  struct Case {
    long arrival_ns, gathered_ns;
    bool gathers;
  } cases[] = {
      {10000, 4000, true},    // gathering clearly cheaper
      {10000, 15000, false},  // gathering dearer
      {10000, 9500, false},   // a little cheaper is not enough to add the delay
  };
  for (const Case& c : cases) {
    Stream s;
    s.Run(probe + 1ms, c.arrival_ns, c.gathered_ns);
    s.reads = s.gathered_reads = 0;
    s.Run(SoloGather::kHold - 2 * SoloGather::kWindow, c.arrival_ns, c.gathered_ns);
    EXPECT_EQ(s.gathered_reads, c.gathers ? s.reads : 0) << c.arrival_ns << " / " << c.gathered_ns;
  }

  // The machine changes: the next measurement turns the choice.
  Stream s;
  s.Run(probe + 1ms, 10000, 4000);
  EXPECT_TRUE(s.policy.gathering());
  s.Run(SoloGather::kHold + probe + 2 * SoloGather::kWindow, 10000, 20000);
  EXPECT_FALSE(s.policy.gathering());
}

TEST(SoloGatherTest, APauseStartsTheMeasurementOver) {
  Stream s;
  EXPECT_FALSE(s.policy.Gathers(s.now, 0));
  // Probing: the second window gathers.
  s.Run(SoloGather::kWindow + 1ms, 10000, 4000);
  EXPECT_TRUE(s.policy.gathering());
  // The stream stops for longer than a window: CPU spent meanwhile (other
  // work) is not counted against either way, and the probe starts over from
  // reading at arrival.
  s.now += 2 * SoloGather::kWindow;
  fake_cpu += 1s;
  EXPECT_FALSE(s.policy.Gathers(s.now, s.handed));
  s.Run(SoloGather::kWindow * SoloGather::kProbeWindows + 1ms, 10000, 4000);
  EXPECT_TRUE(s.policy.gathering());

  // A stream that is dense only in bursts shorter than a window, with longer
  // pauses, cannot be measured: once the choice runs out it is read at
  // arrival, and stays so.
  const auto end = s.now + SoloGather::kHold + 2s;
  while (s.now < end) {
    s.Run(10ms, 10000, 4000);
    s.now += 300ms;
  }
  EXPECT_FALSE(s.policy.gathering());
}

}  // namespace
