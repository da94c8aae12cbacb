// Fuzzes the text functions: Utils::getParseHost, Utils::getUrlArgument, the
// trims and Utils::getNetworkPort.
//
// Input: [default port: 2 bytes] [text...], the text cut at its first 0x00 into
// the url (or host) and the argument name.
//
// Checked: the host name is a prefix of the host text and is exactly the text
// before the last colon, or the whole text with the default port when there is
// no colon; an argument's value is a substring of the url, found after its
// first "?"; trimming leaves no white space at either end and only removes it;
// exchanging a port's bytes twice gives the port back.
#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dov2eror/Utils.h"
#include "fuzz_env.h"

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void checkTrimmed(const std::string& text) {
  const std::string t = trimmed(text);
  FUZZ_CHECK(text.find(t) != std::string::npos);
  if (!t.empty()) {
    FUZZ_CHECK(!isSpace(t.front()));
    FUZZ_CHECK(!isSpace(t.back()));
  }
  // Only white space went, and only at the ends.
  const std::string::size_type at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string::npos) {
    FUZZ_CHECK(t.empty());
  } else {
    FUZZ_CHECK(text.compare(at, t.size(), t) == 0);
    for (std::string::size_type i = at + t.size(); i < text.size(); ++i) FUZZ_CHECK(isSpace(text[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int defaultPort = static_cast<int16_t>(data[0] | (data[1] << 8));
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string::size_type nul = text.find('\0');
  const std::string url = text.substr(0, nul);
  const std::string name = nul == std::string::npos ? std::string("prebuffering") : text.substr(nul + 1);

  // Host and port.
  int port = 12345;
  std::string hostname = "unchanged";
  Utils::getParseHost(url, defaultPort, port, hostname);
  FUZZ_CHECK(url.compare(0, hostname.size(), hostname) == 0);
  const std::string::size_type colon = url.rfind(':');
  if (colon == std::string::npos) {
    FUZZ_CHECK(hostname == url);
    FUZZ_CHECK(port == defaultPort);
  } else {
    FUZZ_CHECK(hostname.size() == colon);
    FUZZ_CHECK(port == Utils::parseInt(url.c_str() + colon + 1));
  }

  // URL argument.
  const std::string value = Utils::getUrlArgument(url, name);
  FUZZ_CHECK(url.find(value) != std::string::npos);
  if (!value.empty()) {
    const std::string::size_type query = url.find('?');
    FUZZ_CHECK(query != std::string::npos);
    FUZZ_CHECK(url.find(value, query + 1) != std::string::npos);
  }
  // Decimal numbers are read as the C library reads them, cut to the int range.
  long long wide = std::strtoll(url.c_str(), nullptr, 10);
  if (wide > INT_MAX) wide = INT_MAX;
  if (wide < INT_MIN) wide = INT_MIN;
  FUZZ_CHECK(Utils::parseInt(url.c_str()) == static_cast<int>(wide));

  checkTrimmed(url);
  checkTrimmed(name);

  const int16_t p = static_cast<int16_t>(defaultPort);
  FUZZ_CHECK(Utils::getNetworkPort(Utils::getNetworkPort(p)) == p);
  return 0;
}
