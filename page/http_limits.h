// http_limits.h: what one page visitor, or all of them, can make the host hold.
//
// The page shares the host with the registry's saves, which need a few
// descriptors of their own at any moment. So the page takes at most
// `connections` connections at once, workers and waiting ones together; a
// connection past that is answered 503 and closed on the spot by the accept
// loop, before it costs a thread. Each connection carries one request, which
// must arrive whole, headers and body, within `request_deadline`: a visitor
// who sends a byte a second is cut (408) instead of holding a worker for
// ever. The header block may hold at most kHeaderBytes in at most
// kHeaderLines lines (431), and a body at most kBodyBytes (413); the bytes
// read for one request are never more than these.
//
// LimitedHttpServer is cpp-httplib's server with these limits: it reads the
// header block itself, bounded, and hands the library a stream that serves
// the request from there.
#ifndef VARPAGE_HTTP_LIMITS_H_
#define VARPAGE_HTTP_LIMITS_H_

#include <chrono>
#include <cstddef>

#include <httplib.h>

#include "var.h"

namespace varpage {

// The header block of one request: the request line and every header line.
constexpr size_t kHeaderBytes = 16 * 1024;
constexpr size_t kHeaderLines = 100;
// The body of a request that takes one (a write: a name and a value in JSON).
constexpr size_t kBodyBytes = 8 * 1024;

// Within the descriptors the remote-call server keeps free of its peers, so
// that the page's visitors never take those a save needs (var.h has the
// numbers, for the start-up option).
constexpr int kDefaultPageConnections = VAR_PAGE_CONNECTIONS_DEFAULT;
constexpr int kMostPageConnections = VAR_PAGE_CONNECTIONS_MOST;
constexpr std::chrono::milliseconds kDefaultRequestDeadline{VAR_PAGE_DEADLINE_MS_DEFAULT};

struct PageLimits {
  int connections = kDefaultPageConnections;
  std::chrono::milliseconds request_deadline = kDefaultRequestDeadline;
};

class LimitedHttpServer : public httplib::Server {
 public:
  // Up to `workers` of the connections are served at once, the rest wait.
  LimitedHttpServer(const PageLimits &limits, int workers);

 private:
  bool process_and_close_socket(socket_t sock) override;

  const PageLimits limits_;
};

}  // namespace varpage

#endif  // VARPAGE_HTTP_LIMITS_H_
