// Trimming, the listening port's byte order, host splitting and URL arguments.
#include <gtest/gtest.h>

#include <cstring>

#include "dov2eror/Utils.h"

namespace {

bool bigEndianHost() {
  const uint32_t probe = 0x01020304u;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

TEST(Trim, Cases) {
  struct Case {
    std::string in, left, right, both;
  };
  // The six characters are the ones isspace accepts in the C locale, and the table shows that only
  // these are stripped: NUL, the byte 0xA0 and the bytes of a UTF-8 letter stay, and a string of
  // only whitespace becomes empty.
  const std::string ws = " \t\n\v\f\r";
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {ws, "", "", ""},
      {" GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n", " GET / HTTP/1.1", "GET / HTTP/1.1"},
      {ws + "a b" + ws, "a b" + ws, ws + "a b", "a b"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
      {"\xC3\xA9 ", "\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::string l = c.in, r = c.in, b = c.in;
    ltrim(l);
    rtrim(r);
    trim(b);
    EXPECT_EQ(c.left, l);
    EXPECT_EQ(c.right, r);
    EXPECT_EQ(c.both, b);
    const std::string original = c.in;
    // trimmed works on a const string and returns the result, so the next check proves the input
    // was left as it was.
    EXPECT_EQ(c.both, trimmed(original));
    EXPECT_EQ(c.in, original);
  }
}

TEST(NetworkPort, Values) {
  const std::vector<std::pair<uint16_t, uint16_t>> littleEndian = {
      {0, 0}, {80, 20480}, {8080, 36895}, {32768, 128}, {40000, 16540}, {65535, 65535}};
  for (const auto& c : littleEndian) {
    // getNetworkPort takes and returns int16_t, so values go through uint16_t to keep ports above
    // 32767. For example, port 80 is 0x0050, which swaps to 0x5000, or 20480, on a little-endian
    // host.
    const uint16_t got = static_cast<uint16_t>(Utils::getNetworkPort(static_cast<int16_t>(c.first)));
    EXPECT_EQ(bigEndianHost() ? c.first : c.second, got) << c.first;
  }
  // Whatever the host, the result stored in memory holds the port's bytes high first.
  for (uint32_t port = 0; port <= 65535; ++port) {
    // Every port is checked for the stored byte order. For example, 8080 is 0x1F90 and must be
    // stored as 0x1F then 0x90.
    const int16_t n = Utils::getNetworkPort(static_cast<int16_t>(port));
    uint8_t bytes[2];
    std::memcpy(bytes, &n, 2);
    ASSERT_EQ(port >> 8, bytes[0]);
    ASSERT_EQ(port & 0xFF, bytes[1]);
  }
}

TEST(ParseHost, Table) {
  struct Case {
    std::string host, hostname;
    int port;
  };
  // The expected values split the host at the last colon and use the default port 80 only when
  // there is no colon. The port is read as a leading signed number and clamped to the int range,
  // so "?..." after the digits is dropped and a value with no digits gives 0.
  const std::vector<Case> cases = {
      {"239.0.0.1:5000", "239.0.0.1", 5000},
      {"239.0.0.1", "239.0.0.1", 80},
      {"", "", 80},
      {"host:", "host", 0},
      {"host:1234?prebuffering=500", "host", 1234},
      {"host?prebuffering=500", "host?prebuffering=500", 80},
      {"host:1234?a=b:x", "host:1234?a=b", 0},
      {"a:1:2", "a:1", 2},
      {"[::1]:80", "[::1]", 80},
      {"::1", ":", 1},
      {":80", "", 80},
      {"host:abc", "host", 0},
      {"host: 42x", "host", 42},
      {"host:-1", "host", -1},
      {"host:+7", "host", 7},
      {"host:99999", "host", 99999},
      {"host:2147483648", "host", 2147483647},
      {"host:-2147483649", "host", -2147483647 - 1},
      {"host:99999999999999999999999", "host", 2147483647},
  };
  for (const Case& c : cases) {
    // Sentinel values prove that both outputs are overwritten in every case, even when the result
    // is empty or 0.
    int port = 12345;
    std::string hostname = "stale";
    Utils::getParseHost(c.host, 80, port, hostname);
    EXPECT_EQ(c.hostname, hostname) << c.host;
    EXPECT_EQ(c.port, port) << c.host;
  }
}

TEST(UrlArgument, Table) {
  struct Case {
    std::string url, name, result;
  };
  // Only text after the first '?' is searched, in '&'-separated pairs split at their first '='.
  // Names match regardless of case, the first match wins, and values come back undecoded. A
  // missing argument and an empty value both give "".
  const std::vector<Case> cases = {
      {"udp/239.0.0.1:5000?prebuffering=2000", "prebuffering", "2000"},
      {"udp/239.0.0.1:5000", "prebuffering", ""},
      {"?a=1&b=2", "b", "2"},
      {"?a=1&b=2", "z", ""},
      {"?A=1", "a", "1"},
      {"?a=1", "A", "1"},
      {"?a=XyZ", "a", "XyZ"},
      {"?a", "a", ""},
      {"?a=", "a", ""},
      {"?=x", "a", ""},
      {"?=x", "", "x"},
      {"?a=1=2", "a", "1=2"},
      {"?a=1&a=2", "a", "1"},
      {"x?a=1?b=2", "a", "1?b=2"},
      {"x?a=1?b=2", "b", ""},
      {"?&&a=1&", "a", "1"},
      {"?a=1#top", "a", "1#top"},
      {"?a=%41+b", "a", "%41+b"},
      {"? a=1", "a", ""},
      {"a=1", "a", ""},
      {"x?", "a", ""},
      {"", "a", ""},
  };
  // The url and the name are printed with a failure so the row can be identified.
  for (const Case& c : cases) EXPECT_EQ(c.result, Utils::getUrlArgument(c.url, c.name)) << c.url << " " << c.name;
}

}  // namespace
