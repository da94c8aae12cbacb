// bench_floor: the smallest relay that serves the benchmark's URLs, as a
// yardstick. It does nothing per datagram but one receive and one send per
// player, on one thread with epoll.
//
//   bench_floor --port P [--shared] [--nodelay] [--rcvbuf BYTES]
//
// GET /udp/GROUP[:PORT][?...] (GROUP an IPv4 address, PORT 80 by default) gets
// "HTTP/1.1 200 OK\r\n\r\n" and then the group's datagram payloads back to back.
// Anything else gets a 404 head and is closed. URL arguments are ignored.
//
// Default: every player gets its own UDP socket joined to its group, and each
// datagram it receives is sent to that player (one recv + one send).
// --shared: one UDP socket per group, and each datagram is sent to every
// player of the group in turn (one recv per datagram + one send per player).
//
// --nodelay sets TCP_NODELAY on the players' connections; --rcvbuf sets the
// UDP sockets' receive buffer (default: the system's).
//
// A player that cannot take a whole datagram keeps the unsent tail of that one
// datagram; further datagrams are dropped for it until the tail has gone out,
// so what a slow player gets is always whole datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace {

constexpr char kHead[] = "HTTP/1.1 200 OK\r\n\r\n";
constexpr char kNotFound[] = "HTTP/1.1 404 OK\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
constexpr size_t kMaxDatagramRead = 65536;

struct Handler {
  virtual ~Handler() = default;
  virtual void onEvent(uint32_t events) = 0;
};

class Relay;

struct Feed;

struct Conn : Handler {
  Relay* relay = nullptr;
  int fd = -1;
  std::string request;
  bool streaming = false;
  std::vector<uint8_t> tail;  // unsent end of one datagram
  size_t tailOff = 0;
  Feed* feed = nullptr;       // the feed this player is attached to
  void onEvent(uint32_t events) override;
  // Sends one datagram; false when the connection has failed.
  bool deliver(const uint8_t* data, size_t n);
};

struct Feed : Handler {
  Relay* relay = nullptr;
  int fd = -1;
  std::string key;
  std::vector<Conn*> conns;
  void onEvent(uint32_t events) override;
};

