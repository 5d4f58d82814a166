// http_address.h: the ADDRESS:PORT that --http names, and whether it is
// reachable only from this machine.
//
// The page has no access control of its own, so it is served on a
// loopback address unless told explicitly to do otherwise.
#ifndef VARPAGE_HTTP_ADDRESS_H_
#define VARPAGE_HTTP_ADDRESS_H_

#include <string>
#include <vector>

namespace varpage {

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

// Whether a request's Host header names the page as it is served, so that
// a name of another site made to point here (DNS rebinding) is refused: a
// loopback name on a loopback page, the served address itself (any address
// of this machine when it serves them all), or a name of `allowed`.
bool IsServedHost(const std::string &header, const HttpAddress &served,
                  const std::vector<std::string> &allowed);

}  // namespace varpage

#endif  // VARPAGE_HTTP_ADDRESS_H_
