// bench_players: many HTTP players in one process. Each player connects at its
// scheduled time, sends one GET, reads the response head and then checks the
// body as back-to-back datagrams of a known size: order, loss, duplication,
// alignment, and the added latency (receive time minus the sender's stamp).
// Stalled players connect and send their request but never read.
//
//   bench_players --player STREAM@URL [...] [--stalled STREAM@URL ...]
//                 --size BYTES --start-ns T --end-ns T
//                 [--measure-from-ns T --measure-to-ns T] [--connect-gap-us U]
//                 [--threads N] [--json FILE]
//
// Players are spread over N threads, each with its own epoll loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.h"

namespace {

// A reader goes Idle, Connecting, Head, Body; a stalled player skips Head. Done marks a close by
// the server or a failure, and a player still open at endNs never reaches Done.
enum class State { Idle, Connecting, Head, Body, Done };

// One connection's settings, parse state and counters. main keeps all players in a vector that is
// never resized, so the Player* handed to workers and stored in epoll data stays valid.
struct Player {
  int index = 0;
  uint32_t stream = 0;
  bool stalled = false;
  bench::Url url;
  sockaddr_in addr{};
  std::string request;
  size_t requestSent = 0;
  // Set by main to startNs + index * gapNs; each worker's list is in ascending order of it.
  uint64_t connectAt = 0;

  int fd = -1;
  State state = State::Idle;
  std::string head;
  int status = 0;

  // partial assembles a record split across reads and is sized to the record size by parsePlayer;
  // partialLen is how much of it is filled. While resync is set, bytes are scanned one at a time
  // for the next magic, and window holds the last four of them.
  std::vector<uint8_t> partial;
  size_t partialLen = 0;
  bool resync = false;
  uint32_t window = 0;

  // Stamps from nowNs; zero means the event never happened, which the JSON writer prints as null.
  uint64_t connectNs = 0, headNs = 0, firstBodyNs = 0, closedNs = 0;
  uint64_t bodyBytes = 0;
  uint64_t windowBytes = 0;    // records sent inside the window, whenever they arrived
  uint64_t rxWindowBytes = 0;  // body bytes that arrived inside the window
  uint64_t datagrams = 0, lost = 0, dups = 0, misaligned = 0, foreign = 0;
  bool haveSeq = false;
  uint64_t firstSeq = 0, lastSeq = 0;
  std::string error;
};

// Workers share one Config by reference and only read it; main fills in the start and the
// measuring window before any worker starts.
struct Config {
  size_t size = 1316;
  uint64_t startNs = 0, endNs = 0, measureFrom = 0, measureTo = 0, gapNs = 1000000;
};

class Worker {
 public:
  // Takes its own copy of the pointer list; cfg must outlive the worker.
  Worker(const Config& cfg, std::vector<Player*> players) : _cfg(cfg), _players(std::move(players)) {}

  // Loops until endNs: each pass starts every player whose connectAt has come, then waits no
  // longer than the next connect or the end. Connections still open at the end are closed without
  // being marked Done.
  void run() {
    _ep = epoll_create1(EPOLL_CLOEXEC);
    if (_ep < 0) bench::die("epoll_create1 failed");
    _buf.resize(1 << 18);
    std::vector<epoll_event> evs(256);
    size_t nextConnect = 0;  // _players is sorted by connectAt
    for (;;) {
      uint64_t now = bench::nowNs();
      while (nextConnect < _players.size() && _players[nextConnect]->connectAt <= now) {
        startConnect(*_players[nextConnect++], now);
      }
      if (now >= _cfg.endNs) break;
      uint64_t wake = _cfg.endNs;
      if (nextConnect < _players.size()) wake = std::min(wake, _players[nextConnect]->connectAt);
      uint64_t waitNs = wake > now ? wake - now : 0;
      // Rounded up to whole milliseconds and capped at 20. A 1.5 ms wait becomes 2, a connect
      // already due gives 0, and a distant end still wakes the loop every 20 ms.
      int timeoutMs = static_cast<int>(std::min<uint64_t>(20, (waitNs + 999999) / 1000000));
      int n = epoll_wait(_ep, evs.data(), static_cast<int>(evs.size()), timeoutMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        bench::die("epoll_wait failed");
      }
      // data.ptr is the Player registered in startConnect.
      for (int i = 0; i < n; ++i) handle(*static_cast<Player*>(evs[i].data.ptr), evs[i].events);
    }
    for (Player* p : _players) {
      if (p->fd >= 0) close(p->fd);
      p->fd = -1;
    }
    close(_ep);
  }

