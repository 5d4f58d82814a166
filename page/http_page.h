// http_page.h: the live web page, served by the page library (varpage.h).
//
// GET / (and its script and style) is the page; GET /events is the change
// feed as server-sent events (see http_feed_stream.h); POST /api/set writes
// one value, and exists only when writing was allowed. The server runs on a
// thread of its own, started after var_init and stopped before var_deinit:
// stopping waits for every connection, so no follower outlives the library.
#ifndef VARPAGE_HTTP_PAGE_H_
#define VARPAGE_HTTP_PAGE_H_

#include <memory>
#include <string>
#include <vector>

#include "http_address.h"
#include "http_limits.h"

namespace varpage {

// Who may reach the page, and how much each visitor may ask of it.
struct PageAccess {
  PageLimits limits;
  // Names besides the served address that a request's Host may give.
  std::vector<std::string> allowed_hosts;
};

class HttpPage {
 public:
  explicit HttpPage(bool writable, const PageAccess &access = {});
  ~HttpPage();  // stops
  HttpPage(const HttpPage &) = delete;
  HttpPage &operator=(const HttpPage &) = delete;

  // Binds and starts serving; "" on success, else what went wrong.
  std::string Start(const HttpAddress &address);
  // The port bound (the chosen one when asked for port 0).
  int port() const;
  void Stop();

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace varpage

#endif  // VARPAGE_HTTP_PAGE_H_
