// http_address.h: the ADDRESS:PORT that --http names, and whether it is
// reachable only from this machine.
//
// The page has no access control of its own, so varhost serves it on a
// loopback address unless told explicitly to do otherwise.
#ifndef VARHOST_HTTP_ADDRESS_H_
#define VARHOST_HTTP_ADDRESS_H_

#include <string>

namespace varhost {

struct HttpAddress {
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;      // 0: any free port
};

// Parses "HOST:PORT" ("[::1]:PORT" for IPv6). Answers "" and fills *address,
// or a sentence saying what is wrong.
std::string ParseHttpAddress(const std::string &text, HttpAddress *address);

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(const std::string &host);

// The host of a request's Host header ("HOST", "HOST:PORT" or "[V6]:PORT"),
// without brackets.
std::string HostOfHostHeader(const std::string &header);

}  // namespace varhost

#endif  // VARHOST_HTTP_ADDRESS_H_