  const bench::Histogram& latency() const { return _latency; }

 private:
  // Only the first reason is kept; a later failure still closes.
  void fail(Player& p, const std::string& why, uint64_t now) {
    if (p.error.empty()) p.error = why;
    finish(p, now);
  }

  // A second call changes only the state: fd is already -1 and closedNs keeps the first close
  // time.
  void finish(Player& p, uint64_t now) {
    if (p.fd >= 0) {
      epoll_ctl(_ep, EPOLL_CTL_DEL, p.fd, nullptr);
      close(p.fd);
      p.fd = -1;
    }
    if (!p.closedNs) p.closedNs = now;
    p.state = State::Done;
  }

  // connectNs is stamped before connect, so the head and first-byte times include the TCP
  // handshake. A non-blocking connect usually returns EINPROGRESS, and EPOLLOUT later reports its
  // end.
  void startConnect(Player& p, uint64_t now) {
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return fail(p, "socket failed", now);
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    p.connectNs = now;
    p.state = State::Connecting;
    int r = connect(p.fd, reinterpret_cast<sockaddr*>(&p.addr), sizeof p.addr);
    if (r < 0 && errno != EINPROGRESS) return fail(p, std::string("connect: ") + std::strerror(errno), now);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &p;
    epoll_ctl(_ep, EPOLL_CTL_ADD, p.fd, &ev);
  }

