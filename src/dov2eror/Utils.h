#pragma once

#include <cstdint>
#include <string>

// White space here is exactly space, tab, line feed, vertical tab, form feed and
// carriage return, whatever the locale.
namespace {

inline bool isTrimSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Strips leading white space in place.
inline void ltrim(std::string& s) {
  std::string::size_type i = 0;
  while (i < s.size() && isTrimSpace(static_cast<unsigned char>(s[i]))) ++i;
  s.erase(0, i);
}

// Strips trailing white space in place.
inline void rtrim(std::string& s) {
  std::string::size_type n = s.size();
  while (n > 0 && isTrimSpace(static_cast<unsigned char>(s[n - 1]))) --n;
  s.erase(n);
}

inline void trim(std::string& s) {
  ltrim(s);
  rtrim(s);
}

inline std::string trimmed(std::string s) {
  trim(s);
  return s;
}

}  // namespace

class Utils {
 public:
  Utils() = delete;

  // The port's 16 bits in network byte order (bytes exchanged on a little-endian host).
  static int16_t getNetworkPort(int16_t value);

  // Splits "host[:port]" at its last colon; port is read like atoi. Without a colon
  // the whole text is the host and the port is default_port.
  static void getParseHost(const std::string& host, const int& default_port, int& port, std::string& hostname);

  // The value of the first query argument called name (names compared without regard
  // to the case of A-Z), or the empty text.
  static std::string getUrlArgument(const std::string& url, std::string name);

  // atoi without undefined behaviour: out-of-range numbers give the nearest limit.
  static int parseInt(const char* text);
};
