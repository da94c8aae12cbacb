// Code shared by the relay benchmark tools: the datagram layout, the clock,
// a latency histogram and small helpers for reading options and writing JSON.
#pragma once

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Datagram layout (host byte order; sender and players run on one machine):
//   [0..4)   magic
//   [4..8)   stream id (one per group)
//   [8..16)  sequence number, from 0 per stream
//   [16..24) send time, CLOCK_MONOTONIC nanoseconds
//   [24..size-8) filler
//   [size-8..size) sequence number xor kTrailerKey
// The trailer lets a reader tell a datagram that starts where it expects from
// bytes that are merely shifted: a lost or extra byte breaks magic or trailer.
constexpr uint32_t kMagic = 0x31425651u;  // "QVB1" in memory
constexpr uint64_t kTrailerKey = 0xA5A5A5A5A5A5A5A5ull;
constexpr size_t kMinDatagram = 32;
constexpr size_t kMaxDatagram = 65000;
constexpr uint8_t kFiller = 0x47;

struct Header {
  uint32_t magic;
  uint32_t stream;
  uint64_t seq;
  uint64_t sentNs;
};

inline void writeDatagram(uint8_t* p, size_t size, uint32_t stream, uint64_t seq, uint64_t sentNs) {
  Header h{kMagic, stream, seq, sentNs};
  std::memcpy(p, &h, sizeof h);
  const uint64_t trailer = seq ^ kTrailerKey;
  std::memcpy(p + size - 8, &trailer, 8);
}

// Fills everything but header and trailer once; only those change per datagram.
inline void prepareDatagram(uint8_t* p, size_t size) { std::memset(p, kFiller, size); }

inline uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline void sleepUntilNs(uint64_t t) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t / 1000000000ull);
  ts.tv_nsec = static_cast<long>(t % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// Log-linear histogram of nanosecond values: 32 sub-buckets per power of two,
// so a reported percentile is within about 3% of the true value.
class Histogram {
 public:
  static constexpr int kSub = 5;
  static constexpr int kBuckets = (64 - kSub + 1) * (1 << kSub);

  Histogram() : _counts(kBuckets, 0) {}

  void add(uint64_t v) {
    ++_counts[index(v)];
    ++_n;
    if (v > _max) _max = v;
    if (_n == 1 || v < _min) _min = v;
  }

  void merge(const Histogram& o) {
    for (int i = 0; i < kBuckets; ++i) _counts[i] += o._counts[i];
    if (o._n) {
      if (!_n || o._min < _min) _min = o._min;
      if (o._max > _max) _max = o._max;
    }
    _n += o._n;
  }

  uint64_t count() const { return _n; }
  uint64_t max() const { return _max; }
  uint64_t min() const { return _min; }

  // The value below which a fraction q of the samples lie (bucket middle).
  uint64_t quantile(double q) const {
    if (_n == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(_n));
    if (rank >= _n) rank = _n - 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += _counts[i];
      if (seen > rank) {
        uint64_t lo = lower(i), hi = lower(i + 1);
        uint64_t mid = lo + (hi - lo) / 2;
        return std::min(std::max(mid, _min), _max);
      }
    }
    return _max;
  }

 private:
  static int index(uint64_t v) {
    if (v < (1u << kSub)) return static_cast<int>(v);
    int k = 63 - __builtin_clzll(v);
    int sub = static_cast<int>((v >> (k - kSub)) & ((1u << kSub) - 1));
    return (k - kSub + 1) * (1 << kSub) + sub;
  }
  static uint64_t lower(int i) {
    if (i < (1 << kSub)) return static_cast<uint64_t>(i);
    int k = i / (1 << kSub) + kSub - 1;
    uint64_t sub = static_cast<uint64_t>(i % (1 << kSub));
    if (k >= 64) return UINT64_MAX;
    return (1ull << k) + (sub << (k - kSub));
  }

  std::vector<uint64_t> _counts;
  uint64_t _n = 0;
  uint64_t _max = 0;
  uint64_t _min = 0;
};

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

inline uint64_t parseU64(const std::string& s, const char* what) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (s.empty() || errno || *end) die(std::string("bad number for ") + what + ": " + s);
  return v;
}

inline double parseDouble(const std::string& s, const char* what) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end) die(std::string("bad number for ") + what + ": " + s);
  return v;
}

// "http://HOST:PORT/PATH" split up; only what the players need.
struct Url {
  std::string host;
  uint16_t port = 80;
  std::string target;  // path and query, starting with '/'
};

inline bool parseUrl(const std::string& url, Url& out) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  size_t hostStart = scheme.size();
  size_t slash = url.find('/', hostStart);
  std::string hostPort = url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
  out.target = slash == std::string::npos ? "/" : url.substr(slash);
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    out.host = hostPort;
    out.port = 80;
  } else {
    out.host = hostPort.substr(0, colon);
    unsigned long p = std::strtoul(hostPort.c_str() + colon + 1, nullptr, 10);
    if (p == 0 || p > 65535) return false;
    out.port = static_cast<uint16_t>(p);
  }
  return !out.host.empty();
}

inline std::string jsonEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o;
}

}  // namespace bench
