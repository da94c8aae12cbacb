// Fuzzes the request reader (HttpRequest's reading side) over the scripted TCP
// connection: arbitrary bytes, cut into reads of arbitrary sizes, and reading
// ended by the peer's end of stream, by a read error, or not at all (the owner
// destroys the reader while a read is pending).
//
// Input: [flags] [n] [n split sizes] [payload...]
//   flags & 3:  0 end of stream, 1 read error, 2 the reader is destroyed before
//               the end is fed, 3 end of stream and the owner deletes the reader
//               inside its callback
//   split sizes: each (byte % 10) + 1, used in turn to cut the payload into reads
//
// Checked: the owner's callback runs at most once, and exactly once when reading
// ends while the reader exists, with 0 or -1 as the ending says; `request` and
// `path` are substrings of the first line when set; the lines and both members
// are the same as when the same bytes arrive in full reads of 10 bytes; the
// connection is closed exactly once; no resource is left behind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dov2eror/http/HttpRequest.h"
#include "fakes.h"
#include "fuzz_env.h"
#include "pp/tcp_socket.h"

namespace {

using fuzzenv::browser;

fakes::FakeTcp& tcp() {
  static fakes::FakeTcp* fake = [] {
    fuzzenv::startModule();
    auto* t = new fakes::FakeTcp();
    browser().SetInterface(PPB_TCPSOCKET_INTERFACE_1_1, t);
    browser().SetInterface(PPB_TCPSOCKET_INTERFACE_1_0, t);
    return t;
  }();
  return *fake;
}

enum class Ending { kEndOfStream, kError, kDestroyFirst, kDeleteInCallback };

struct Outcome {
  int runs = 0;
  int32_t result = 0;
  std::vector<std::string> headers;
  std::string request;
  std::string path;
  int closes = 0;
};

// The reader's owner, as HttpClient is: it holds the socket and the reader and
// reads `request` and `path` inside the callback.
struct Owner {
  pp::TCPSocket socket;
  std::unique_ptr<HttpRequest> reader;
  bool deleteInCallback = false;
  Outcome out;

  void done(int32_t result) {
    ++out.runs;
    out.result = result;
    out.headers = reader->headers;
    out.request = reader->request;
    out.path = reader->path;
    if (deleteInCallback) reader.reset();
  }
};

// Feeds chunks, then the ending, and returns what the owner saw.
Outcome run(const std::vector<std::string>& chunks, Ending ending) {
  auto conn = std::make_shared<fakes::FakeConn>(0);
  Outcome out;
  {
    Owner owner;
    owner.socket = pp::TCPSocket(pp::PassRef(), browser().AddResource(conn));
    owner.deleteInCallback = (ending == Ending::kDeleteInCallback);
    Owner* self = &owner;
    owner.reader.reset(
        new HttpRequest(owner.socket, pp::CompletionCallback([self](int32_t r) { self->done(r); })));
    for (const std::string& chunk : chunks) tcp().FeedBytes(*conn, chunk);
    if (ending == Ending::kDestroyFirst) {
      fuzzenv::settle();
      const int before = owner.out.runs;
      owner.reader.reset();
      // The end of stream comes after the reader is gone: nothing may run.
      tcp().FeedResult(*conn, 0);
      fuzzenv::settle();
      FUZZ_CHECK(owner.out.runs == before);
    } else {
      tcp().FeedResult(*conn, ending == Ending::kError ? PP_ERROR_CONNECTION_RESET : 0);
      fuzzenv::settle();
      // Reading has ended while the reader exists: exactly one run.
      FUZZ_CHECK(owner.out.runs == 1);
      FUZZ_CHECK(owner.out.result == 0 || owner.out.result == -1);
      owner.reader.reset();
      fuzzenv::settle();
    }
    out = owner.out;
  }
  fuzzenv::settle();
  out.closes = conn->closeCount;
  return out;
}

bool isSubstring(const std::string& part, const std::string& whole) { return whole.find(part) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tcp();
  const size_t baseline = browser().LiveResourceCount();

  const Ending ending = static_cast<Ending>(data[0] & 3);
  size_t n = data[1];
  size_t pos = 2;
  std::vector<size_t> splits;
  for (size_t i = 0; i < n && pos < size; ++i, ++pos) splits.push_back(static_cast<size_t>(data[pos] % 10) + 1);
  if (splits.empty()) splits.push_back(10);
  const std::string payload(reinterpret_cast<const char*>(data + pos), size - pos);

  std::vector<std::string> chunks;
  for (size_t at = 0, i = 0; at < payload.size(); ++i) {
    const size_t len = std::min(splits[i % splits.size()], payload.size() - at);
    chunks.push_back(payload.substr(at, len));
    at += len;
  }

  const Outcome got = run(chunks, ending);
  FUZZ_CHECK(got.runs <= 1);
  FUZZ_CHECK(got.closes == 1);
  FUZZ_CHECK(browser().LiveResourceCount() == baseline);
  if (got.runs == 0) return 0;

  if (!got.request.empty() || !got.path.empty()) {
    FUZZ_CHECK(!got.headers.empty());
    FUZZ_CHECK(isSubstring(got.request, got.headers[0]));
    FUZZ_CHECK(isSubstring(got.path, got.headers[0]));
    FUZZ_CHECK(!got.request.empty());
  }
  // -1 only for a read error; a short read or the blank line may end reading first.
  if (ending != Ending::kError) FUZZ_CHECK(got.result == 0);

  // The reads that reached the reader: up to the first short one, else all.
  std::string delivered;
  for (const std::string& chunk : chunks) {
    delivered += chunk;
    if (chunk.size() < 10) break;
  }
  std::vector<std::string> full;
  for (size_t at = 0; at < delivered.size(); at += 10) full.push_back(delivered.substr(at, 10));
  const Outcome canonical = run(full, Ending::kEndOfStream);
  FUZZ_CHECK(canonical.headers == got.headers);
  FUZZ_CHECK(canonical.request == got.request);
  FUZZ_CHECK(canonical.path == got.path);
  FUZZ_CHECK(browser().LiveResourceCount() == baseline);
  return 0;
}
