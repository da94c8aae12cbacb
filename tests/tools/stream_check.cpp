// stream_check: plays a player. It asks the relay for a stream and checks that
// the response head is exactly "HTTP/1.1 200 OK\r\n\r\n" and that the body holds
// the datagrams mcast_send --seq sent: all of them, in order, none twice, each
// intact. It can also check a body saved by another client (--file).
//
//   stream_check [options] PORT PATH       e.g. stream_check --count 100 8080 /udp/239.255.0.1:5000
//   stream_check [options] --file BODY
//
// With --chatter N it is a player that talks while it plays: N bytes (a
// pipelined request, then binary bytes) follow its request head in the same
// send, and N more go out each time a read brings stream bytes, at most every
// 20 ms. The relay must drop them and keep the stream intact.
//
// Exit status 0 when everything arrived as sent, 1 otherwise, 2 for bad usage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "payload.h"

namespace {

// The only head accepted: a status line followed directly by the empty line, with no header fields
// at all.
const char kHead[] = "HTTP/1.1 200 OK\r\n\r\n";
// 19 bytes, without the array's terminating NUL.
const size_t kHeadSize = sizeof kHead - 1;

// Defaults match mcast_send's defaults (1000 datagrams of 1316 bytes, from sequence 0). file is
// used only in --file mode, while port and path are used only when asking the relay.
struct Options {
  uint64_t count = 1000;
  size_t size = 1316;
  uint64_t base = 0;
  bool ts = false;
  double timeout = 30;
  int linger_ms = 300;
  size_t chatter = 0;
  std::string file;
  int port = 0;
  std::string path;
};

void Usage() {
  std::fprintf(stderr,
               "usage: stream_check [options] PORT PATH | stream_check [options] --file BODY\n"
               "  --count N        datagrams expected (default 1000)\n"
               "  --size BYTES     bytes per datagram (default 1316)\n"
               "  --seq-base B     first sequence number expected (default 0)\n"
               "  --ts-pattern     datagrams were sent with mcast_send --ts-pattern\n"
               "  --timeout SEC    give up after SEC seconds (default 30)\n"
               "  --linger-ms MS   after the last datagram, wait MS ms for stray bytes (default 300);\n"
               "                   0 checks only the first N datagrams and ignores what follows\n"
               "  --file BODY      check a saved body instead of asking the relay\n"
               "  --chatter N      send N bytes after the request head, and N more now and then while\n"
               "                   playing (a pipelined request, then binary bytes)\n");
}

// Checks datagrams as their bytes arrive, in any split.
class BodyChecker {
 public:
  // o_ is kept as a reference, so the Options must outlive the checker; both buffers hold exactly
  // one datagram.
  explicit BodyChecker(const Options& o) : o_(o), expected_(o.size), got_(o.size) {}

  // Takes bytes; false (with error() set) at the first fault. Bytes past the
  // expected count are a fault as well.
  bool Feed(const uint8_t* data, size_t n) {
    // Input is consumed in pieces no larger than what the current datagram still lacks: with size
    // 1316, fill_ at 1000 and a 500-byte chunk, 316 bytes complete the datagram, it is checked,
    // and 184 bytes start the next one.
    while (n > 0) {
      // Tested before copying, so nothing past the expected count is ever stored; "or more"
      // because only the current chunk's size is known.
      if (done()) {
        if (o_.linger_ms == 0) return true;  // only a prefix of the stream is checked
        error_ = "stray bytes after the last expected datagram (" + std::to_string(n) + " or more)";
        return false;
      }
      size_t take = std::min(n, o_.size - fill_);
      std::memcpy(got_.data() + fill_, data, take);
      fill_ += take;
      data += take;
      n -= take;
      // A datagram is judged only once it is complete; a trailing partial one stays in got_ and
      // shows through partial().
      if (fill_ == o_.size && !CheckOne()) return false;
    }
    return true;
  }

