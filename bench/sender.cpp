// bench_sender: sends numbered, time-stamped datagrams to one or more UDP
// multicast groups at a paced rate (or as fast as it can) between two
// absolute CLOCK_MONOTONIC times, and writes what it sent as JSON.
//
//   bench_sender --stream ID,GROUP:PORT [--stream ...] --size BYTES
//                --rate BITS_PER_S (payload bits per stream; 0 = as fast as possible)
//                --start-ns T --stop-ns T [--tick-us U] [--json FILE]
//
// Pacing: every tick (absolute schedule with clock_nanosleep) each stream gets
// the datagrams that are due by then, computed from the time elapsed since the
// start, so the long-run rate is exact and a late tick catches up. The streams'
// datagrams are interleaved one by one and sent with sendmmsg in batches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "common.h"

namespace {

struct Stream {
  uint32_t id = 0;
  sockaddr_in addr{};
  uint64_t sent = 0;
};

constexpr int kBatch = 64;

struct Sender {
  int fd = -1;
  size_t size = 1316;
  std::vector<Stream> streams;
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<iovec> iovs;
  std::vector<mmsghdr> msgs;
  uint64_t retries = 0;
  uint64_t errors = 0;

  void init() {
    bufs.assign(kBatch, std::vector<uint8_t>(size));
    for (auto& b : bufs) bench::prepareDatagram(b.data(), size);
    iovs.resize(kBatch);
    msgs.resize(kBatch);
  }

