/*
 * Text and number helpers for the proxy: a host-to-network port swap, an atoi that cannot
 * overflow, a host:port splitter built on it, and a case-blind lookup of query arguments. Only
 * ASCII A-Z are folded to lower case.
 */
#include "dov2eror/Utils.h"

#include <climits>

namespace {

unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(lowerAscii(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int16_t Utils::getNetworkPort(int16_t value) {
  union {
    uint32_t integer32;
    uint8_t integer8[4];
  } data;
  data.integer32 = 0x01020304u;
  // Byte order is found at run time: a big-endian host stores the 0x01 byte first, so the port is
  // already in network order.
  if (data.integer8[0] == 1) return value;  // big-endian host
  uint16_t bits = static_cast<uint16_t>(value);
  // Swaps the two bytes, e.g. 8080 (0x1F90) becomes 0x901F.
  uint16_t swapped = static_cast<uint16_t>(((bits & 0x00FFu) << 8) | ((bits & 0xFF00u) >> 8));
  return static_cast<int16_t>(swapped);
}

int Utils::parseInt(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (isTrimSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  long long value = 0;
  // The negative limit is 2147483648, so INT_MIN itself is reachable; after saturating, further
  // digits are still consumed but ignored, e.g. "99999999999" gives INT_MAX.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : static_cast<long long>(INT_MAX);
  bool saturated = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (!saturated) {
      value = value * 10 + (*p - '0');
      if (value >= limit) {
        value = limit;
        saturated = true;
      }
    }
  }
  return negative ? static_cast<int>(-value) : static_cast<int>(value);
}

void Utils::getParseHost(const std::string& host, const int& default_port, int& port, std::string& hostname) {
  // The last colon, so "a:b:80" gives host "a:b" and port 80.
  std::string::size_type pos = host.rfind(':');
  if (pos == std::string::npos) {
    hostname = host;
    port = default_port;
    return;
  }
  hostname = host.substr(0, pos);
  // An empty port after the colon reads as 0, not default_port.
  port = parseInt(host.c_str() + pos + 1);
}

std::string Utils::getUrlArgument(const std::string& url, std::string name) {
  std::string result;
  name = lowered(name);
  std::string::size_type start = url.find('?');
  if (start == std::string::npos) return result;
  ++start;
  if (start >= url.size()) return result;
  for (;;) {
    std::string::size_type end = url.find('&', start);
    bool last = (end == std::string::npos);
    if (last) end = url.size();
    std::string current = url.substr(start, end - start);
    std::string::size_type index = current.find('=');
    std::string attributeName = (index == std::string::npos) ? current : current.substr(0, index);
    std::string attributeValue = (index == std::string::npos) ? std::string() : current.substr(index + 1);
    // An argument without '=' matches with an empty value; values are not percent-decoded and the
    // first match wins, e.g. "?A=1&a=2" gives "1".
    if (lowered(attributeName) == name) {
      result = attributeValue;
      break;
    }
    if (last) break;
    start = end + 1;
  }
  return result;
}
