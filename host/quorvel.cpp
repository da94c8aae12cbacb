// quorvel: runs the module as a native program. This host plays the browser's
// part: it starts the module, makes one instance, hands it control messages
// (from the command line, then one per line of standard input) and writes every
// message the module posts to standard output. It serves until SIGINT or SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "pp/var.h"
#include "ppb/browser.h"

namespace {

const char kUsage[] =
    "Usage: quorvel [--help] [--] [MESSAGE...]\n"
    "\n"
    "Runs the Quorvel UDP multicast to HTTP relay as a native program.\n"
    "\n"
    "Each MESSAGE argument is handed to the module as one control message, in\n"
    "order; after them every line read from standard input is one more message\n"
    "(without its line feed; empty and malformed lines are passed on as well and\n"
    "the module ignores what it does not understand). Everything the module\n"
    "sends back is written to standard output, one JSON object per line.\n"
    "The program keeps serving after standard input ends, until SIGINT or\n"
    "SIGTERM, and then exits with status 0.\n"
    "\n"
    "Control message (JSON):\n"
    "  {\"action\":\"getLoad\",\"id\":1,\"params\":{\"port\":8080,\"preBufferingTime\":0}}\n"
    "opens the HTTP listener on the given TCP port (its low 16 bits, on all IPv4\n"
    "interfaces) and answers\n"
    "  {\"data\":{\"port\":8080,\"type\":\"loaded\"},\"id\":1,\"success\":true}\n"
    "followed by the outcome of opening the port:\n"
    "  {\"data\":{\"message\":\"Listening...\",\"result\":0,\"type\":\"listen\"},\"id\":-1,\"success\":true}\n"
    "or, when it failed, \"message\":\"Error\" with a negative \"result\" (-102: the\n"
    "port could not be bound, e.g. it is already in use). Another getLoad\n"
    "restarts the listener and drops every connected player.\n"
    "\n"
    "HTTP:\n"
    "  http://HOST:PORT/udp/GROUP[:UDPPORT][?prebuffering=MS]\n"
    "      joins the multicast GROUP (UDP port 80 when none is given) and streams\n"
    "      the datagrams' payloads as one open-ended response, e.g.\n"
    "      ffplay http://127.0.0.1:8080/udp/239.1.1.1:1234\n"
    "      prebuffering=MS collects about MS milliseconds of data per write\n"
    "      (about 10 KB at least, about 1 MB at most).\n"
    "      A name that does not resolve gets the 200 head and a closed\n"
    "      connection; an address that cannot be joined, the head and no data.\n"
    "  http://HOST:PORT/status\n"
    "      a small JSON document with the number of bytes relayed so far.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this text and exit\n"
    "  --           treat every following argument as a message\n";

// Writes every byte of a message to standard output and flushes it.
void WriteOut(const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads standard input on its own thread and posts each line to the loop, so a
// terminal, a pipe, a file or /dev/null all work the same. Stop() wakes the
// thread through a pipe and joins it.
class StdinReader {
 public:
  StdinReader(asio::io_context& io, PP_Instance instance) : io_(io), instance_(instance) {}
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;
  ~StdinReader() { Stop(); }

  bool Start() {
    if (::pipe(wake_) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      const char byte = 0;
      ssize_t ignored = ::write(wake_[1], &byte, 1);
      (void)ignored;
      thread_.join();
    }
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  void Run() {
    std::string line;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      if ((fds[0].revents & POLLNVAL) != 0) return;
      ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      const char* begin = buffer.data();
      const char* end = begin + n;
      while (begin < end) {
        const char* lf = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
        if (lf == nullptr) {
          line.append(begin, end);
          break;
        }
        line.append(begin, lf);
        Deliver(std::move(line));
        line.clear();
        begin = lf + 1;
      }
    }
    // A last line without a line feed is a message too.
    if (!line.empty()) Deliver(std::move(line));
  }

  void Deliver(std::string text) {
    PP_Instance instance = instance_;
    asio::post(io_, [instance, text = std::move(text)] {
      ppb::Browser& browser = ppb::Browser::Get();
      browser.SendMessage(instance, pp::Var(text));
      browser.TakeMessages(instance);
    });
  }

  asio::io_context& io_;
  PP_Instance instance_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Standard descriptors that were closed are opened on /dev/null, so that no
  // socket opened later takes their number (and stdin or stdout with it).
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) return 1;
  }

  std::vector<std::string> messages;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        options_done = true;
      } else if (arg == "-h" || arg == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        std::fprintf(stderr, "quorvel: unknown option '%s'\nTry 'quorvel --help'.\n", arg.c_str());
        return 2;
      }
      continue;
    }
    messages.push_back(arg);
  }

  // A closed standard output must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  ppb::Browser& browser = ppb::Browser::Get();
  browser.SetMessageSink([](PP_Instance, const pp::Var& message) {
    WriteOut(message.is_string() ? message.AsString() : message.DebugString() + "\n");
  });

  asio::signal_set signals(browser.io(), SIGINT, SIGTERM);
  signals.async_wait([&browser](const std::error_code& error, int) {
    if (!error) browser.Stop();
  });

  int32_t started = browser.StartModule();
  if (started != PP_OK) {
    std::fprintf(stderr, "quorvel: the module did not start (result %d)\n", static_cast<int>(started));
    return 1;
  }
  PP_Instance instance = browser.CreateInstance();
  if (instance == 0) {
    std::fprintf(stderr, "quorvel: the module refused to create an instance\n");
    browser.ShutdownModule();
    return 1;
  }

  for (const std::string& message : messages) {
    browser.SendMessage(instance, pp::Var(message));
    // What the module posted is on standard output already; keep no record of it.
    browser.TakeMessages(instance);
  }

  StdinReader reader(browser.io(), instance);
  if (!reader.Start()) {
    std::fprintf(stderr, "quorvel: cannot watch standard input: %s\n", std::strerror(errno));
  }

  browser.Run();

  reader.Stop();
  signals.cancel();
  browser.DestroyInstance(instance);
  browser.ShutdownModule();
  std::fflush(stdout);
  return 0;
}
