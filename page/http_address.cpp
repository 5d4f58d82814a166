// http_address.cpp: parsing and classifying the address of --http.
#include "http_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace varpage {
namespace {

// Splits an ADDRESS:PORT text into host and port, and decides from a request's Host header whether
// it names the page being served. ParseHttpAddress stores the host without brackets, the same form
// HostOfHostHeader returns, so IsServedHost can compare the two directly. Hosts are judged as text
// or as parsed address literals; no name is looked up.
constexpr int kHighestPort = 65535;
constexpr unsigned char kLoopbackFirstOctet = 127;

bool ParsePort(const std::string &text, int *port) {
  // The length is limited before the sum: five digits reach at most 99999, which cannot overflow a
  // 32-bit int, so the range check below sees the true value. Leading zeros count too, so
  // "0000080" is refused.
  if (text.empty() || text.size() > std::strlen("65535")) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > kHighestPort) return false;
  *port = value;
  return true;
}

bool IsAddressLiteral(const std::string &host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool IsWildcard(const std::string &host) { return host == "0.0.0.0" || host == "::"; }

// Names differ from one another in letter case alone only on paper.
bool SameName(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string ParseHttpAddress(const std::string &text, HttpAddress *address) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:80" splits into "[::1]" and "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "expected ADDRESS:PORT, got \"" + text + "\"";
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return "no address before the port in \"" + text + "\"";
  int port = 0;
  if (!ParsePort(text.substr(colon + 1), &port))
    return "the port in \"" + text + "\" is not 0 to 65535";
  // Written only after both parts have passed, so a refused text leaves *address as it was.
  address->host = host;
  address->port = port;
  return "";
}

bool IsLoopbackHost(const std::string &host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so its first byte in memory is the first octet whatever the
    // machine's endianness: 127 for 127.255.0.9.
    return reinterpret_cast<const unsigned char *>(&v4.s_addr)[0] == kLoopbackFirstOctet;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string HostOfHostHeader(const std::string &header) {
  if (!header.empty() && header.front() == '[') {
    const size_t close = header.find(']');
    // For "[::1]:8080" the bracket closes at 4, and three characters from 1 give "::1". An
    // unclosed bracket gives an empty host, which IsServedHost refuses.
    return close == std::string::npos ? std::string() : header.substr(1, close - 1);
  }
  // Without a colon, find returns npos and substr keeps the whole header.
  return header.substr(0, header.find(':'));
}

// A browser sends an address literal only when it connected to that address
// itself, so a literal cannot be a rebound name; a page served on every
// address answers to any of them.
bool IsServedHost(const std::string &header, const HttpAddress &served,
                  const std::vector<std::string> &allowed) {
  const std::string host = HostOfHostHeader(header);
  if (host.empty()) return false;
  if (IsLoopbackHost(served.host) && IsLoopbackHost(host)) return true;
  if (SameName(host, served.host)) return true;
  if (IsWildcard(served.host) && IsAddressLiteral(host)) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string &name) { return SameName(host, name); });
}

}  // namespace varpage
