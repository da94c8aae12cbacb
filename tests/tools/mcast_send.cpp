// mcast_send: sends numbered or patterned datagrams to a multicast group on the
// loopback interface, at a given rate.
//
//   mcast_send GROUP PORT [--count N] [--size BYTES] [--rate-mbit R] [--ttl T]
//              [--ts-pattern] [--seq] [--seq-base B] [--interface ADDR]
//
// Run it inside a private network namespace: it sends real multicast.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "payload.h"

namespace {

// Prints the option summary to stderr; every caller then exits with status 2.
void Usage() {
  std::fprintf(stderr,
               "usage: mcast_send GROUP PORT [--count N] [--size BYTES] [--rate-mbit R] [--ttl T]\n"
               "                  [--ts-pattern] [--seq] [--seq-base B] [--interface ADDR]\n"
               "  --count N       datagrams to send (default 1000)\n"
               "  --size BYTES    bytes per datagram (default 1316)\n"
               "  --rate-mbit R   payload rate in Mbit/s, 0 for as fast as possible (default 100)\n"
               "  --ttl T         multicast TTL (default 1)\n"
               "  --seq           begin each datagram with a 64-bit sequence number\n"
               "  --seq-base B    first sequence number (default 0)\n"
               "  --ts-pattern    lay each datagram out as 188-byte transport stream packets\n"
               "  --interface A   outgoing interface address (default 127.0.0.1)\n");
}

// Accepts the whole text as one non-negative number or nothing: trailing characters, empty text,
// an out-of-range value or a negative value fail. Exponents and fractions pass, so "1e3" gives
// 1000.
bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  // Cleared first so that an ERANGE seen afterwards comes from this strtod call and not from an
  // earlier one.
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    Usage();
    return 2;
  }
  const char* group = argv[1];
  // All numeric options are held as doubles so one parser serves them; casts truncate them later,
  // so --size 1316.9 sends 1316-byte datagrams.
  double port = 0, count = 1000, size = 1316, rate = 100, ttl = 1, base = 0;
  bool seq = false, ts = false;
  std::string iface = "127.0.0.1";
  // The range is checked on the double, so "8080.5" passes and is cut to 8080 by the cast before
  // htons.
  if (!ParseNumber(argv[2], port) || port < 1 || port > 65535) {
    std::fprintf(stderr, "mcast_send: bad port '%s'\n", argv[2]);
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    std::string opt = argv[i];
    // Consumes the argument after the option (hence ++i) or ends the program with status 2 when it
    // is missing or not a non-negative number.
    auto value = [&](double& out) {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], out)) {
        std::fprintf(stderr, "mcast_send: %s needs a non-negative number\n", opt.c_str());
        std::exit(2);
      }
      ++i;
    };
    if (opt == "--count") value(count);
    else if (opt == "--size") value(size);
    else if (opt == "--rate-mbit") value(rate);
    else if (opt == "--ttl") value(ttl);
    else if (opt == "--seq-base") value(base);
    else if (opt == "--seq") seq = true;
    else if (opt == "--ts-pattern") ts = true;
    else if (opt == "--interface" && i + 1 < argc) iface = argv[++i];
    else {
      std::fprintf(stderr, "mcast_send: unknown option '%s'\n", opt.c_str());
      Usage();
      return 2;
    }
  }
  // 65507 is the largest UDP payload over IPv4 (65535 minus the 20-byte IP and 8-byte UDP
  // headers). With --seq the datagram must hold the 8-byte number at its offset: 8 bytes, or 12
  // with --ts-pattern. A negative TTL has already been refused by the parser.
  if (size < 1 || size > 65507 || (seq && size < payload::SeqOffset(ts) + 8) || ttl > 255) {
    std::fprintf(stderr, "mcast_send: size must be 1..65507 (at least 8, or 12 with --ts-pattern, with --seq)"
                         " and ttl 0..255\n");
    return 2;
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("mcast_send: socket");
    return 1;
  }
  in_addr out_if{};
  if (::inet_pton(AF_INET, iface.c_str(), &out_if) != 1) {
    std::fprintf(stderr, "mcast_send: bad interface address '%s'\n", iface.c_str());
    return 2;
  }
  // Loop is switched on so that listeners on this host receive the group's datagrams; the TTL is
  // cut to one byte after the 255 check.
  unsigned char loop = 1, hops = static_cast<unsigned char>(ttl);
  int sndbuf = 4 << 20;
  // These three options are required; the larger send buffer set afterwards is only a request, and
  // its result is not checked.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out_if, sizeof out_if) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) {
    std::perror("mcast_send: setsockopt");
    return 1;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, group, &to.sin_addr) != 1) {
    std::fprintf(stderr, "mcast_send: bad group address '%s'\n", group);
    return 2;
  }

  const size_t bytes = static_cast<size_t>(size);
  const uint64_t n = static_cast<uint64_t>(count);
  std::vector<uint8_t> buf(bytes);
  // Without --seq every datagram is identical, so the buffer is filled once here instead of per
  // datagram.
  if (!seq) payload::Fill(buf.data(), bytes, 0, false, ts);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Seconds per datagram at the requested rate; 0 sends without pause.
  const double interval = rate > 0 ? bytes * 8.0 / (rate * 1e6) : 0.0;
  // Datagram i is due at start plus i intervals, so lateness does not add up; at 1316 bytes and
  // 100 Mbit/s the interval is 105.28 microseconds and datagram 1000 is due about 105 ms after
  // start.
  for (uint64_t i = 0; i < n; ++i) {
    if (interval > 0) {
      // Sleep only when well ahead, so short bursts make up for the sleep's slack.
      auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval * i));
      if (due - Clock::now() > std::chrono::microseconds(300)) std::this_thread::sleep_until(due);
    }
    // With --seq every byte depends on the number, so the whole buffer is rebuilt for each
    // datagram.
    if (seq) payload::Fill(buf.data(), bytes, static_cast<uint64_t>(base) + i, true, ts);
    // Transient errors (no buffer space, would block, interrupted) retry the same datagram after
    // 100 microseconds, so no sequence number is skipped; any other error or a short send ends the
    // program with status 1.
    for (;;) {
      ssize_t sent = ::sendto(fd, buf.data(), bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (sent == static_cast<ssize_t>(bytes)) break;
      if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      std::fprintf(stderr, "mcast_send: sendto: %s\n", sent < 0 ? std::strerror(errno) : "short send");
      return 1;
    }
  }
  // The reported rate counts payload bytes only, without headers; the seconds > 0 test avoids
  // dividing by zero when nothing was sent.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "mcast_send: %llu datagrams of %zu bytes to %s:%d in %.3f s (%.1f Mbit/s)\n",
               static_cast<unsigned long long>(n), bytes, group, static_cast<int>(port), seconds,
               seconds > 0 ? n * bytes * 8.0 / seconds / 1e6 : 0.0);
  ::close(fd);
  return 0;
}