  // Sends count[i] datagrams of stream i, interleaving the streams.
  void send(std::vector<uint64_t>& count) {
    size_t next = 0;
    for (;;) {
      int n = 0;
      // Fill a batch round-robin; the send time goes in just before the send.
      size_t idle = 0;
      while (n < kBatch && idle < streams.size()) {
        size_t i = next;
        next = (next + 1) % streams.size();
        if (count[i] == 0) {
          ++idle;
          continue;
        }
        idle = 0;
        --count[i];
        Stream& s = streams[i];
        bench::writeDatagram(bufs[n].data(), size, s.id, s.sent++, 0);
        iovs[n].iov_base = bufs[n].data();
        iovs[n].iov_len = size;
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        msgs[n].msg_hdr.msg_name = &s.addr;
        msgs[n].msg_hdr.msg_namelen = sizeof s.addr;
        msgs[n].msg_hdr.msg_iov = &iovs[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      if (n == 0) return;
      flush(n);
    }
  }

  void flush(int n) {
    uint64_t t = bench::nowNs();
    for (int k = 0; k < n; ++k) std::memcpy(bufs[k].data() + 16, &t, 8);
    int done = 0;
    while (done < n) {
      int r = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r > 0) {
        done += r;
      } else if (r < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
        ++retries;
        usleep(20);
      } else {
        ++errors;
        if (errors > 1000) bench::die(std::string("sendmmsg: ") + std::strerror(errno));
        usleep(100);
      }
    }
  }
};

bool parseStream(const std::string& text, Stream& s) {
  size_t comma = text.find(',');
  size_t colon = text.rfind(':');
  if (comma == std::string::npos || colon == std::string::npos || colon < comma) return false;
  s.id = static_cast<uint32_t>(bench::parseU64(text.substr(0, comma), "stream id"));
  std::string host = text.substr(comma + 1, colon - comma - 1);
  s.addr.sin_family = AF_INET;
  s.addr.sin_port = htons(static_cast<uint16_t>(bench::parseU64(text.substr(colon + 1), "port")));
  return inet_pton(AF_INET, host.c_str(), &s.addr.sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Sender snd;
  double rate = 100e6;
  uint64_t startNs = 0, stopNs = 0, tickUs = 200;
  std::string jsonPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) bench::die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--stream") {
      Stream s;
      std::string text = val();
      if (!parseStream(text, s)) bench::die("bad --stream " + text + " (want ID,GROUP:PORT)");
      snd.streams.push_back(s);
    } else if (a == "--size") {
      snd.size = bench::parseU64(val(), "size");
    } else if (a == "--rate") {
      rate = bench::parseDouble(val(), "rate");
    } else if (a == "--start-ns") {
      startNs = bench::parseU64(val(), "start");
    } else if (a == "--stop-ns") {
      stopNs = bench::parseU64(val(), "stop");
    } else if (a == "--tick-us") {
      tickUs = bench::parseU64(val(), "tick");
    } else if (a == "--json") {
      jsonPath = val();
    } else {
      bench::die("unknown option " + a);
    }
  }
  if (snd.streams.empty()) bench::die("no --stream");
  if (snd.size < bench::kMinDatagram || snd.size > bench::kMaxDatagram) bench::die("size out of range");
  if (tickUs == 0) tickUs = 1;
  if (startNs == 0) startNs = bench::nowNs();
  if (stopNs <= startNs) bench::die("--stop-ns must follow --start-ns");

  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  snd.fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (snd.fd < 0) bench::die("socket failed");
  int ttl = 1, loop = 1, sndbuf = 4 << 20;
  setsockopt(snd.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(snd.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  setsockopt(snd.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  snd.init();

  const size_t ns = snd.streams.size();
  std::vector<uint64_t> count(ns);
  uint64_t maxLagNs = 0, lateTicks = 0, ticks = 0;
  bench::sleepUntilNs(startNs);
  const uint64_t realStart = bench::nowNs();
  uint64_t now = realStart;

  if (rate <= 0) {
    // As fast as possible: full batches, streams in turn.
    while ((now = bench::nowNs()) < stopNs) {
      for (size_t i = 0; i < ns; ++i) count[i] = (kBatch + ns - 1) / ns;
      snd.send(count);
    }
  } else {
    const double perNs = rate / (8.0 * static_cast<double>(snd.size)) / 1e9;
    const uint64_t tick = tickUs * 1000;
    uint64_t t = startNs;
    for (;;) {
      bench::sleepUntilNs(t);
      now = bench::nowNs();
      if (now >= stopNs) break;
      ++ticks;
      uint64_t lag = now - t;
      if (lag > maxLagNs) maxLagNs = lag;
      if (lag > tick) ++lateTicks;
      // Datagram k of a stream is due at start + k / rate (the first at once).
      const uint64_t due = static_cast<uint64_t>(std::floor(static_cast<double>(now - startNs) * perNs)) + 1;
      for (size_t i = 0; i < ns; ++i) count[i] = due > snd.streams[i].sent ? due - snd.streams[i].sent : 0;
      snd.send(count);
      t += tick;
      if (t + 100 * tick < now) t = now;  // far behind: do not spin through old ticks
    }
  }
  const uint64_t realStop = bench::nowNs();

  uint64_t total = 0;
  for (auto& s : snd.streams) total += s.sent;
  const double secs = static_cast<double>(realStop - realStart) / 1e9;
  const double achieved = secs > 0 ? static_cast<double>(total) * static_cast<double>(snd.size) * 8.0 / secs : 0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::string js = "{";
  js += "\"cpu_s\":" + std::to_string(cpu) + ",";
  js += "\"size\":" + std::to_string(snd.size);
  js += ",\"rate_target_bps\":" + std::to_string(rate);
  js += ",\"rate_achieved_bps\":" + std::to_string(achieved);
  js += ",\"rate_achieved_per_stream_bps\":" + std::to_string(achieved / static_cast<double>(ns));
  js += ",\"datagrams\":" + std::to_string(total);
  js += ",\"start_ns\":" + std::to_string(realStart);
  js += ",\"stop_ns\":" + std::to_string(realStop);
  js += ",\"ticks\":" + std::to_string(ticks);
  js += ",\"late_ticks\":" + std::to_string(lateTicks);
  js += ",\"max_lag_us\":" + std::to_string(maxLagNs / 1000);
  js += ",\"send_retries\":" + std::to_string(snd.retries);
  js += ",\"send_errors\":" + std::to_string(snd.errors);
  js += ",\"streams\":[";
  for (size_t i = 0; i < ns; ++i) {
    if (i) js += ",";
    js += "{\"id\":" + std::to_string(snd.streams[i].id) + ",\"sent\":" + std::to_string(snd.streams[i].sent) + "}";
  }
  js += "]}\n";
  if (jsonPath.empty()) {
    std::fputs(js.c_str(), stdout);
  } else {
    FILE* f = std::fopen(jsonPath.c_str(), "w");
    if (!f) bench::die("cannot write " + jsonPath);
    std::fputs(js.c_str(), f);
    std::fclose(f);
  }
  return 0;
}