  // With count 0 this is true from the start, so any body byte is stray unless linger_ms is 0.
  bool done() const { return index_ == o_.count; }
  uint64_t datagrams() const { return index_; }
  size_t partial() const { return fill_; }
  const std::string& error() const { return error_; }

 private:
  // Checks the stored number before the full bytes. Example with base 0 and count 1000 where 5 is
  // due: a datagram numbered 8 reports 3 lost, one numbered 3 reports a repeat or reordering, and
  // one numbered 5000 (for instance after a cut datagram has shifted the bytes that follow)
  // reports foreign or misaligned bytes.
  bool CheckOne() {
    const uint64_t want = o_.base + index_;
    const uint64_t seq = payload::ReadSeq(got_.data(), o_.ts);
    char text[256];
    if (seq != want) {
      if (seq > want && seq < o_.base + o_.count) {
        std::snprintf(text, sizeof text, "datagram %llu: sequence %llu where %llu was due (%llu lost)",
                      static_cast<unsigned long long>(index_), static_cast<unsigned long long>(seq),
                      static_cast<unsigned long long>(want), static_cast<unsigned long long>(seq - want));
      } else if (seq < want && seq >= o_.base) {
        std::snprintf(text, sizeof text, "datagram %llu: sequence %llu again or out of order (%llu was due)",
                      static_cast<unsigned long long>(index_), static_cast<unsigned long long>(seq),
                      static_cast<unsigned long long>(want));
      } else {
        std::snprintf(text, sizeof text,
                      "datagram %llu: sequence %llu is not of this stream (%llu was due): foreign or misaligned bytes",
                      static_cast<unsigned long long>(index_), static_cast<unsigned long long>(seq),
                      static_cast<unsigned long long>(want));
      }
      error_ = text;
      return false;
    }
    // Rebuilds the datagram that should have arrived, transport-stream headers included when ts is
    // set, and compares all of its bytes.
    payload::Fill(expected_.data(), o_.size, want, true, o_.ts);
    if (std::memcmp(expected_.data(), got_.data(), o_.size) != 0) {
      // Ends within the datagram, because memcmp has just found a differing byte.
      size_t at = 0;
      while (expected_[at] == got_[at]) ++at;
      std::snprintf(text, sizeof text, "datagram %llu (sequence %llu): payload differs at byte %zu",
                    static_cast<unsigned long long>(index_), static_cast<unsigned long long>(seq), at);
      error_ = text;
      return false;
    }
    // Only a passing datagram advances the counters; after a failure index_ and fill_ stay as they
    // were for Describe.
    ++index_;
    fill_ = 0;
    return true;
  }

  const Options& o_;
  std::vector<uint8_t> expected_, got_;
  size_t fill_ = 0;
  uint64_t index_ = 0;
  std::string error_;
};

// Always returns 1, so callers can return its value as the exit status.
int Fail(const std::string& message) {
  std::fprintf(stderr, "stream_check: FAIL: %s\n", message.c_str());
  return 1;
}

// For example "12 of 1000 datagrams checked (+300 bytes)" when a thirteenth datagram is 300 bytes
// in.
std::string Describe(const BodyChecker& c, const Options& o) {
  return std::to_string(c.datagrams()) + " of " + std::to_string(o.count) + " datagrams checked" +
         (c.partial() ? " (+" + std::to_string(c.partial()) + " bytes)" : "");
}

// Reads the body in 64 KiB chunks and stops at the first fault. A body with fewer datagrams, or
// one that ends inside a datagram, fails; extra bytes fail too unless linger_ms is 0.
int CheckFile(const Options& o) {
  FILE* f = std::fopen(o.file.c_str(), "rb");
  if (f == nullptr) return Fail("cannot open " + o.file + ": " + std::strerror(errno));
  BodyChecker checker(o);
  std::vector<uint8_t> buf(1 << 16);
  size_t n;
  bool ok = true;
  while (ok && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) ok = checker.Feed(buf.data(), n);
  std::fclose(f);
  if (!ok) return Fail(checker.error() + "; " + Describe(checker, o));
  if (!checker.done() || checker.partial()) return Fail("body ends early: " + Describe(checker, o));
  std::printf("stream_check: ok: %s, %llu bytes, in order\n", Describe(checker, o).c_str(),
              static_cast<unsigned long long>(o.count * o.size));
  return 0;
}

// N bytes a talkative player sends after its request: a second request, which
// the relay must not serve, then bytes of every value.
std::string Chatter(size_t n, uint64_t round) {
  // Starts with a second request and pads it with bytes that shift by 31 per round, so rounds
  // differ; resize also cuts short chatter, so n = 10 sends just "GET /statu" and n = 0 sends
  // nothing.
  std::string text = "GET /status HTTP/1.1\r\n\r\n";
  for (size_t i = 0; text.size() < n; ++i) text.push_back(static_cast<char>((i + round * 31) & 0xFF));
  text.resize(n);
  return text;
}

// Connects to the relay on loopback, sends the request, reads the head byte for byte, feeds the
// rest to a BodyChecker, then lingers to catch stray bytes; a single deadline bounds the whole
// run.
int CheckStream(const Options& o) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail("connect to 127.0.0.1:" + std::to_string(o.port) + ": " + std::strerror(errno));