  void handle(Player& p, uint32_t events) {
    uint64_t now = bench::nowNs();
    // EPOLLOUT in Connecting means the connect has ended; SO_ERROR tells whether it worked.
    if (p.state == State::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) return fail(p, std::string("connect: ") + std::strerror(err), now);
      // A short send leaves requestSent where it stopped. On EAGAIN the function returns with
      // EPOLLOUT still armed, so the next wake-up resumes here.
      while (p.requestSent < p.request.size()) {
        ssize_t w = send(p.fd, p.request.data() + p.requestSent, p.request.size() - p.requestSent, MSG_NOSIGNAL);
        if (w < 0) {
          if (errno == EAGAIN) return;
          return fail(p, std::string("send: ") + std::strerror(errno), now);
        }
        p.requestSent += static_cast<size_t>(w);
      }
      // Interest moves from EPOLLOUT to reading, or to close notice only for stalled players.
      epoll_event ev{};
      ev.data.ptr = &p;
      if (p.stalled) {
        ev.events = EPOLLRDHUP;  // never read; only notice a close
        p.state = State::Body;
      } else {
        ev.events = EPOLLIN;
        p.state = State::Head;
      }
      epoll_ctl(_ep, EPOLL_CTL_MOD, p.fd, &ev);
      return;
    }
    if (p.stalled) {
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) finish(p, now);
      return;
    }
    // A few reads per wake-up keep one fast connection from starving the rest.
    for (int round = 0; round < 4 && p.fd >= 0; ++round) {
      // Every player of this worker reads into the same 256 KiB buffer, which is consumed before
      // the next recv.
      ssize_t r = recv(p.fd, _buf.data(), _buf.size(), 0);
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return fail(p, std::string("recv: ") + std::strerror(errno), now);
      }
      if (r == 0) return finish(p, now);
      now = bench::nowNs();
      const uint8_t* data = _buf.data();
      size_t n = static_cast<size_t>(r);
      if (p.state == State::Head) {
        // before is the head size held before this read, so used below is the part of this read
        // that belongs to the head. Example: 10 bytes held, 50 read, blank line at offset 19:
        // headLen 23, used 13, and the other 37 bytes go to body.
        size_t before = p.head.size();
        p.head.append(reinterpret_cast<const char*>(data), n);
        size_t end = p.head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (p.head.size() > 16384) return fail(p, "response head too long", now);
          continue;
        }
        p.headNs = now;
        size_t headLen = end + 4;
        if (p.head.compare(0, 9, "HTTP/1.1 ") != 0 && p.head.compare(0, 9, "HTTP/1.0 ") != 0) {
          return fail(p, "not an HTTP response", now);
        }
        // The status code starts right after the 9-character version prefix.
        p.status = std::atoi(p.head.c_str() + 9);
        if (p.status != 200) return fail(p, "status " + std::to_string(p.status), now);
        p.state = State::Body;
        size_t used = headLen - before;
        data += used;
        n -= used;
        // Drops the body bytes that were appended to head.
        p.head.resize(headLen);
        if (n == 0) continue;
      }
      body(p, data, n, now);
    }
  }

  // rxWindowBytes counts bytes by arrival time, while record counts windowBytes by the sender's
  // stamp.
  void body(Player& p, const uint8_t* data, size_t n, uint64_t now) {
    if (!p.firstBodyNs) p.firstBodyNs = now;
    p.bodyBytes += n;
    if (now >= _cfg.measureFrom && now < _cfg.measureTo) p.rxWindowBytes += n;
    const size_t size = _cfg.size;
    while (n > 0) {
      if (p.resync) {
        // Look for the next magic; the record is taken to start there.
        p.window = (p.window >> 8) | (static_cast<uint32_t>(*data) << 24);
        ++data;
        --n;
        // window holds the last four bytes, the newest in the top byte. On a match they become the
        // first four bytes of partial, and assembly continues from byte 4.
        if (p.window == bench::kMagic) {
          std::memcpy(p.partial.data(), &p.window, 4);
          p.partialLen = 4;
          p.resync = false;
        }
        continue;
      }
      // Nothing is pending and a whole record lies in the buffer, so it is checked in place
      // without copying.
      if (p.partialLen == 0 && n >= size) {
        if (record(p, data, now)) {
          data += size;
          n -= size;
        } else {
          ++data;  // look for the next record from the following byte on
          --n;
          startResync(p);
        }
        continue;
      }
      // Otherwise partial is topped up; a record split across reads completes on a later call.
      size_t take = std::min(size - p.partialLen, n);
      std::memcpy(p.partial.data() + p.partialLen, data, take);
      p.partialLen += take;
      data += take;
      n -= take;
      if (p.partialLen == size) {
        p.partialLen = 0;
        // A rejected assembled record is searched for a magic inside it before the byte-by-byte
        // scan goes on with new data.
        if (!record(p, p.partial.data(), now)) rescanPartial(p);
      }
    }
  }

  // Each loss of alignment counts once in misaligned, and window restarts empty.
  void startResync(Player& p) {
    ++p.misaligned;
    p.resync = true;
    p.window = 0;
  }

  // A bad record assembled in p.partial: the next record may start inside it.
  void rescanPartial(Player& p) {
    startResync(p);
    const size_t size = _cfg.size;
    // Starts at k = 1 because the magic at offset 0 already failed. A match at k puts the magic at
    // k-3..k, and that tail is moved to the front: with size 1316, a match at k = 10 keeps bytes
    // 7..1315, so partialLen is 1309. Without a match, resync stays set and later bytes continue
    // from the current window.
    for (size_t k = 1; k < size; ++k) {
      p.window = (p.window >> 8) | (static_cast<uint32_t>(p.partial[k]) << 24);
      if (p.window == bench::kMagic) {
        std::memmove(p.partial.data(), p.partial.data() + k - 3, size - (k - 3));
        p.partialLen = size - (k - 3);
        p.resync = false;
        return;
      }
    }
  }

  // Checks one record; false when it is not where a record should start.
  bool record(Player& p, const uint8_t* rec, uint64_t now) {
    // Both magic and trailer must match. A record of another stream is still aligned, so it counts
    // as foreign and is consumed.
    bench::Header h;
    std::memcpy(&h, rec, sizeof h);
    uint64_t trailer;
    std::memcpy(&trailer, rec + _cfg.size - 8, 8);
    if (h.magic != bench::kMagic || trailer != (h.seq ^ bench::kTrailerKey)) return false;
    if (h.stream != p.stream) {
      ++p.foreign;
      return true;
    }
    ++p.datagrams;
    // Uses the sender's stamp, so a record sent inside the window but received late still counts.
    if (h.sentNs >= _cfg.measureFrom && h.sentNs < _cfg.measureTo) p.windowBytes += _cfg.size;
    // Every own-stream record feeds the latency histogram, inside the window or not; a receive
    // time before the stamp counts as 0.
    _latency.add(now > h.sentNs ? now - h.sentNs : 0);
    if (!p.haveSeq) {
      p.haveSeq = true;
      p.firstSeq = p.lastSeq = h.seq;
    } else if (h.seq == p.lastSeq + 1) {
      p.lastSeq = h.seq;
    } else if (h.seq > p.lastSeq) {
      p.lost += h.seq - p.lastSeq - 1;
      p.lastSeq = h.seq;
    } else {
      ++p.dups;  // repeated or out of order
    }
    return true;
  }

  const Config& _cfg;
  std::vector<Player*> _players;
  int _ep = -1;
  std::vector<uint8_t> _buf;
  bench::Histogram _latency;
};