class Relay {
 public:
  bool shared = false;
  bool nodelay = false;
  int rcvbuf = 0;
  uint64_t dropped = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxDatagramRead);

  void listenOn(uint16_t port) {
    _ep = epoll_create1(EPOLL_CLOEXEC);
    _lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(_lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(_lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) bench::die("bind: " + std::string(std::strerror(errno)));
    if (listen(_lfd, 128) < 0) bench::die("listen failed");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(_ep, EPOLL_CTL_ADD, _lfd, &ev);
  }

  void run() {
    std::vector<epoll_event> evs(512);
    for (;;) {
      int n = epoll_wait(_ep, evs.data(), static_cast<int>(evs.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        bench::die("epoll_wait failed");
      }
      for (int i = 0; i < n; ++i) {
        if (!evs[i].data.ptr) {
          acceptAll();
        } else if (!isGone(static_cast<Handler*>(evs[i].data.ptr))) {
          static_cast<Handler*>(evs[i].data.ptr)->onEvent(evs[i].events);
        }
      }
      reap();
    }
  }

  void watch(int fd, uint32_t events, Handler* h, bool add) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = h;
    epoll_ctl(_ep, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  }

  // Opens (or, shared, finds) the feed for a group and attaches the player.
  bool attach(Conn* c, const std::string& group, uint16_t port) {
    std::string key = group + ":" + std::to_string(port);
    Feed* f = nullptr;
    if (shared) {
      auto it = _shared.find(key);
      if (it != _shared.end()) f = it->second;
    }
    if (!f) {
      in_addr g{};
      if (inet_pton(AF_INET, group.c_str(), &g) != 1) return false;
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      ip_mreq m{};
      m.imr_multiaddr = g;
      m.imr_interface.s_addr = htonl(INADDR_ANY);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
          setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0) {
        close(fd);
        return false;
      }
      f = new Feed;
      f->relay = this;
      f->fd = fd;
      f->key = key;
      watch(fd, EPOLLIN, f, true);
      if (shared) _shared[key] = f;
    }
    f->conns.push_back(c);
    c->feed = f;
    return true;
  }

  void drop(Conn* c) {
    if (c->fd < 0) return;
    epoll_ctl(_ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
    if (Feed* f = c->feed) {
      f->conns.erase(std::remove(f->conns.begin(), f->conns.end(), c), f->conns.end());
      if (f->conns.empty()) {
        epoll_ctl(_ep, EPOLL_CTL_DEL, f->fd, nullptr);
        close(f->fd);
        f->fd = -1;
        _shared.erase(f->key);
        _gone.push_back(f);
      }
      c->feed = nullptr;
    }
    _gone.push_back(c);
  }

 private:
  void acceptAll() {
    for (;;) {
      int fd = accept4(_lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (nodelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      Conn* c = new Conn;
      c->relay = this;
      c->fd = fd;
      watch(fd, EPOLLIN, c, true);
    }
  }

  bool isGone(Handler* h) const { return std::find(_gone.begin(), _gone.end(), h) != _gone.end(); }

  void reap() {
    for (Handler* h : _gone) delete h;
    _gone.clear();
  }

  int _ep = -1, _lfd = -1;
  std::map<std::string, Feed*> _shared;
  std::vector<Handler*> _gone;
};

bool startsWithNoCase(const std::string& s, size_t at, const char* word) {
  size_t n = std::strlen(word);
  if (s.size() < at + n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  }
  return true;
}

void Conn::onEvent(uint32_t events) {
  if (streaming) {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) relay->drop(this);
    return;
  }
  char b[2048];
  ssize_t r = recv(fd, b, sizeof b, 0);
  if (r <= 0) {
    if (r < 0 && errno == EAGAIN) return;
    return relay->drop(this);
  }
  request.append(b, static_cast<size_t>(r));
  size_t eol = request.find("\r\n");
  if (eol == std::string::npos) {
    if (request.size() > 65536) relay->drop(this);
    return;
  }
  // "GET /udp/GROUP[:PORT][?ARGS] HTTP/1.1"
  std::string line = request.substr(0, eol);
  std::string group;
  uint16_t port = 80;
  bool ok = false;
  if (startsWithNoCase(line, 0, "get ") && startsWithNoCase(line, 4, "/udp/")) {
    size_t s = 9;
    size_t e = line.find_first_of("? ", s);
    std::string addr = line.substr(s, e == std::string::npos ? std::string::npos : e - s);
    size_t colon = addr.rfind(':');
    group = addr.substr(0, colon);
    if (colon != std::string::npos) port = static_cast<uint16_t>(std::strtoul(addr.c_str() + colon + 1, nullptr, 10));
    ok = !group.empty();
  }
  if (!ok) {
    send(fd, kNotFound, sizeof kNotFound - 1, MSG_NOSIGNAL);
    return relay->drop(this);
  }
  if (send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kHead - 1)) return relay->drop(this);
  streaming = true;
  relay->watch(fd, EPOLLRDHUP, this, false);
  // A group that cannot be joined leaves the player with the head only.
  relay->attach(this, group, port);
}

bool Conn::deliver(const uint8_t* data, size_t n) {
  if (tailOff < tail.size()) {
    ssize_t w = send(fd, tail.data() + tailOff, tail.size() - tailOff, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN) return false;
    if (w > 0) tailOff += static_cast<size_t>(w);
    if (tailOff < tail.size()) {
      ++relay->dropped;
      return true;
    }
  }
  ssize_t w = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0) {
    if (errno != EAGAIN) return false;
    ++relay->dropped;
    return true;
  }
  if (static_cast<size_t>(w) < n) {
    tail.assign(data + w, data + n);
    tailOff = 0;
  }
  return true;
}

void Feed::onEvent(uint32_t) {
  // Drain what is queued, a bounded number per wake-up to stay fair.
  for (int k = 0; k < 64 && fd >= 0; ++k) {
    ssize_t r = recv(fd, relay->buf.data(), relay->buf.size(), 0);
    if (r < 0) return;
    if (r == 0) continue;
    // Backwards, since a failing player is removed from conns (the last one
    // also closes this feed, which is only freed after the event loop pass).
    for (size_t i = conns.size(); i-- > 0;) {
      Conn* c = conns[i];
      if (!c->deliver(relay->buf.data(), static_cast<size_t>(r))) relay->drop(c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Relay relay;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) bench::die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--port") {
      port = static_cast<int>(bench::parseU64(val(), "port"));
    } else if (a == "--shared") {
      relay.shared = true;
    } else if (a == "--nodelay") {
      relay.nodelay = true;
    } else if (a == "--rcvbuf") {
      relay.rcvbuf = static_cast<int>(bench::parseU64(val(), "rcvbuf"));
    } else {
      bench::die("unknown option " + a);
    }
  }
  if (port <= 0 || port > 65535) bench::die("need --port");
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  relay.listenOn(static_cast<uint16_t>(port));
  relay.run();
}