  // The chatter goes out in the same send as the request head, so the relay sees it together with
  // the request.
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                              "\r\nUser-Agent: stream_check\r\n\r\n" + Chatter(o.chatter, 0);
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send also counts as
  // a failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return Fail(std::string("sending the request: ") + std::strerror(errno));

  std::string head;
  BodyChecker checker(o);
  std::vector<uint8_t> buf(1 << 16);
  bool lingering = false;
  Clock::time_point linger_end{};
  uint64_t chatter_round = 0;
  Clock::time_point next_chatter = Clock::now();
  // Each pass waits either for the overall deadline or, once lingering, for the end of the linger
  // period.
  for (;;) {
    Clock::time_point now = Clock::now();
    Clock::time_point until = lingering ? linger_end : deadline;
    // Reaching the linger end is success, while reaching the deadline before that is a timeout
    // failure.
    if (now >= until) {
      if (lingering) break;
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", o.timeout);
      return Fail(std::string("timed out after ") + limit + " s: " +
                  (head.size() < kHeadSize ? "head incomplete (" + std::to_string(head.size()) + " bytes)"
                                           : Describe(checker, o)));
    }
    pollfd p{fd, POLLIN, 0};
    // The millisecond cast rounds down, and the extra millisecond keeps poll from waking just
    // before the limit and spinning.
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    // Poll timeouts and interruptions loop back to recheck the clock.
    if (r <= 0) continue;
    // Before the head is complete read only what is left of it, so the head is
    // judged on its own bytes.
    size_t want = head.size() < kHeadSize ? kHeadSize - head.size() : buf.size();
    ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(std::string("receive: ") + std::strerror(errno) + "; " + Describe(checker, o));
    }
    // A close while lingering ends the run as success; any earlier close fails, reporting how far
    // the head or the body got.
    if (n == 0) {
      if (lingering) break;
      if (head.size() < kHeadSize)
        return Fail("connection closed after " + std::to_string(head.size()) + " bytes of the head");
      return Fail("connection closed early: " + Describe(checker, o));
    }
    // Head bytes never reach the checker; because reads are capped at what the head still lacks,
    // it is compared only once it is exactly 19 bytes long.
    if (head.size() < kHeadSize) {
      head.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      if (head.size() == kHeadSize && head != kHead) {
        std::string shown;
        // Shows carriage returns and line feeds as escapes so that the failure message stays on
        // one line.
        for (char c : head) shown += (c == '\r') ? "\\r" : (c == '\n') ? "\\n" : std::string(1, c);
        return Fail("the head is \"" + shown + "\", not \"HTTP/1.1 200 OK\\r\\n\\r\\n\"");
      }
      // With count 0 no datagram will start lingering below, so it starts as soon as the head is
      // complete.
      if (head.size() == kHeadSize && o.count == 0 && !lingering) {
        lingering = true;
        linger_end = Clock::now() + std::chrono::milliseconds(o.linger_ms);
      }
      continue;
    }
    if (!checker.Feed(buf.data(), static_cast<size_t>(n))) return Fail(checker.error() + "; " + Describe(checker, o));
    // Chatter is sent only after a read that brought stream bytes, at most every 20 ms, and never
    // while lingering.
    if (o.chatter > 0 && !lingering && Clock::now() >= next_chatter) {
      const std::string more = Chatter(o.chatter, ++chatter_round);
      // Never blocks the player: what does not fit now is not sent.
      if (::send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
          errno != EWOULDBLOCK)
        return Fail(std::string("sending chatter: ") + std::strerror(errno));
      next_chatter = Clock::now() + std::chrono::milliseconds(20);
    }
    // Lingering starts once the last datagram is complete; any byte read during it goes to Feed,
    // which reports it as stray unless linger_ms is 0. With linger_ms 0 the linger end is now, so
    // the loop ends on its next pass.
    if (checker.done() && checker.partial() == 0 && !lingering) {
      lingering = true;
      linger_end = Clock::now() + std::chrono::milliseconds(o.linger_ms);
    }
  }
  ::close(fd);
  std::printf("stream_check: ok: head of %zu bytes, %s, %llu body bytes, in order\n", kHeadSize,
              Describe(checker, o).c_str(), static_cast<unsigned long long>(o.count * o.size));
  return 0;
}