bool parsePlayer(const std::string& text, bool stalled, size_t size, Player& p) {
  size_t at = text.find('@');
  if (at == std::string::npos) return false;
  p.stream = static_cast<uint32_t>(bench::parseU64(text.substr(0, at), "stream"));
  p.stalled = stalled;
  if (!bench::parseUrl(text.substr(at + 1), p.url)) return false;
  p.addr.sin_family = AF_INET;
  p.addr.sin_port = htons(p.url.port);
  std::string host = p.url.host == "localhost" ? "127.0.0.1" : p.url.host;
  if (inet_pton(AF_INET, host.c_str(), &p.addr.sin_addr) != 1) return false;
  p.request = "GET " + p.url.target + " HTTP/1.1\r\nHost: " + p.url.host + ":" + std::to_string(p.url.port) + "\r\n";
  // Some servers read the request in fixed-size chunks and take a short chunk
  // as its end; keep the length off a multiple of 10 so none of them waits.
  if ((p.request.size() + 2) % 10 == 0) p.request += "X: 1\r\n";
  // Example: 58 bytes at this point would make 60 with this CRLF, so the 6-byte extra header
  // brings the total to 66.
  p.request += "\r\n";
  // record and rescanPartial read and write up to size bytes of partial.
  p.partial.resize(size);
  return true;
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  std::vector<std::string> readers, stalled;
  size_t threads = 0;
  std::string jsonPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) bench::die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--player") {
      readers.push_back(val());
    } else if (a == "--stalled") {
      stalled.push_back(val());
    } else if (a == "--size") {
      cfg.size = bench::parseU64(val(), "size");
    } else if (a == "--start-ns") {
      cfg.startNs = bench::parseU64(val(), "start");
    } else if (a == "--end-ns") {
      cfg.endNs = bench::parseU64(val(), "end");
    } else if (a == "--measure-from-ns") {
      cfg.measureFrom = bench::parseU64(val(), "measure-from");
    } else if (a == "--measure-to-ns") {
      cfg.measureTo = bench::parseU64(val(), "measure-to");
    } else if (a == "--connect-gap-us") {
      cfg.gapNs = bench::parseU64(val(), "connect-gap") * 1000;
    } else if (a == "--threads") {
      threads = bench::parseU64(val(), "threads");
    } else if (a == "--json") {
      jsonPath = val();
    } else {
      bench::die("unknown option " + a);
    }
  }
  if (readers.empty() && stalled.empty()) bench::die("no --player");
  if (cfg.size < bench::kMinDatagram || cfg.size > bench::kMaxDatagram) bench::die("size out of range");
  // Without --start-ns the first player connects at once; the measuring window defaults to the
  // whole run.
  if (cfg.startNs == 0) cfg.startNs = bench::nowNs();
  if (cfg.endNs <= cfg.startNs) bench::die("--end-ns must follow --start-ns");
  if (cfg.measureTo == 0) cfg.measureTo = cfg.endNs;
  if (cfg.measureFrom == 0) cfg.measureFrom = cfg.startNs;

  // Each player needs a descriptor, so the soft limit is raised to the hard one; a failure here is
  // ignored.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  // Readers come first, then stalled players, and index order is also connect order.
  std::vector<Player> players(readers.size() + stalled.size());
  for (size_t i = 0; i < players.size(); ++i) {
    bool st = i >= readers.size();
    const std::string& text = st ? stalled[i - readers.size()] : readers[i];
    if (!parsePlayer(text, st, cfg.size, players[i])) bench::die("bad player " + text + " (want STREAM@http://IP:PORT/PATH)");
    players[i].index = static_cast<int>(i);
    players[i].connectAt = cfg.startNs + i * cfg.gapNs;
  }
  // One thread per reader by default, at least 1 and at most 4, and never more threads than
  // players. Example: 2 readers and 5 stalled players give 2 threads.
  if (threads == 0) threads = std::min<size_t>(4, std::max<size_t>(1, readers.size()));
  threads = std::min(threads, players.size());

  std::vector<std::vector<Player*>> shares(threads);
  // Dealing round-robin keeps each share in ascending connectAt order, which Worker::run relies
  // on.
  for (size_t i = 0; i < players.size(); ++i) shares[i % threads].push_back(&players[i]);
  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& share : shares) workers.push_back(std::make_unique<Worker>(cfg, share));
  std::vector<std::thread> pool;
  // workers is not changed while the threads run, so each captured reference stays valid until
  // join.
  for (auto& w : workers) pool.emplace_back([&w] { w->run(); });
  for (auto& t : pool) t.join();

  bench::Histogram lat;
  // Per-worker histograms are only read after every thread has joined.
  for (auto& w : workers) lat.merge(w->latency());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system CPU of the whole process, summed over all threads.
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;

  std::string js = "{\"size\":" + std::to_string(cfg.size);
  js += ",\"measure_from_ns\":" + std::to_string(cfg.measureFrom);
  js += ",\"measure_to_ns\":" + std::to_string(cfg.measureTo);
  js += ",\"cpu_s\":" + std::to_string(cpu);
  js += ",\"latency_ms\":{\"count\":" + std::to_string(lat.count()) + ",\"min\":" + std::to_string(ms(lat.min())) +
        ",\"median\":" + std::to_string(ms(lat.quantile(0.5))) + ",\"p90\":" + std::to_string(ms(lat.quantile(0.9))) +
        ",\"p95\":" + std::to_string(ms(lat.quantile(0.95))) + ",\"p99\":" + std::to_string(ms(lat.quantile(0.99))) +
        ",\"p999\":" + std::to_string(ms(lat.quantile(0.999))) +
        ",\"max\":" + std::to_string(ms(lat.max())) + "}";
  js += ",\"players\":[";
  for (size_t i = 0; i < players.size(); ++i) {
    const Player& p = players[i];
    // Times are milliseconds since the player's connect, and an unset stamp prints null.
    auto rel = [&](uint64_t t) { return t ? std::to_string(ms(t - p.connectNs)) : std::string("null"); };
    if (i) js += ",";
    js += "{\"stream\":" + std::to_string(p.stream);
    js += ",\"stalled\":" + std::string(p.stalled ? "true" : "false");
    js += ",\"status\":" + std::to_string(p.status);
    js += ",\"connected\":" + std::string(p.connectNs ? "true" : "false");
    js += ",\"head_ms\":" + rel(p.headNs);
    js += ",\"first_byte_ms\":" + rel(p.firstBodyNs);
    // True only for players closed before endNs; players still open at the end were closed by run
    // without reaching Done.
    js += ",\"closed_early\":" + std::string(p.state == State::Done ? "true" : "false");
    js += ",\"closed_ms\":" + rel(p.state == State::Done ? p.closedNs : 0);
    js += ",\"body_bytes\":" + std::to_string(p.bodyBytes);
    js += ",\"window_bytes\":" + std::to_string(p.windowBytes);
    js += ",\"rx_window_bytes\":" + std::to_string(p.rxWindowBytes);
    js += ",\"datagrams\":" + std::to_string(p.datagrams);
    js += ",\"first_seq\":" + (p.haveSeq ? std::to_string(p.firstSeq) : std::string("null"));
    js += ",\"last_seq\":" + (p.haveSeq ? std::to_string(p.lastSeq) : std::string("null"));
    js += ",\"lost\":" + std::to_string(p.lost);
    js += ",\"dups\":" + std::to_string(p.dups);
    js += ",\"misaligned\":" + std::to_string(p.misaligned);
    js += ",\"foreign\":" + std::to_string(p.foreign);
    // Bytes of an incomplete record still held when the run ended.
    js += ",\"partial_bytes\":" + std::to_string(p.partialLen);
    js += ",\"error\":\"" + bench::jsonEscape(p.error) + "\"}";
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
