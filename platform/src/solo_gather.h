// Whether a dense group with a single socket is read every so often, like a
// group with several, or as its datagrams arrive.
//
// Which costs less depends on the machine. Where waking the loop (and the
// player after it) is dear, a wake-up for each burst of the sender is most of
// what a datagram costs, and a read every 500 us takes half of it or more
// away. Where a wake-up after a longer sleep costs more than the sends it
// spares, the same reads cost more than reading at each arrival. So the
// relay measures its own: while such a group streams, it reads one way for a
// window and the other way for the next (kProbeWindows in all), compares the
// process's CPU time per datagram handed out in each, and keeps the cheaper
// way for kHold before it measures again. Gathering, which delays each
// datagram a little, is kept only when it costs clearly less. A pause in such
// streams longer than a window starts a measurement over, so a stream that
// never stays dense for a whole window is read at arrival once the last
// choice has run out.
#pragma once

#include <chrono>
#include <cstdint>

namespace ppb {
namespace internal {

class SoloGather {
 public:
  using Clock = std::chrono::steady_clock;
  // The process's CPU time so far.
  using CpuClock = std::chrono::nanoseconds (*)();

  static constexpr auto kWindow = std::chrono::milliseconds(250);
  static constexpr auto kHold = std::chrono::seconds(10);
  static constexpr int kProbeWindows = 4;  // at arrival, gathered, at arrival, gathered
  // Gathering is kept when it costs at most this share of reading at arrival.
  static constexpr double kClearlyLess = 0.9;

  explicit SoloGather(CpuClock cpu) : cpu_(cpu) {}

  // A read of a dense group with one socket, at now, when handed datagrams
  // have been handed out so far (each counted once per socket that took it):
  // whether that group waits to read again.
  bool Gathers(Clock::time_point now, uint64_t handed) {
    if (!probing_ && now >= hold_until_) {
      // The choice has run out: measure again, from reading at arrival.
      Probe();
      Start(now, handed);
    } else if (!started_ || now - last_ > kWindow) {
      // Nothing such streamed for a window's length: what the window saw was
      // something else, and a measurement under way starts over.
      started_ = true;
      if (probing_) Probe();
      Start(now, handed);
    } else if (now - window_start_ >= kWindow) {
      EndWindow(now, handed);
    }
    last_ = now;
    return gather_;
  }

  bool gathering() const { return gather_; }

 private:
  void Probe() {
    probing_ = true;
    probed_ = 0;
    gather_ = false;
    for (int i = 0; i < 2; ++i) {
      cpu_sum_[i] = std::chrono::nanoseconds(0);
      handed_sum_[i] = 0;
    }
  }

  void Start(Clock::time_point now, uint64_t handed) {
    window_start_ = now;
    handed_start_ = handed;
    cpu_start_ = probing_ ? cpu_() : std::chrono::nanoseconds(0);
  }

  void EndWindow(Clock::time_point now, uint64_t handed) {
    if (!probing_) {
      window_start_ = now;
      return;
    }
    const std::chrono::nanoseconds cpu = cpu_();
    const int way = gather_ ? 1 : 0;
    cpu_sum_[way] += cpu - cpu_start_;
    handed_sum_[way] += handed - handed_start_;
    if (++probed_ < kProbeWindows) {
      gather_ = !gather_;
    } else {
      probing_ = false;
      hold_until_ = now + kHold;
      gather_ = handed_sum_[0] > 0 && handed_sum_[1] > 0 &&
                static_cast<double>(cpu_sum_[1].count()) * static_cast<double>(handed_sum_[0]) <
                    kClearlyLess * static_cast<double>(cpu_sum_[0].count()) * static_cast<double>(handed_sum_[1]);
    }
    window_start_ = now;
    handed_start_ = handed;
    cpu_start_ = cpu;
  }

  CpuClock cpu_;
  bool started_ = false;
  bool gather_ = false;
  bool probing_ = true;
  int probed_ = 0;  // windows measured in this probe
  Clock::time_point last_;          // the last such read
  Clock::time_point window_start_;  // of the window being measured
  Clock::time_point hold_until_;    // of the way chosen
  uint64_t handed_start_ = 0;
  std::chrono::nanoseconds cpu_start_{0};
  // By way: 0 at arrival, 1 gathered.
  std::chrono::nanoseconds cpu_sum_[2] = {};
  uint64_t handed_sum_[2] = {};
};

}  // namespace internal
}  // namespace ppb