// The same rule as mcast_send's parser: the whole text must be a non-negative number.
bool ToNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  // Options may appear anywhere; every argument not starting with '-' is positional.
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    double v = 0;
    auto value = [&]() -> double {
      if (i + 1 >= argc || !ToNumber(argv[i + 1], v)) {
        std::fprintf(stderr, "stream_check: %s needs a non-negative number\n", opt.c_str());
        std::exit(2);
      }
      ++i;
      return v;
    };
    // Counts and sizes are truncated by the casts, so --count 2.5 expects 2 datagrams.
    if (opt == "--count") o.count = static_cast<uint64_t>(value());
    else if (opt == "--size") o.size = static_cast<size_t>(value());
    else if (opt == "--seq-base") o.base = static_cast<uint64_t>(value());
    else if (opt == "--timeout") o.timeout = value();
    else if (opt == "--linger-ms") o.linger_ms = static_cast<int>(value());
    else if (opt == "--ts-pattern") o.ts = true;
    else if (opt == "--chatter") o.chatter = static_cast<size_t>(value());
    else if (opt == "--file" && i + 1 < argc) o.file = argv[++i];
    else if (opt == "-h" || opt == "--help") {
      Usage();
      return 0;
    } else if (!opt.empty() && opt[0] == '-') {
      std::fprintf(stderr, "stream_check: unknown option '%s'\n", opt.c_str());
      Usage();
      return 2;
    } else {
      positional.push_back(opt);
    }
  }
  // Every datagram must hold its 8-byte number: at least 8 bytes, or 12 with --ts-pattern.
  if (o.size < payload::SeqOffset(o.ts) + 8) {
    std::fprintf(stderr, "stream_check: --size must hold the sequence number\n");
    return 2;
  }
  // File mode takes no PORT or PATH.
  if (!o.file.empty()) {
    if (!positional.empty()) {
      Usage();
      return 2;
    }
    return CheckFile(o);
  }
  double port = 0;
  // Exactly two positionals are required: a port from 1 to 65535, which is truncated to an
  // integer, and the path.
  if (positional.size() != 2 || !ToNumber(positional[0].c_str(), port) || port < 1 || port > 65535) {
    Usage();
    return 2;
  }
  o.port = static_cast<int>(port);
  o.path = positional[1];
  return CheckStream(o);
}
